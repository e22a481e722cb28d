#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QTimer>

class downloadForm;

// The download window objects, one for each download, and the rule that the process lives while a client
// holds an object or a window is loaded.
class DownloadServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadServer)

public:
    explicit DownloadServer(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DownloadServer() override;

    // The window object a new download runs in: the most recently started loaded window whose transfer has
    // ended and which waits for no answer, else a new one. A call never disturbs another download.
    downloadForm& formForCall();
    // The window objects that are loaded, oldest start first.
    QList<downloadForm*> forms() const;
    // Places a newly loaded window so that it does not exactly cover the one before.
    void placeWindow(downloadForm& form);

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
    void onUnloaded(downloadForm* form);
    void check();
    void finishCheck();

    QDBusConnection m_bus;
    // Most recently started last.
    QList<downloadForm*> m_forms;
    QPointer<QWidget> m_lastPlaced;
    QDBusServiceWatcher m_clients;
    QSet<QString> m_holders;
    QTimer m_firstCall;
    bool m_called = false;
    bool m_ending = false;
};
