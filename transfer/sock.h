#pragma once

#include "socketlayer.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

#include <deque>
#include <memory>

class QSslSocket;

// A download's TCP client socket. Every event comes from the event loop, one at a time and in
// order: all data received before the peer closed is offered before the close, and the peer's close is the
// disconnected() event, never an errorOccurred().
class Sock final : public SocketLayer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Sock)

public:
    explicit Sock(QObject* parent = nullptr);
    ~Sock() override;

    void connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                       const ProxyRoute& route = {}) override;
    void write(const QByteArray& data) override;
    QByteArray readAll() override;
    void abort() override;
    bool isClosed() const override;
    void setPaused(bool paused) override;
    int takeDescriptor() override;

    QAbstractSocket::SocketState state() const { return m_socket->state(); }

private:
    enum class Kind { Connect, Data, Close, Error };
    // How far the way to the origin is made. Failures before Open name the proxy.
    enum class Stage {
        // The connection to the proxy is being made (for SOCKS, with the proxy's own handshake).
        ReachingProxy,
        // CONNECT has gone to the HTTP proxy; its answer decides whether TLS with the origin starts.
        Tunnel,
        // Plain http through an HTTP proxy, up to the first status line, which may be the proxy's 407.
        FirstStatus,
        Open,
    };
    struct Event
    {
        Kind kind;
        int number = 0;
        QString description;
    };

    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void take();
    void readTunnelAnswer();
    bool passFirstStatus(bool closing);
    void failProxy(const QString& description);
    QString proxyErrorText(QAbstractSocket::SocketError error) const;
    void enqueue(Event event);
    void schedule();
    void pump();

    void wire(QTcpSocket& socket);
    QSslSocket& tls();

    QTcpSocket m_plain;
    std::unique_ptr<QSslSocket> m_tls;
    // The one of the two that the last connectToHost used.
    QTcpSocket* m_socket = &m_plain;
    QByteArray m_inbox;
    ProxyRoute m_route;
    QByteArray m_originHost;
    quint16 m_originPort = 0;
    Stage m_stage = Stage::Open;
    std::deque<Event> m_queue;
    bool m_pumpScheduled = false;
    bool m_paused = false;
};
