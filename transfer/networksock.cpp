/*
 * Relays the signals of two underlying sockets as its own and sends each new connection to one of
 * them, plain or secure. The choice stays in m_current, which the header's forwarding methods use
 * until the next connectToHost.
 */
#include "networksock.h"

#include "failure.h"
#include "threadedsock.h"

NetworkSock::NetworkSock(QObject* parent) : SocketLayer(parent)
{
    wire(m_plain);
}

NetworkSock::~NetworkSock() = default;

void NetworkSock::wire(SocketLayer& socket)
{
    connect(&socket, &SocketLayer::connected, this, &SocketLayer::connected);
    connect(&socket, &SocketLayer::readyRead, this, &SocketLayer::readyRead);
    connect(&socket, &SocketLayer::disconnected, this, &SocketLayer::disconnected);
    connect(&socket, &SocketLayer::errorOccurred, this, &SocketLayer::errorOccurred);
    connect(&socket, &SocketLayer::arrived, this, &SocketLayer::arrived);
    connect(&socket, &SocketLayer::receiveEnded, this, &SocketLayer::receiveEnded);
}

void NetworkSock::connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                                const ProxyRoute& route)
{
    if (!isClosed())
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    // Built once and kept for later secure connections, so it is wired once; a second wiring would
    // deliver its signals twice.
    if (secure && !m_secure) {
        m_secure = std::make_unique<ThreadedSock>();
        wire(*m_secure);
    }
    m_current = secure ? static_cast<SocketLayer*>(m_secure.get()) : &m_plain;
    m_current->connectToHost(remoteHost, remotePort, secure, route);
}
