#include "downloadserver.h"

#include "downloadform.h"

DownloadServer::DownloadServer(const QDBusConnection& bus, QObject* parent) : QObject(parent)
{
    m_clients.setConnection(bus);
    m_clients.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&m_clients, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& name) {
        m_holders.remove(name);
        m_clients.removeWatchedService(name);
        check();
    });
    m_firstCall.setSingleShot(true);
    connect(&m_firstCall, &QTimer::timeout, this, [this] {
        if (!m_called)
            emit finished();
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
}

void DownloadServer::startFirstCallTimer(int milliseconds)
{
    m_firstCall.start(milliseconds);
}

void DownloadServer::check()
{
    if (m_holders.isEmpty() && !(m_form && m_form->isLoaded()))
        emit finished();
}
