#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QTimer>

class DesktopNotifications;
class Download;
class LauncherEntry;
class DownloadController;

// The downloads and their windows, one window for each download, and the rule that the process lives while a
// client holds an object, a window is loaded or a download whose window has gone still puts its file in
// place. The server makes each download and its window and ties them; the download decides the rest.
class DownloadServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadServer)

public:
    explicit DownloadServer(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DownloadServer() override;

    // Starts fetching url into a file the user chooses, suggestedName offered. It runs in the most recently
    // started loaded window whose download has ended and which waits for no answer, else in a new one: a call
    // never disturbs another download. A window that cannot be made fails with its Failure.
    Download& startDownload(const QString& url, const QString& suggestedName);
    // The controllers whose windows are loaded, oldest start first.
    QList<DownloadController*> controllers() const;
    // A live download other than `asking` writes a file that a download of this path would write: each writes
    // NAME.part and then NAME, and the two pairs meet (x.mp3 and x.mp3.part clash). A download still putting
    // its file in place after its window went counts.
    // Paths are compared as the folder's real path plus the name: another spelling of the same folder, or a
    // link to it, names the same file.
    bool pathTaken(const QByteArray& path, const Download* asking) const;
    static QByteArray canonicalPath(const QByteArray& path);
    // Places a newly loaded window so that it does not exactly cover the one before.
    void placeWindow(DownloadController& controller);

    // A client holds an object from its first call until it leaves the bus.
    void clientCalled(const QString& uniqueName);
    // Waits this long for the first call after the start.
    void startFirstCallTimer(int milliseconds);

signals:
    // Nothing keeps the process any more.
    void finished();
    // A download and its window were made (for the desktop's messages).
    void downloadAdded(Download* download, DownloadController* controller);

private:
    bool idle() const;
    void dropHolder(const QString& uniqueName);
    struct Entry
    {
        Download* download;
        DownloadController* controller;
    };
    Entry& entryForCall();
    void onDownloadEnded(Download* download, DownloadController* controller);
    void updateLauncher();
    void onUnloaded(DownloadController* controller);
    void keepFinishing(Download* download);
    void onKeptEnded(Download* download);
    void check();
    void finishCheck();

    QDBusConnection m_bus;
    // What the desktop hears without the windows being looked at.
    DesktopNotifications* m_notifications = nullptr;
    LauncherEntry* m_launcher = nullptr;
    QTimer m_launcherTick;
    // Most recently started last.
    QList<Entry> m_entries;
    // Downloads whose window was closed while their writer put the file in place: kept, with no window, until
    // the file is in place or that has failed (which the desktop is told).
    QList<Download*> m_finishing;
    // Keys of the notifications of those: odd, so that they never equal a controller's address.
    quintptr m_nextKeptKey = 1;
    QPointer<QWidget> m_lastPlaced;
    QDBusServiceWatcher m_clients;
    QSet<QString> m_holders;
    QTimer m_firstCall;
    bool m_called = false;
    bool m_ending = false;
};
