#pragma once

#include "socketlayer.h"

#include <QByteArray>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <deque>
#include <memory>

class FileWriter;

// The thread's side and what both sides share, out of sight.
namespace sockThread {
struct Shared;
class Engine;

// What happened on the socket's thread, for the caller's.
struct Event
{
    enum Kind { Connected, Data, Closed, Error, Arrived, ReceivedAll };
    Kind kind;
    // The connection it happened on.
    quint64 generation = 0;
    int number = 0;
    QString description;
};
} // namespace sockThread

// A Sock on a thread of its own, so that a TLS connection's handshake and decryption never run on the
// caller's thread. Seen from the caller's thread it is a socket like Sock: every call returns at once and is
// carried out on the socket's thread in the order given, and every event comes on the caller's thread from
// its event loop, in order, one a turn. Once the body flows, receiveInto() has the socket's thread write it
// to the writer, so that no body byte passes through the caller's thread.
class ThreadedSock final : public SocketLayer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThreadedSock)

public:
    explicit ThreadedSock(QObject* parent = nullptr);
    // Waits for the socket's thread, which has at most one step of the connection to finish.
    ~ThreadedSock() override;

    void connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                       const ProxyRoute& route = {}) override;
    void write(const QByteArray& data) override;
    QByteArray readAll() override;
    void abort() override;
    bool isClosed() const override;
    void setPaused(bool paused) override;
    bool receiveInto(FileWriter& writer, qint64 limit, quint32 id,
                     qint64 offset = FileWriter::AtEnd) override;
    void setReceiveLimit(qint64 limit) override;
    qint64 endReceive() override;
    qint64 receiveQuietFor() const override;

    // For tests: the thread the connection is handled on.
    const QThread& socketThread() const { return m_thread; }

private:
    enum class Link { Closed, Connecting, Open };

    void newConnection();
    void onEvent(const sockThread::Event& event);
    void deliver(const sockThread::Event& event);
    void schedulePump();
    void pump();

    std::shared_ptr<sockThread::Shared> m_shared;
    QThread m_thread;
    // Lives on m_thread, which deletes it when it ends.
    sockThread::Engine* m_engine;
    // The connection the events are taken from; those of earlier ones are dropped.
    quint64 m_generation = 0;
    Link m_link = Link::Closed;
    bool m_paused = false;
    // Events that came while paused.
    std::deque<sockThread::Event> m_held;
    bool m_pumpScheduled = false;
    QMetaObject::Connection m_drained;
};
