#include "threadedsock.h"

#include "failure.h"
#include "filewriter.h"
#include "sock.h"

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace sockThread {

namespace {
using Clock = std::chrono::steady_clock;
// How often a receive's count is told at most: the window shows it at most once a frame, as the writer's.
constexpr std::chrono::milliseconds ReportInterval{10};
// What the socket's thread takes from the network before the caller has read it: about what Sock itself holds
// back. Past it the network waits for the caller, whatever its pace.
constexpr qsizetype InboxLimit = 256 << 10;
// The socket's thread weighs as little as a writer's with the scheduler: the window's thread comes first.
constexpr int Niceness = 10;

qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
} // namespace

// What the two threads share. FileWriter::append and queuedBytes may be called from any thread while the
// writer lives: the writer's pointer is only used under the mutex, and the caller clears it (endReceive(),
// abort()) before its writer goes.
struct Shared
{
    std::mutex mutex;
    // The caller's connection: bytes and events of any other are dropped. Guarded, as all below but
    // waitSince.
    quint64 generation = 0;
    // Received and not read yet, before a receive.
    QByteArray inbox;
    // A Data event is on its way to the caller.
    bool dataTold = false;
    // The inbox has reached InboxLimit: the socket's thread waits until it has been read.
    bool inboxFull = false;
    // The connection's close or failure is on its way to the caller: a receive can no longer start.
    bool endTold = false;
    // receiveInto() was called on this connection; the writer is null once nothing more may go to it.
    bool receiving = false;
    FileWriter* writer = nullptr;
    qint64 limit = 0;
    qint64 received = 0;
    // Where the receive's first byte goes in the file, or FileWriter::AtEnd: appended.
    qint64 offset = FileWriter::AtEnd;
    // Nothing past the limit goes to the writer: a positional receive, or one whose limit was lowered.
    bool stopsAtLimit = false;
    quint32 receiveId = 0;
    bool arrivalTold = false;
    // When the receive last got bytes (steadyMilliseconds()); -1 while the writer holds it back or when not
    // receiving.
    std::atomic<qint64> waitSince{-1};
};

// The socket's thread: the Sock, the moving of the body into the writer, and what is told to the caller.
class Engine final : public QObject
{
    Q_DISABLE_COPY_MOVE(Engine)

public:
    Engine(std::shared_ptr<Shared> shared, std::function<void(Event)> tell)
        : m_shared(std::move(shared)), m_tell(std::move(tell))
    {
        m_reportTimer.setSingleShot(true);
        connect(&m_reportTimer, &QTimer::timeout, this, &Engine::report);
    }

    void connectTo(quint64 generation, const QByteArray& host, quint16 port, bool secure,
                   const ProxyRoute& route);
    void write(const QByteArray& data);
    void abort();
    void setPaused(bool paused);
    void startReceive();
    void onLimitLowered();
    void onWriterDrained();
    void onInboxRead();

private:
    void onReadyRead();
    void onEnded(Event::Kind kind, int number = 0, const QString& description = {});
    void give(FileWriter& writer, QByteArray data);
    void finishReceive(std::unique_lock<std::mutex>& lock);
    void holdBackIfFull(bool full);
    void applyPause();
    void noteArrival();
    void report();
    void tell(Event::Kind kind, int number = 0, const QString& description = {})
    {
        m_tell(Event{kind, m_generation, number, description});
    }

    std::shared_ptr<Shared> m_shared;
    std::function<void(Event)> m_tell;
    // Made on this thread, with the first connection.
    std::unique_ptr<Sock> m_sock;
    quint64 m_generation = 0;
    bool m_pausedByCaller = false;
    bool m_pausedForWriter = false;
    bool m_pausedForInbox = false;
    // Bytes appended since the count was last told, and when it may be told next.
    bool m_unreported = false;
    Clock::time_point m_nextReport;
    QTimer m_reportTimer{this};
};

void Engine::connectTo(quint64 generation, const QByteArray& host, quint16 port, bool secure,
                       const ProxyRoute& route)
{
    if (!m_sock) {
        m_sock = std::make_unique<Sock>();
        connect(m_sock.get(), &SocketLayer::connected, this, [this] { tell(Event::Connected); });
        connect(m_sock.get(), &SocketLayer::readyRead, this, &Engine::onReadyRead);
        connect(m_sock.get(), &SocketLayer::disconnected, this, [this] { onEnded(Event::Closed); });
        connect(
            m_sock.get(), &SocketLayer::errorOccurred, this,
            [this](int number, const QString& description) { onEnded(Event::Error, number, description); });
    }
    abort();
    m_generation = generation;
    try {
        m_sock->connectToHost(host, port, secure, route);
    } catch (const Failure& failure) {
        tell(Event::Error, failure.number(), failure.description());
    }
}

void Engine::write(const QByteArray& data)
{
    // A connection that has gone meanwhile is told by its own event.
    try {
        if (m_sock)
            m_sock->write(data);
    } catch (const Failure&) {
    }
}

void Engine::abort()
{
    if (m_sock)
        m_sock->abort();
    m_pausedByCaller = false;
    m_pausedForWriter = false;
    m_pausedForInbox = false;
    m_unreported = false;
    m_reportTimer.stop();
}

void Engine::setPaused(bool paused)
{
    m_pausedByCaller = paused;
    applyPause();
}

void Engine::applyPause()
{
    if (m_sock)
        m_sock->setPaused(m_pausedByCaller || m_pausedForWriter || m_pausedForInbox);
}

void Engine::onReadyRead()
{
    QByteArray data = m_sock->readAll();
    if (data.isEmpty())
        return;
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->generation != m_generation)
        return; // the caller has left this connection
    if (!m_shared->receiving) {
        if (m_shared->inbox.isEmpty())
            m_shared->inbox = std::move(data);
        else
            m_shared->inbox += data;
        const bool told = std::exchange(m_shared->dataTold, true);
        const bool full = m_shared->inbox.size() >= InboxLimit;
        m_shared->inboxFull = m_shared->inboxFull || full;
        lock.unlock();
        if (!told)
            tell(Event::Data);
        if (full && !m_pausedForInbox) {
            m_pausedForInbox = true;
            applyPause();
        }
        return;
    }
    FileWriter* const writer = m_shared->writer;
    if (!writer)
        return; // the caller has counted the receive's last byte: nothing more goes to the file
    give(*writer, std::move(data));
    if (m_shared->received >= m_shared->limit) {
        finishReceive(lock);
        return;
    }
    const bool full = writer->queuedBytes() > FileWriter::HighWater;
    lock.unlock();
    holdBackIfFull(full);
    noteArrival();
}

// A receive that has all its bytes ends as such, whatever came after them; otherwise the close or the failure
// is told, and no receive starts after it.
void Engine::onEnded(Event::Kind kind, int number, const QString& description)
{
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->generation == m_generation) {
        if (m_shared->writer && m_shared->received >= m_shared->limit) {
            finishReceive(lock);
            return;
        }
        m_shared->endTold = true;
    }
    lock.unlock();
    tell(kind, number, description);
}

// Under the lock. Bytes past the limit of a receive that stops there are never written: another connection
// may own them.
void Engine::give(FileWriter& writer, QByteArray data)
{
    const qint64 room = qMax<qint64>(0, m_shared->limit - m_shared->received);
    if (m_shared->stopsAtLimit && data.size() > room)
        data.truncate(room);
    if (data.isEmpty())
        return;
    if (m_shared->offset == FileWriter::AtEnd)
        writer.append(data);
    else
        writer.writeAt(m_shared->offset + m_shared->received, data);
    m_shared->received += data.size();
}

void Engine::onLimitLowered()
{
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->generation == m_generation && m_shared->writer && m_shared->received >= m_shared->limit)
        finishReceive(lock);
}

void Engine::startReceive()
{
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->generation != m_generation || !m_shared->writer)
        return;
    if (m_shared->received >= m_shared->limit) {
        finishReceive(lock);
        return;
    }
    const bool full = m_shared->writer->queuedBytes() > FileWriter::HighWater;
    lock.unlock();
    m_pausedByCaller = false;
    m_pausedForInbox = false;
    holdBackIfFull(full);
    applyPause();
}

// The limit is reached: an appending receive's body longer than announced is told by what has already come
// past it, which is kept with the rest. The connection ends here.
void Engine::finishReceive(std::unique_lock<std::mutex>& lock)
{
    if (!m_shared->stopsAtLimit)
        give(*m_shared->writer, m_sock->readAll());
    m_shared->writer = nullptr;
    m_shared->waitSince.store(-1);
    lock.unlock();
    m_sock->abort();
    m_unreported = false;
    m_reportTimer.stop();
    tell(Event::ReceivedAll);
}

// Above the writer's high water nothing more is taken from the network until it has caught up (drained()):
// the kernel's buffers hold back the sender, and the wait is not the connection's silence.
void Engine::holdBackIfFull(bool full)
{
    m_shared->waitSince.store(full ? -1 : steadyMilliseconds());
    if (full != m_pausedForWriter) {
        m_pausedForWriter = full;
        applyPause();
    }
}

void Engine::onWriterDrained()
{
    if (!m_pausedForWriter)
        return;
    holdBackIfFull(false);
}

void Engine::onInboxRead()
{
    if (!m_pausedForInbox)
        return;
    m_pausedForInbox = false;
    applyPause();
}

void Engine::noteArrival()
{
    m_unreported = true;
    if (m_reportTimer.isActive())
        return;
    const Clock::time_point now = Clock::now();
    if (now >= m_nextReport)
        report();
    else
        m_reportTimer.start(std::chrono::ceil<std::chrono::milliseconds>(m_nextReport - now));
}

// At most one count on its way at a time: a window thread that is busy is not handed a queue of them.
void Engine::report()
{
    if (!m_unreported)
        return;
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->generation != m_generation || !m_shared->writer) {
            m_unreported = false;
            return;
        }
        if (m_shared->arrivalTold) {
            m_reportTimer.start(ReportInterval);
            return;
        }
        m_shared->arrivalTold = true;
    }
    m_unreported = false;
    m_nextReport = Clock::now() + ReportInterval;
    tell(Event::Arrived);
}

} // namespace sockThread

using namespace sockThread;

ThreadedSock::ThreadedSock(QObject* parent) : SocketLayer(parent), m_shared(std::make_shared<Shared>())
{
    // Each event is a queued call to this object: one a turn of its thread's event loop, in the order they
    // happened.
    m_engine = new Engine(m_shared, [this](Event event) {
        QMetaObject::invokeMethod(
            this, [this, event = std::move(event)] { onEvent(event); }, Qt::QueuedConnection);
    });
    m_engine->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_engine, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("tls"));
    m_thread.start();
    QMetaObject::invokeMethod(
        m_engine, [] { [[maybe_unused]] const int niceness = ::nice(Niceness); }, Qt::QueuedConnection);
}

ThreadedSock::~ThreadedSock()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        ++m_shared->generation;
        m_shared->writer = nullptr;
    }
    m_thread.quit();
    m_thread.wait();
}

// Whatever the last connection left (bytes, events, a receive) is dropped, here and as it comes.
void ThreadedSock::newConnection()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_generation = ++m_shared->generation;
        m_shared->inbox.clear();
        m_shared->dataTold = false;
        m_shared->inboxFull = false;
        m_shared->endTold = false;
        m_shared->receiving = false;
        m_shared->writer = nullptr;
        m_shared->received = 0;
        m_shared->offset = FileWriter::AtEnd;
        m_shared->stopsAtLimit = false;
        m_shared->arrivalTold = false;
    }
    m_shared->waitSince.store(-1);
    disconnect(m_drained);
    m_held.clear();
    m_paused = false;
}

void ThreadedSock::connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                                 const ProxyRoute& route)
{
    if (!isClosed())
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    newConnection();
    m_link = Link::Connecting;
    QMetaObject::invokeMethod(
        m_engine,
        [engine = m_engine, generation = m_generation, remoteHost, remotePort, secure, route] {
            engine->connectTo(generation, remoteHost, remotePort, secure, route);
        },
        Qt::QueuedConnection);
}

void ThreadedSock::write(const QByteArray& data)
{
    if (m_link != Link::Open)
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    QMetaObject::invokeMethod(
        m_engine, [engine = m_engine, data] { engine->write(data); }, Qt::QueuedConnection);
}

QByteArray ThreadedSock::readAll()
{
    QByteArray bytes;
    bool wasFull = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        bytes = std::exchange(m_shared->inbox, QByteArray());
        wasFull = std::exchange(m_shared->inboxFull, false);
    }
    if (wasFull)
        QMetaObject::invokeMethod(
            m_engine, [engine = m_engine] { engine->onInboxRead(); }, Qt::QueuedConnection);
    return bytes;
}

void ThreadedSock::abort()
{
    newConnection();
    m_link = Link::Closed;
    QMetaObject::invokeMethod(
        m_engine, [engine = m_engine] { engine->abort(); }, Qt::QueuedConnection);
}

bool ThreadedSock::isClosed() const
{
    return m_link == Link::Closed;
}

void ThreadedSock::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    QMetaObject::invokeMethod(
        m_engine, [engine = m_engine, paused] { engine->setPaused(paused); }, Qt::QueuedConnection);
    schedulePump();
}

bool ThreadedSock::receiveInto(FileWriter& writer, qint64 limit, quint32 id, qint64 offset)
{
    if (m_link != Link::Open || !m_held.empty())
        return false;
    {
        const std::lock_guard lock(m_shared->mutex);
        // The close is told after the bytes that came before it: the caller reads them, then learns of it.
        if (m_shared->endTold)
            return false;
        // What came before goes first, from here; from now on the socket's thread writes what comes.
        QByteArray first = std::exchange(m_shared->inbox, QByteArray());
        m_shared->dataTold = false;
        m_shared->inboxFull = false;
        m_shared->offset = offset;
        m_shared->stopsAtLimit = offset != FileWriter::AtEnd;
        if (m_shared->stopsAtLimit && first.size() > limit)
            first.truncate(qMax<qint64>(0, limit));
        if (!first.isEmpty()) {
            if (m_shared->stopsAtLimit)
                writer.writeAt(offset, first);
            else
                writer.append(first);
        }
        m_shared->receiving = true;
        m_shared->writer = &writer;
        m_shared->limit = limit;
        m_shared->received = first.size();
        m_shared->receiveId = id;
        m_shared->arrivalTold = false;
    }
    m_shared->waitSince.store(sockThread::steadyMilliseconds());
    m_paused = false;
    m_drained = connect(&writer, &FileWriter::drained, m_engine, &Engine::onWriterDrained);
    QMetaObject::invokeMethod(
        m_engine, [engine = m_engine] { engine->startReceive(); }, Qt::QueuedConnection);
    return true;
}

// Bytes written past the new limit before it came stay in the file but are no longer counted: the connection
// that takes the rest writes them again, after them.
void ThreadedSock::setReceiveLimit(qint64 limit)
{
    bool running = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        if (!m_shared->receiving || limit >= m_shared->limit)
            return;
        m_shared->limit = qMax<qint64>(0, limit);
        m_shared->stopsAtLimit = true;
        m_shared->received = qMin(m_shared->received, m_shared->limit);
        running = m_shared->writer != nullptr;
    }
    if (running)
        QMetaObject::invokeMethod(
            m_engine, [engine = m_engine] { engine->onLimitLowered(); }, Qt::QueuedConnection);
}

qint64 ThreadedSock::endReceive()
{
    disconnect(m_drained);
    const std::lock_guard lock(m_shared->mutex);
    m_shared->writer = nullptr;
    m_shared->waitSince.store(-1);
    return m_shared->received;
}

qint64 ThreadedSock::receiveQuietFor() const
{
    const qint64 since = m_shared->waitSince.load();
    return since < 0 ? 0 : qMax<qint64>(0, sockThread::steadyMilliseconds() - since);
}

void ThreadedSock::onEvent(const Event& event)
{
    if (event.generation != m_generation)
        return;
    if (m_paused || !m_held.empty()) {
        m_held.push_back(event);
        schedulePump();
        return;
    }
    deliver(event);
}

void ThreadedSock::schedulePump()
{
    if (m_pumpScheduled || m_paused || m_held.empty())
        return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(this, &ThreadedSock::pump, Qt::QueuedConnection);
}

// Events held while paused: one a turn once it resumes, as they came.
void ThreadedSock::pump()
{
    m_pumpScheduled = false;
    if (m_paused || m_held.empty())
        return;
    const Event event = std::move(m_held.front());
    m_held.pop_front();
    const QPointer<ThreadedSock> alive(this);
    deliver(event);
    if (alive)
        schedulePump();
}

void ThreadedSock::deliver(const Event& event)
{
    switch (event.kind) {
    case Event::Connected:
        m_link = Link::Open;
        emit connected();
        return;
    case Event::Data: {
        bool waiting = false;
        {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->dataTold = false;
            waiting = !m_shared->inbox.isEmpty();
        }
        if (waiting)
            emit readyRead();
        return;
    }
    case Event::Closed:
        m_link = Link::Closed;
        emit disconnected();
        return;
    case Event::Error:
        m_link = Link::Closed;
        emit errorOccurred(event.number, event.description);
        return;
    case Event::Arrived:
    case Event::ReceivedAll:
        break;
    }
    bool receiving = false;
    quint32 id = 0;
    qint64 received = 0;
    qint64 limit = 0;
    {
        const std::lock_guard lock(m_shared->mutex);
        if (event.kind == Event::Arrived)
            m_shared->arrivalTold = false;
        receiving = m_shared->receiving;
        id = m_shared->receiveId;
        received = m_shared->received;
        limit = m_shared->limit;
    }
    if (!receiving)
        return;
    if (event.kind == Event::ReceivedAll) {
        disconnect(m_drained);
        emit receiveEnded(id, FileWriter::ReceivedAll, received);
    } else if (received < limit) {
        // At the limit the end is on its way, with the same count.
        emit arrived(id, received);
    }
}
