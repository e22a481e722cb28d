#pragma once

#include "sock.h"
#include "socketlayer.h"

#include <memory>

class ThreadedSock;

// A download's socket on the network: a plain connection on the caller's thread, where its descriptor can go
// to the writer once the body flows; a TLS connection on a thread of its own (ThreadedSock), so that neither
// its handshake nor its decryption run on the caller's thread.
class NetworkSock final : public SocketLayer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkSock)

public:
    explicit NetworkSock(QObject* parent = nullptr);
    ~NetworkSock() override;

    void connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                       const ProxyRoute& route = {}) override;
    void write(const QByteArray& data) override { m_current->write(data); }
    QByteArray readAll() override { return m_current->readAll(); }
    void abort() override { m_current->abort(); }
    bool isClosed() const override { return m_current->isClosed(); }
    void setPaused(bool paused) override { m_current->setPaused(paused); }
    int takeDescriptor() override { return m_current->takeDescriptor(); }
    bool receiveInto(FileWriter& writer, qint64 limit, quint32 id, qint64 offset = FileWriter::AtEnd) override
    {
        return m_current->receiveInto(writer, limit, id, offset);
    }
    void setReceiveLimit(qint64 limit) override { m_current->setReceiveLimit(limit); }
    qint64 endReceive() override { return m_current->endReceive(); }
    qint64 receiveQuietFor() const override { return m_current->receiveQuietFor(); }

    // The socket of the last connection, or of the next when none was made yet (for tests).
    const SocketLayer& current() const { return *m_current; }

private:
    void wire(SocketLayer& socket);

    Sock m_plain;
    // Made on the first https address only, with its thread.
    std::unique_ptr<ThreadedSock> m_secure;
    SocketLayer* m_current = &m_plain;
};
