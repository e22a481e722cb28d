#include "downloadserver.h"

#include "desktopnotifications.h"
#include "download.h"
#include "downloadform.h"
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
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QStyle>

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
        disconnect(entry.form, nullptr, this, nullptr);
        entry.download->setView(nullptr);
        delete entry.form;
        delete entry.download;
    }
}

DownloadServer::Entry& DownloadServer::entryForCall()
{
    for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
        const Entry entry = m_entries[i];
        if (entry.form->isLoaded() && entry.download->hasEnded()) {
            m_entries.move(i, m_entries.size() - 1);
            return m_entries.last();
        }
    }
    // Children of the server, so that those whose deletion was still pending when the event loop ended go
    // with it (a download's writer thread is stopped then).
    auto* form = new downloadForm(this);
    auto* download = new Download(nullptr, this);
    download->setView(form);
    form->setDownload(download);
    download->setPathTaken([this, download](const QByteArray& path) { return pathTaken(path, download); });
    m_entries.append({download, form});
    connect(form, &downloadForm::unloaded, this, [this, form] { onUnloaded(form); });
    connect(download, &Download::stateChanged, this, [this, download, form](Download::State state) {
        updateLauncher();
        if (state == Download::State::Complete || state == Download::State::Failed)
            onDownloadEnded(download, form);
    });
    emit downloadAdded(download, form);
    return m_entries.last();
}

Download& DownloadServer::startDownload(const QString& url, const QString& suggestedName)
{
    const Entry entry = entryForCall();
    entry.form->Load();
    // One path, one download: the prompt refuses a path another live download is writing.
    if (DownloadWindow* w = entry.form->window()) {
        Download* download = entry.download;
        w->CmnDlg->setPathCheck([this, download](const QString& path) {
            return pathTaken(QFile::encodeName(path), download)
                       ? QStringLiteral("%1 is being written by another download.").arg(path)
                       : QString();
        });
    }
    entry.form->setAddress(url);
    entry.form->resetMeter();
    placeWindow(*entry.form);
    entry.form->Show();
    entry.download->start(url.toUtf8(), suggestedName.toUtf8());
    return *entry.download;
}

// A download that ends while its window is not in front is told to the desktop, with the window's commands.
void DownloadServer::onDownloadEnded(Download* download, downloadForm* form)
{
    DownloadWindow* w = form->window();
    if (!m_notifications || !w || w->isActiveWindow())
        return;
    const QPointer<Download> target(download);
    const QPointer<DownloadWindow> window(w);
    DesktopNotifications::Actions actions;
    actions.raise = [window](const QByteArray& token) {
        if (!window)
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
    const auto key = reinterpret_cast<quintptr>(form);
    if (download->state() == Download::State::Complete) {
        actions.open = [target](const QByteArray&) {
            if (target)
                target->openFile();
        };
        actions.showInFolder = [target](const QByteArray&) {
            if (target)
                target->showInFolder();
        };
        m_notifications->notifyCompleted(key, name, actions);
    } else {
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
        switch (entry.download->state()) {
        case Download::State::Connecting:
        case Download::State::AwaitingAnswer:
        case Download::State::Transferring:
        case Download::State::WaitingToRetry:
            if (!entry.download->sizeKnown() || !entry.form->isLoaded())
                continue;
            ++count;
            received += entry.download->bytesReceived();
            total += entry.download->fileSize();
            break;
        default:
            break;
        }
    }
    m_launcher->setTransfers(count, received, total);
    if (count == 0)
        m_launcherTick.stop();
    else if (!m_launcherTick.isActive())
        m_launcherTick.start();
}

bool DownloadServer::pathTaken(const QByteArray& path, const Download* asking) const
{
    for (const Entry& entry : m_entries) {
        if (entry.download == asking || !entry.form->isLoaded() || entry.download->chosenPath().isEmpty())
            continue;
        switch (entry.download->state()) {
        case Download::State::Complete:
        case Download::State::Failed:
        case Download::State::Cancelled:
        case Download::State::Idle:
            continue;
        default:
            if (entry.download->chosenPath() == path)
                return true;
        }
    }
    return false;
}

QList<downloadForm*> DownloadServer::forms() const
{
    QList<downloadForm*> loaded;
    for (const Entry& entry : m_entries)
        if (entry.form->isLoaded())
            loaded.append(entry.form);
    return loaded;
}

void DownloadServer::placeWindow(downloadForm& form)
{
    QWidget* w = form.window();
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

void DownloadServer::onUnloaded(downloadForm* form)
{
    // The download and its window object go with the window: a new download never lands in a closed one.
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].form != form)
            continue;
        const Entry entry = m_entries.takeAt(i);
        disconnect(form, nullptr, this, nullptr);
        disconnect(entry.download, nullptr, this, nullptr);
        if (m_notifications)
            m_notifications->withdraw(reinterpret_cast<quintptr>(form));
        entry.download->setView(nullptr);
        form->setDownload(nullptr);
        entry.download->deleteLater();
        form->deleteLater();
        break;
    }
    updateLauncher();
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
    return m_holders.isEmpty() && !fileManager::Requests::instance().pending() && forms().isEmpty();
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
