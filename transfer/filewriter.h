#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// Stand-in until the threaded writer lands: the same commands, carried out at once.
class FileWriter final : public QObject
{
    Q_OBJECT
public:
    explicit FileWriter(QObject* parent = nullptr);
    ~FileWriter() override;

    void hold(const QByteArray& folder);
    void place(const QByteArray& partPath);
    void resume(const QByteArray& partPath, qint64 keep);
    void append(const QByteArray& chunk);
    void restart();
    void setResumeInfo(const QByteArray& url, const QByteArray& validator, qint64 totalSize);
    void complete(const QByteArray& finalPath, const QByteArray& originUrl);
    void abandon();

    qint64 queuedBytes() const { return 0; }
    static constexpr qint64 HighWater = 8 << 20;
    static constexpr qint64 LowWater = 2 << 20;
    void setMemoryLimit(qsizetype bytes);

    struct ResumeInfo
    {
        qint64 size = -1;
        QByteArray url;
        QByteArray validator;
        qint64 totalSize = -1;
    };
    static ResumeInfo readResumeInfo(const QByteArray& partPath);
    static void waitForAll(int milliseconds);

signals:
    void drained();
    void failed(int errorNumber, const QString& description);
    void completed();
    void closed();

private:
    void failWith(int number, const QString& description);
    struct Held;
    std::unique_ptr<Held> m_held;
    int m_fd = -1;
    QByteArray m_part;
    bool m_failed = false;
};
