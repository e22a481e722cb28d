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
// Closed event, never an Error.
class Sock final : public SocketLayer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Sock)

public:
    explicit Sock(QObject* parent = nullptr);
    ~Sock() override;

    void Connect(const QByteArray& remoteHost, quint16 remotePort, bool secure) override;
    void SendData(const QByteArray& data) override;
    QByteArray GetData() override;
    void Close() override;
    bool isClosed() const override;
    void setPaused(bool paused) override;

    QAbstractSocket::SocketState state() const { return m_socket->state(); }

private:
    enum class Kind { Connect, Data, Close, Error };
    struct Event
    {
        Kind kind;
        qint16 number = 0;
        QString description;
    };

    void onReadyRead();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void take();
    void enqueue(Event event);
    void schedule();
    void pump();

    void wire(QTcpSocket& socket);
    QSslSocket& tls();

    QTcpSocket m_plain;
    std::unique_ptr<QSslSocket> m_tls;
    // The one of the two that the last Connect used.
    QTcpSocket* m_socket = &m_plain;
    QByteArray m_inbox;
    std::deque<Event> m_queue;
    bool m_pumpScheduled = false;
    bool m_paused = false;
};
