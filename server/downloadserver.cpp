#include "downloadserver.h"

#include "desktopnotifications.h"
#include "download.h"
#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "filemanager.h"
#include "launcherentry.h"
#include "names.h"
#include "savedialog.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstdlib>

DownloadServer::DownloadServer(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (m_bus.isConnected()) {
        m_notifications = new DesktopNotifications(m_bus, this);
        m_launcher = new LauncherEntry(m_bus, this);
        // The taskbar shows at most one update a second: the sums are taken as often, not for every chunk.
        m_launcherTick.setInterval(LauncherEntry::IntervalMs);
        connect(&m_launcherTick, &QTimer::timeout, this, &DownloadServer::updateLauncher);
    }
    m_clients.setConnection(bus);
    m_clients.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&m_clients, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& name) {
        dropHolder(name);
        check();
    });
    // A Goto whose answer is still on its way keeps the process, so that a refusal opens the folder.
    connect(&fileManager::Requests::instance(), &fileManager::Requests::allAnswered, this,
            &DownloadServer::check);
    m_firstCall.setSingleShot(true);
    connect(&m_firstCall, &QTimer::timeout, this, [this] {
        if (!m_called)
            check();
    });
}

DownloadServer::~DownloadServer()
{
    const QList<Entry> entries = std::exchange(m_entries, {});
    for (const Entry& entry : entries) {
        disconnect(entry.controller, nullptr, this, nullptr);
        entry.download->setView(nullptr);
        delete entry.controller;
        delete entry.download;
    }
    for (Download* download : std::exchange(m_finishing, {})) {
        disconnect(download, nullptr, this, nullptr);
        delete download;
    }
}

DownloadServer::Entry& DownloadServer::entryForCall()
{
    for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
        const Entry entry = m_entries[i];
        if (entry.controller->isLoaded() && entry.download->hasEnded()) {
            m_entries.move(i, m_entries.size() - 1);
            return m_entries.last();
        }
    }
    // Children of the server, so that those whose deletion was still pending when the event loop ended go
    // with it (a download's writer thread is stopped then).
    auto* controller = new DownloadController(this);
    auto* download = new Download(nullptr, this);
    download->setView(controller);
    controller->setDownload(download);
    download->setPathTaken([this, download](const QByteArray& path) { return pathTaken(path, download); });
    m_entries.append({download, controller});
    connect(controller, &DownloadController::unloaded, this, [this, controller] { onUnloaded(controller); });
    connect(download, &Download::stateChanged, this, [this, download, controller](Download::State state) {
        updateLauncher();
        // A failure taken up again (Retry) is no longer what its notification says.
        if (download->isLive() && m_notifications)
            m_notifications->withdraw(reinterpret_cast<quintptr>(controller));
        if (state == Download::State::Complete || state == Download::State::Failed)
            onDownloadEnded(download, controller);
    });
    emit downloadAdded(download, controller);
    return m_entries.last();
}

Download& DownloadServer::startDownload(const QString& url, const QString& suggestedName)
{
    const Entry entry = entryForCall();
    // What the desktop was told of the window's call before is no longer so.
    if (m_notifications)
        m_notifications->withdraw(reinterpret_cast<quintptr>(entry.controller));
    entry.controller->load();
    // One path, one download: the prompt refuses a path another live download is writing.
    if (DownloadWindow* w = entry.controller->window()) {
        Download* download = entry.download;
        w->saveDialog->setPathCheck([this, download](const QString& path) {
            return pathTaken(QFile::encodeName(path), download) ? Download::pathTakenText(path) : QString();
        });
    }
    entry.controller->setAddress(url);
    entry.controller->resetMeter();
    placeWindow(*entry.controller);
    entry.controller->show();
    entry.download->start(url.toUtf8(), suggestedName.toUtf8());
    return *entry.download;
}

// A download that ends while its window is not in front is told to the desktop, with the window's commands.
void DownloadServer::onDownloadEnded(Download* download, DownloadController* controller)
{
    DownloadWindow* w = controller->window();
    if (!m_notifications || !w || w->isActiveWindow())
        return;
    // Each action acts on the run it was shown for: once the window has taken another call, or has gone,
    // it does nothing.
    const QPointer<Download> target(download);
    const QPointer<DownloadWindow> window(w);
    const quint64 run = download->run();
    const auto current = [target, run] { return target && target->run() == run; };
    DesktopNotifications::Actions actions;
    actions.raise = [window, current](const QByteArray& token) {
        if (!window || !current())
            return;
        if (!token.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", token);
        window->show();
        window->raise();
        window->activateWindow();
    };
    const QString name = download->chosenPath().isEmpty()
                             ? QString::fromUtf8(download->suggestedName())
                             : QFileInfo(QFile::decodeName(download->chosenPath())).fileName();
    const auto key = reinterpret_cast<quintptr>(controller);
    if (download->state() == Download::State::Complete) {
        actions.open = [target, current](const QByteArray&) {
            if (current())
                target->openFile();
        };
        actions.showInFolder = [target, current](const QByteArray&) {
            if (current())
                target->showInFolder();
        };
        m_notifications->notifyCompleted(key, name, actions, download->verifiedText());
    } else {
        if (download->retryable())
            actions.retry = [target, current, raise = actions.raise](const QByteArray& token) {
                // A prompt still open in the window is where the download goes on: it is shown instead.
                if (current() && !target->retry())
                    raise(token);
            };
        m_notifications->notifyFailed(key, name, download->failureText(), actions);
    }
}

// The taskbar's progress: every download that is fetching its file, as one bar and a count.
void DownloadServer::updateLauncher()
{
    if (!m_launcher)
        return;
    int count = 0;
    qint64 received = 0;
    qint64 total = 0;
    for (const Entry& entry : std::as_const(m_entries)) {
        if (!entry.download->isLive() || !entry.download->sizeKnown() || !entry.controller->isLoaded())
            continue;
        ++count;
        received += entry.download->bytesReceived();
        total += entry.download->fileSize();
    }
    m_launcher->setTransfers(count, received, total);
    if (count == 0)
        m_launcherTick.stop();
    else if (!m_launcherTick.isActive())
        m_launcherTick.start();
}

QByteArray DownloadServer::canonicalPath(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    // The folder as the system resolves it (links, "." and "..", doubled slashes); the name as it is, since
    // the file itself may not exist yet. A folder that cannot be resolved is compared as it was written.
    char* resolved = ::realpath(folder.constData(), nullptr);
    if (!resolved)
        return QFile::encodeName(QDir::cleanPath(QFileInfo(QFile::decodeName(path)).absoluteFilePath()));
    QByteArray canonical(resolved);
    std::free(resolved);
    if (!canonical.endsWith('/'))
        canonical += '/';
    return canonical + name;
}

bool DownloadServer::pathTaken(const QByteArray& path, const Download* asking) const
{
    QByteArray canonical;
    // Each writes NAME.part and NAME: the pairs meet when the names are equal or one is the other's .part.
    const auto writes = [&](const Download* other) {
        if (other == asking || other->chosenPath().isEmpty() || !other->isLive())
            return false;
        if (canonical.isEmpty())
            canonical = canonicalPath(path);
        const QByteArray theirs = canonicalPath(other->chosenPath());
        return theirs == canonical || Download::partPath(theirs) == canonical ||
               theirs == Download::partPath(canonical);
    };
    for (const Entry& entry : m_entries)
        if (entry.controller->isLoaded() && writes(entry.download))
            return true;
    return std::any_of(m_finishing.cbegin(), m_finishing.cend(), writes);
}

QList<DownloadController*> DownloadServer::controllers() const
{
    QList<DownloadController*> loaded;
    for (const Entry& entry : m_entries)
        if (entry.controller->isLoaded())
            loaded.append(entry.controller);
    return loaded;
}

void DownloadServer::placeWindow(DownloadController& controller)
{
    QWidget* w = controller.window();
    if (!w || w->isVisible())
        return;
    QWidget* before = m_lastPlaced;
    m_lastPlaced = w;
    if (!before || !before->isVisible())
        return; // wherever the desktop puts a new window
    // About one title bar lower and to the right; a window manager's own frame tells its height best.
    int step = before->geometry().top() - before->frameGeometry().top();
    if (step <= 0)
        step = w->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    QPoint at = before->frameGeometry().topLeft() + QPoint(step, step);
    const QScreen* screen = before->screen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QSize frame = before->frameGeometry().size();
        if (at.x() + frame.width() > area.right() + 1 || at.y() + frame.height() > area.bottom() + 1)
            at = area.topLeft();
    }
    w->move(at);
}

void DownloadServer::onUnloaded(DownloadController* controller)
{
    // The download and its window's controller go with the window: a new download never lands in a closed
    // one.
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].controller != controller)
            continue;
        const Entry entry = m_entries.takeAt(i);
        disconnect(controller, nullptr, this, nullptr);
        disconnect(entry.download, nullptr, this, nullptr);
        if (m_notifications)
            m_notifications->withdraw(reinterpret_cast<quintptr>(controller));
        entry.download->setView(nullptr);
        controller->setDownload(nullptr);
        if (entry.download->state() == Download::State::Finishing)
            keepFinishing(entry.download);
        else
            entry.download->deleteLater();
        controller->deleteLater();
        break;
    }
    updateLauncher();
    QTimer::singleShot(0, this, &DownloadServer::check);
}

// Every byte is in and the writer is putting the file in place: the window goes, the download stays until
// that is over, keeping its path from other downloads and the process from ending.
void DownloadServer::keepFinishing(Download* download)
{
    m_finishing.append(download);
    connect(download, &Download::stateChanged, this, [this, download](Download::State state) {
        if (state == Download::State::Complete || state == Download::State::Failed)
            onKeptEnded(download);
    });
}

void DownloadServer::onKeptEnded(Download* download)
{
    m_finishing.removeOne(download);
    disconnect(download, nullptr, this, nullptr);
    // Nobody sees a window any more: a failure is told to the desktop, with nothing to raise.
    if (m_notifications && download->state() == Download::State::Failed) {
        const quintptr key = m_nextKeptKey;
        m_nextKeptKey += 2;
        m_notifications->notifyFailed(key, QFileInfo(QFile::decodeName(download->chosenPath())).fileName(),
                                      download->failureText(), {});
    }
    download->deleteLater();
    QTimer::singleShot(0, this, &DownloadServer::check);
}

void DownloadServer::clientCalled(const QString& uniqueName)
{
    m_called = true;
    m_firstCall.stop();
    if (uniqueName.isEmpty() || m_holders.contains(uniqueName))
        return;
    m_holders.insert(uniqueName);
    m_clients.addWatchedService(uniqueName);
    // A caller that left before the watch was in place (a call sent without waiting for its reply) is never
    // reported as leaving: ask the bus about it now that the watch stands, and let it hold nothing when it is
    // gone. The answer is not waited for: the caller's window comes first, and the answer arrives once the
    // call has been served.
    if (QDBusConnectionInterface* bus = m_bus.interface()) {
        auto* asked =
            new QDBusPendingCallWatcher(bus->asyncCall(QStringLiteral("NameHasOwner"), uniqueName), this);
        connect(asked, &QDBusPendingCallWatcher::finished, this,
                [this, uniqueName](QDBusPendingCallWatcher* call) {
                    call->deleteLater();
                    const QDBusPendingReply<bool> onBus = *call;
                    if (onBus.isValid() && !onBus.value()) {
                        dropHolder(uniqueName);
                        check();
                    }
                });
    }
}

void DownloadServer::dropHolder(const QString& uniqueName)
{
    m_holders.remove(uniqueName);
    m_clients.removeWatchedService(uniqueName);
}

void DownloadServer::startFirstCallTimer(int milliseconds)
{
    m_firstCall.start(milliseconds);
}

bool DownloadServer::idle() const
{
    return m_holders.isEmpty() && !fileManager::Requests::instance().pending() && controllers().isEmpty() &&
           m_finishing.isEmpty();
}

void DownloadServer::check()
{
    if (m_ending || !idle())
        return;
    // A connection that was never made has no bus to talk to (and QDBusConnection would crash on it).
    if (!m_bus.isConnected()) {
        emit finished();
        return;
    }
    // The name goes before the process, so that the bus starts a new server for the next call. A call that
    // the bus routed here before is still served: a round trip to the bus brings it in first, and it keeps
    // this process (the name is taken back when no other server has it by then).
    m_ending = true;
    m_bus.unregisterService(busNames::Service);
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    auto* roundTrip = new QDBusPendingCallWatcher(m_bus.asyncCall(ping), this);
    connect(roundTrip, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Calls that came in with the answer are served first.
        QTimer::singleShot(0, this, &DownloadServer::finishCheck);
    });
}

void DownloadServer::finishCheck()
{
    m_ending = false;
    if (idle())
        emit finished();
    else
        m_bus.registerService(busNames::Service);
}
