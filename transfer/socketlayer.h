#pragma once

#include "proxy.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// A download's event-driven client socket as the download sees it: Sock on the network, or a scripted one
// in the fuzzer. Every event comes from the event loop, one at a time.
class SocketLayer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SocketLayer)

public:
    using QObject::QObject;
    ~SocketLayer() override = default;

    // Starts connecting (over TLS when secure, through the route's proxy when it names one) and returns at
    // once; fails at once when the socket is not closed. connected() comes once the request can go out. A
    // proxy that cannot be reached or refuses is an errorOccurred() whose description names it.
    virtual void connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                               const ProxyRoute& route = {}) = 0;
    // Sends every byte, in order, nothing added.
    virtual void write(const QByteArray& data) = 0;
    // Everything received and not yet handed over.
    virtual QByteArray readAll() = 0;
    // Closes the connection at once or gives up the attempt; does nothing when closed already. Raises no
    // event.
    virtual void abort() = 0;
    // No connection is open or being made.
    virtual bool isClosed() const = 0;
    // While paused nothing more is taken from the network and no event is delivered; events keep their order
    // and come once it resumes. A socket that cannot hold back its data ignores this.
    virtual void setPaused(bool paused) { Q_UNUSED(paused); }
    // Gives up the open connection to the caller, who reads the rest of it from the returned descriptor (a
    // duplicate; nonblocking) and closes it; the socket is closed then, without an event. -1 when it
    // cannot: the descriptor is not the connection's own socket, or the bytes do not come plainly off it
    // (TLS, SOCKS), or something received or an event is still waiting here.
    virtual int takeDescriptor() { return -1; }

signals:
    void connected();
    // Bytes wait to be read with readAll().
    void readyRead();
    // The peer closed the connection.
    void disconnected();
    void errorOccurred(int number, const QString& description);
};
