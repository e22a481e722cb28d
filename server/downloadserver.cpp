#include "downloadserver.h"

#include "downloadform.h"
#include "filemanager.h"
#include "names.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

DownloadServer::DownloadServer(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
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

DownloadServer::~DownloadServer() = default;

downloadForm& DownloadServer::form()
{
    if (!m_form) {
        m_form = std::make_unique<downloadForm>();
        connect(m_form.get(), &downloadForm::unloaded, this, &DownloadServer::check, Qt::QueuedConnection);
    }
    return *m_form;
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
    return m_holders.isEmpty() && !(m_form && m_form->isLoaded()) &&
           !fileManager::Requests::instance().pending();
}

void DownloadServer::check()
{
    if (m_ending || !idle())
        return;
    // The name goes before the process, so that the bus starts a new server for the next call. A call that
    // the bus routed here before is still served: the round trip to the bus brings it in, and it keeps
    // this process (the name is taken back when no other server has it by then).
    m_ending = true;
    // A connection that was never made has no bus to talk to (and QDBusConnection would crash on it).
    const bool onBus = m_bus.isConnected();
    if (onBus)
        m_bus.unregisterService(busNames::Service);
    if (QDBusConnectionInterface* bus = m_bus.interface())
        bus->isServiceRegistered(busNames::Service);
    QCoreApplication::processEvents();
    m_ending = false;
    if (idle())
        emit finished();
    else if (onBus)
        m_bus.registerService(busNames::Service);
}
