/*
 * Relays a real socket: its signals come out again as this object's own, and calls pass through to
 * it while the counters are kept. connectToHost() resets the per-connection state, so handedOver()
 * speaks of the current connection, whereas the public totals run on over all of them. Bytes read
 * here and bytes taken by the writer are counted apart and added up only in handedOver().
 */
#include "countedsock.h"

CountedSock::CountedSock()
{
    connect(&m_sock, &SocketLayer::connected, this, &SocketLayer::connected);
    connect(&m_sock, &SocketLayer::readyRead, this, &SocketLayer::readyRead);
    connect(&m_sock, &SocketLayer::disconnected, this, &SocketLayer::disconnected);
    connect(&m_sock, &SocketLayer::errorOccurred, this, &SocketLayer::errorOccurred);
    connect(&m_sock, &SocketLayer::arrived, this, &SocketLayer::arrived);
    connect(&m_sock, &SocketLayer::receiveEnded, this, &SocketLayer::receiveEnded);
}

qint64 CountedSock::handedOver() const
{
    return m_read + (m_handedOver && writerReceived ? writerReceived() : 0);
}

void CountedSock::connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                                const ProxyRoute& route)
{
    m_sock.connectToHost(remoteHost, remotePort, secure, route);
    ++connections;
    m_read = 0;
    m_handedOver = false;
}

QByteArray CountedSock::readAll()
{
    QByteArray bytes = m_sock.readAll();
    m_read += bytes.size();
    readByDownload += bytes.size();
    if (alsoReadByDownload)
        *alsoReadByDownload += bytes.size();
    return bytes;
}

int CountedSock::takeDescriptor()
{
    const int fd = m_sock.takeDescriptor();
    m_handedOver = fd >= 0;
    // Adds 0 or 1: a negative descriptor is no hand-over.
    handOvers += m_handedOver;
    return fd;
}

bool CountedSock::receiveInto(FileWriter& writer, qint64 limit, quint32 id, qint64 offset)
{
    const bool taken = m_sock.receiveInto(writer, limit, id, offset);
    // Once set it stays set for the connection, so a later refusal does not drop the writer's
    // bytes from handedOver().
    m_handedOver = m_handedOver || taken;
    handOvers += taken;
    return taken;
}
