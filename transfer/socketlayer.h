#pragma once

#include "filewriter.h"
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
    // Gives the rest of the body to `writer` from the socket's own thread: what was received and not read
    // yet, then up to `limit` bytes in all are appended there (`offset` AtEnd), or written from `offset` on
    // as writeAt() would, reading held back while the writer has more than FileWriter::HighWater to write.
    // arrived() while they come (at most once a frame), receiveEnded() with FileWriter::ReceivedAll once the
    // limit is reached (an appending receive takes bytes past it that have come too, and counts them, so that
    // an overlong body is told; a positional one never writes past it); the peer's close and a failure before
    // that are the usual events, and no readyRead() comes. False when it cannot (no thread of its own, or an
    // event still waiting here): the caller goes on reading. The writer must outlive the receive, which
    // endReceive() or abort() ends.
    virtual bool receiveInto(FileWriter& writer, qint64 limit, quint32 id, qint64 offset = FileWriter::AtEnd)
    {
        Q_UNUSED(writer);
        Q_UNUSED(limit);
        Q_UNUSED(id);
        Q_UNUSED(offset);
        return false;
    }
    // Lowers the running receive's limit (counted from its start): nothing past it goes to the writer from
    // here on. One already at or past it ends with ReceivedAll, its count cut to the limit.
    virtual void setReceiveLimit(qint64 limit) { Q_UNUSED(limit); }
    // Nothing more goes to the writer from here on; returns the bytes the receive appended, all of them.
    virtual qint64 endReceive() { return 0; }
    // While receiving: how long no bytes have come, in milliseconds; time held back by the writer does not
    // count.
    virtual qint64 receiveQuietFor() const { return 0; }

signals:
    void connected();
    // Bytes wait to be read with readAll().
    void readyRead();
    // The peer closed the connection.
    void disconnected();
    void errorOccurred(int number, const QString& description);
    // Of receiveInto(): `received` bytes of receive `id` have been appended so far, or in all.
    void arrived(quint32 id, qint64 received);
    void receiveEnded(quint32 id, int code, qint64 received);
};
