#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>

class downloadForm;

// The process's one download window object, and the rule that the process lives while a client holds an
// object or the window is loaded.
class DownloadServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadServer)

public:
    explicit DownloadServer(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DownloadServer() override;

    // Created on first use and kept for the life of the process.
    downloadForm& form();
    bool hasForm() const { return m_form != nullptr; }

    // A client holds an object from its first call until it leaves the bus.
    void clientCalled(const QString& uniqueName);
    // Waits this long for the first call after the start.
    void startFirstCallTimer(int milliseconds);

signals:
    // Nothing keeps the process any more.
    void finished();

private:
    bool idle() const;
    void dropHolder(const QString& uniqueName);
    void check();

    QDBusConnection m_bus;
    std::unique_ptr<downloadForm> m_form;
    QDBusServiceWatcher m_clients;
    QSet<QString> m_holders;
    QTimer m_firstCall;
    bool m_called = false;
    bool m_ending = false;
};
