#pragma once

#include "networksock.h"
#include "socketlayer.h"

#include <QByteArray>

#include <functional>

// The real socket, with its connections, the bytes each hands over to the download and the connections it
// hands over to the download's writer (its descriptor, or a TLS receive on the socket's thread) counted:
// tests see what went where without changing how it goes.
class CountedSock final : public SocketLayer
{
    Q_DISABLE_COPY_MOVE(CountedSock)

public:
    CountedSock();
    ~CountedSock() override = default;

    int connections = 0;
    int handOvers = 0;
    // What the writer has received of the connection handed to it; needed by handedOver() only.
    std::function<qint64()> writerReceived;

    // Every byte the download has read itself, on its thread, over all connections.
    qint64 readByDownload = 0;
    // Also added to here, when given: the sockets of extra connections go before the test can read them.
    qint64* alsoReadByDownload = nullptr;

    // On the current connection, to the download and, once handed over, to its writer.
    qint64 handedOver() const;

    void connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                       const ProxyRoute& route = {}) override;
    void write(const QByteArray& data) override { m_sock.write(data); }
    QByteArray readAll() override;
    void abort() override { m_sock.abort(); }
    bool isClosed() const override { return m_sock.isClosed(); }
    void setPaused(bool paused) override { m_sock.setPaused(paused); }
    int takeDescriptor() override;
    bool receiveInto(FileWriter& writer, qint64 limit, quint32 id,
                     qint64 offset = FileWriter::AtEnd) override;
    void setReceiveLimit(qint64 limit) override { m_sock.setReceiveLimit(limit); }
    qint64 endReceive() override { return m_sock.endReceive(); }
    qint64 receiveQuietFor() const override { return m_sock.receiveQuietFor(); }

private:
    NetworkSock m_sock;
    qint64 m_read = 0;
    bool m_handedOver = false;
};
