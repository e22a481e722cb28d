#pragma once

#include "sock.h"
#include "socketlayer.h"

#include <QByteArray>

#include <functional>

// The real socket, with its connections, the bytes each hands over to the download and the connections it
// hands over to the download's writer counted: tests see what went where without changing how it goes.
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

private:
    Sock m_sock;
    qint64 m_read = 0;
    bool m_handedOver = false;
};
