/*
 * Accepts connections and treats the newest as the current one, on which all sending and closing
 * acts. Incoming bytes gather until the blank line that ends a request's headers; that raises
 * requestReceived once per connection and starts the canned reply, if one is set.
 */
#include "testpeer.h"

#include <QSignalSpy>

TestPeer::TestPeer(const QString& address, quint16 port, QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestPeer::onNewConnection);
    m_server.listen(QHostAddress(address), port);
}

void TestPeer::onNewConnection()
{
    while (QTcpSocket* next = m_server.nextPendingConnection()) {
        ++m_connections;
        m_socket = next;
        m_received.clear();
        m_requestSeen = false;
        connect(next, &QTcpSocket::readyRead, this, &TestPeer::onReadyRead);
        connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
    }
}

void TestPeer::onReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // Data from a connection that a newer one has replaced must not mix into m_received.
    if (socket != m_socket)
        return;
    m_received += socket->readAll();
    // The whole buffer is searched, since the blank line may be split between two reads.
    if (!m_requestSeen && m_received.contains("\r\n\r\n")) {
        m_requestSeen = true;
        emit requestReceived();
        if (m_autoReply) {
            for (const QByteArray& part : std::as_const(m_autoParts))
                send(part);
            if (m_autoClose)
                closeConnection();
        }
    }
}

bool TestPeer::waitForRequest(int ms)
{
    // A signal emitted before the spy exists would be missed.
    if (m_requestSeen)
        return true;
    QSignalSpy spy(this, &TestPeer::requestReceived);
    return spy.wait(ms);
}

void TestPeer::send(const QByteArray& bytes)
{
    if (!m_socket)
        return;
    m_socket->write(bytes);
    // write() only queues; this loop pushes the bytes out without the event loop and stops on an
    // error or after five seconds without progress.
    while (m_socket && m_socket->bytesToWrite() > 0)
        if (!m_socket->waitForBytesWritten(5000))
            break;
}

void TestPeer::closeConnection()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

void TestPeer::abortConnection()
{
    if (m_socket)
        m_socket->abort();
}

void TestPeer::setAutoReply(const QList<QByteArray>& parts, bool closeAfter)
{
    m_autoParts = parts;
    m_autoReply = true;
    m_autoClose = closeAfter;
}
