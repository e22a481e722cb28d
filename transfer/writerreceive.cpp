// The receiving of sockets: their bytes moved into the file (or the hold) on the writer's thread, several at
// once, each at its own place.
#include "writerworker.h"

#include "failure.h"
#include "posixio.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

using posixIo::throwErrno;

namespace fileWriting {

namespace {
// Ended receives remembered for a late endReceive().
constexpr size_t MaxEnded = 64;
} // namespace

// The sockets' silence is measured only while the writer waits on them: time on the disk does not count. A
// template, not a std::function: it runs for every chunk received.
template <typename Write> void Worker::onDisk(Write&& write)
{
    beginDisk();
    if (const FileWriter::WriteHook hook = writeHook.load())
        hook();
    write();
    endDisk();
}

void Worker::beginDisk() noexcept
{
    m_shared->diskSince.store(steadyNanoseconds());
}

void Worker::endDisk() noexcept
{
    const qint64 since = m_shared->diskSince.load();
    if (since < 0)
        return;
    m_shared->diskTime.fetch_add(steadyNanoseconds() - since);
    m_shared->diskSince.store(-1);
}

// The socket is closed with the command when it is refused.
void Worker::startReceiving(Command& command)
{
    const int refused = m_mode == Mode::Closed                                      ? EBADF
                        : command.offset < 0 && command.offset != FileWriter::AtEnd ? EINVAL
                                                                                    : 0;
    if (refused != 0) {
        if (command.receive)
            command.receive->ended.store(true);
        throwErrno(refused);
    }
    // An id given again replaces its receive; so does a second appending one, whose bytes would otherwise
    // interleave with the first's.
    for (Receive& other : m_receives)
        if (other.active() &&
            (other.id == command.id || (other.appending() && command.offset == FileWriter::AtEnd)))
            closeSocket(other);
    sweepReceives();
    Receive receive;
    receive.id = command.id;
    receive.socket = command.socket.take();
    receive.offset = command.offset;
    receive.limit = command.number;
    receive.state = std::move(command.receive);
    if (!receive.state)
        receive.state = std::make_shared<ReceiveState>();
    m_receives.push_back(std::move(receive));
    Receive& added = m_receives.back();
    markGave(added);
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->receiving = true;
    }
    if (added.limit <= 0)
        endReceiving(added, FileWriter::ReceivedAll);
}

// Waits for the sockets or a command; takes what each socket has, one step each.
void Worker::receiveStep()
{
    m_pollFds.clear();
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (const Receive& receive : m_receives) {
        m_pollFds.push_back({receive.socket, POLLIN, 0});
        if (receive.unreported) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(receive.nextReport - now).count();
            const int wait = static_cast<int>(std::clamp<qint64>(left, 0, ReportInterval.count()));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    }
    m_pollFds.push_back({m_shared->wakeFd, POLLIN, 0});
    const int ready = ::poll(m_pollFds.data(), m_pollFds.size(), timeout);
    if (ready < 0) {
        if (errno != EINTR) {
            const int err = errno;
            for (Receive& receive : m_receives)
                endReceiving(receive, err);
        }
        return;
    }
    const Clock::time_point after = Clock::now();
    for (Receive& receive : m_receives)
        if (receive.unreported && after >= receive.nextReport)
            report(receive);
    if (ready == 0)
        return;
    if (m_pollFds.back().revents & POLLIN) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_shared->wakeFd, &count, sizeof count);
    }
    try {
        // The vector does not change size here: an ended receive stays, closed, until the next sweep.
        for (size_t i = 0; i + 1 < m_pollFds.size() && i < m_receives.size(); ++i) {
            if (m_failed || stopping())
                return;
            if (m_pollFds[i].revents != 0 && m_receives[i].active())
                receiveSome(m_receives[i]);
        }
    } catch (const Failure& failure) {
        fail(failure.number(), failure.description());
    } catch (const std::bad_alloc&) {
        fail(ENOMEM, describe(ENOMEM));
    }
}

// Appended bytes go where append() would put them: into memory while that holds them, otherwise into the held
// file or the output; positional ones at their place in the held file or the output. Moved by the kernel from
// the socket to the file without a copy in this process where it can.
void Worker::receiveSome(Receive& receive)
{
    const qint64 want = qMin(receive.limit - receive.count, ReceiveStep);
    if (m_mode == Mode::Closed) {
        closeSocket(receive);
        return;
    }
    if (receive.appending() && m_mode == Mode::Holding && m_heldFd < 0) {
        // Straight into the hold's block, as much as the socket has that fits in the limit.
        const qint64 room = qMin(want, m_shared->memoryLimit.load() - m_size);
        if (room > 0 && reserveHeld(m_size + qMin(room, qMax(HeldGrain, m_memory.capacity() - m_size)))) {
            const qint64 take = qMin(room, m_memory.capacity() - m_size);
            m_memory.resize(m_size + take);
            const ssize_t n =
                ::recv(receive.socket, m_memory.data() + m_size, static_cast<size_t>(take), MSG_DONTWAIT);
            m_memory.resize(m_size + qMax<ssize_t>(n, 0));
            if (!socketGave(receive, n))
                return;
            setSize(m_size + n);
            wrote(m_size - n, m_size);
            received(receive, n);
            return;
        }
    }
    const qint64 position = receive.appending() ? m_size : receive.offset + receive.count;
    if (receive.canSplice) {
        if (m_mode == Mode::Holding && m_heldFd < 0)
            onDisk([this] { spill(); });
        const qint64 n = spliceInto(receive, m_mode == Mode::Holding ? m_heldFd : m_fd, position, want);
        if (n > 0)
            received(receive, n);
        return;
    }
    // Not a socket the kernel splices from: through a buffer of the writer's own, kept for the next step.
    if (m_receiveBuffer.size() < want)
        m_receiveBuffer = QByteArray(want, Qt::Uninitialized);
    const ssize_t n = ::recv(receive.socket, m_receiveBuffer.data(), static_cast<size_t>(want), MSG_DONTWAIT);
    if (!socketGave(receive, n))
        return;
    const QByteArray chunk = QByteArray::fromRawData(m_receiveBuffer.constData(), n);
    if (receive.appending())
        onDisk([&] { append(chunk); });
    else
        onDisk([&] { writeAt(position, chunk); });
    received(receive, n);
}

// Up to `want` bytes from the socket into `target` at `position`, through the pipe. Returns what was moved; 0
// when nothing was there or the receiving has ended.
qint64 Worker::spliceInto(Receive& receive, int target, qint64 position, qint64 want)
{
    if (m_pipe[0] < 0) {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0)
            throwErrno(errno);
        // Fewer steps a megabyte; a system that refuses keeps the pipe's own size.
        ::fcntl(m_pipe[1], F_SETPIPE_SZ, PipeSize);
    }
    const ssize_t n = ::splice(receive.socket, nullptr, m_pipe[1], nullptr, static_cast<size_t>(want),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // Not a socket the kernel can splice from: the bytes pass through memory instead.
        receive.canSplice = false;
        return 0;
    }
    if (!socketGave(receive, n))
        return 0;
    // The pipe is emptied before any other socket uses it.
    onDisk([&] { posixIo::spliceAllAt(m_pipe[0], target, n, position); });
    if (receive.appending())
        setSize(m_size + n);
    wrote(position, position + n);
    return n;
}

// The socket has just given bytes (or begun): its silence counts from now, less the disk time to come.
void Worker::markGave(Receive& receive) noexcept
{
    receive.state->waitBase.store(steadyNanoseconds() - m_shared->diskTime.load());
}

// What a read from the socket returned: true when it gave bytes. Its end (a reset is one too) or its error
// ends the receiving; nothing there yet, or an interruption, is no end.
bool Worker::socketGave(Receive& receive, ssize_t n)
{
    if (n > 0)
        return true;
    if (n == 0)
        endReceiving(receive, FileWriter::PeerClosed);
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        endReceiving(receive, errno == ECONNRESET ? FileWriter::PeerClosed : errno);
    return false;
}

void Worker::received(Receive& receive, qint64 bytes)
{
    receive.count += bytes;
    receive.state->received.store(receive.count);
    markGave(receive);
    if (receive.count < receive.limit) {
        receive.unreported = true;
        if (Clock::now() >= receive.nextReport)
            report(receive);
        return;
    }
    // A body longer than announced is told by what is already here past its end; it is kept with the rest.
    // A positional receive never reads past its range, nor one whose limit was lowered: what follows belongs
    // to another.
    if (receive.appending() && !receive.limitLowered) {
        QByteArray beyond(OverrunProbe, Qt::Uninitialized);
        const ssize_t n =
            ::recv(receive.socket, beyond.data(), static_cast<size_t>(beyond.size()), MSG_DONTWAIT);
        if (n > 0) {
            beyond.truncate(n);
            append(beyond);
            receive.count += n;
            receive.state->received.store(receive.count);
        }
    }
    endReceiving(receive, FileWriter::ReceivedAll);
}

// At most one arrival a ReportInterval for each receive: the window shows the count at most once a frame,
// and told of every step of several fast downloads its thread would do little but take these events.
void Worker::report(Receive& receive)
{
    receive.unreported = false;
    receive.nextReport = Clock::now() + ReportInterval;
    if (!receive.state->arrivalPending.exchange(true))
        emit arrived(receive.id);
}

// The receive stays in the list, closed, until the next sweep: callers may still hold it.
void Worker::endReceiving(Receive& receive, int code)
{
    if (!receive.active())
        return;
    receive.unreported = false;
    closeSocket(receive);
    emit receiveEnded(receive.id, code, receive.count);
}

Worker::Receive* Worker::findReceive(quint32 id)
{
    for (Receive& receive : m_receives)
        if (receive.active() && receive.id == id)
            return &receive;
    return nullptr;
}

void Worker::sweepReceives()
{
    const size_t before = m_receives.size();
    std::erase_if(m_receives, [](const Receive& receive) { return !receive.active(); });
    if (before != 0 && m_receives.empty()) {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->receiving = false;
    }
}

// Another receive takes over past `limit`: this one stops there.
void Worker::setReceiveLimit(quint32 id, qint64 limit)
{
    Receive* receive = findReceive(id);
    if (!receive)
        return;
    receive->limit = qMax<qint64>(0, limit);
    receive->limitLowered = true;
    if (receive->count < receive->limit)
        return;
    cutBack(receive->offset, receive->count, receive->limit);
    receive->count = receive->limit;
    receive->state->received.store(receive->count);
    endReceiving(*receive, FileWriter::ReceivedAll);
}

// The caller has stopped counting at `counted` bytes of the receive: what came after is not kept, so that the
// file holds exactly what was counted.
void Worker::endReceivingAt(quint32 id, qint64 counted)
{
    if (Receive* receive = findReceive(id))
        closeSocket(*receive);
    const auto ended =
        std::find_if(m_ended.rbegin(), m_ended.rend(), [id](const Ended& e) { return e.id == id; });
    if (ended == m_ended.rend())
        return;
    const Ended receive = *ended;
    std::erase_if(m_ended, [id](const Ended& e) { return e.id == id; });
    cutBack(receive.offset, receive.count, counted);
    if (receive.count > counted)
        receive.state->received.store(qMax<qint64>(0, counted));
}

// Of `count` bytes received, only `counted` stay: an appending receive's file is cut back, a positional one's
// bytes stay where they are, no longer recorded.
void Worker::cutBack(qint64 offset, qint64 count, qint64 counted)
{
    if (count <= counted)
        return;
    counted = qMax<qint64>(0, counted);
    if (offset == FileWriter::AtEnd)
        truncateTo(m_size - (count - counted));
    else
        forget(offset + counted, offset + count);
}

void Worker::closeSocket(Receive& receive) noexcept
{
    if (!receive.active())
        return;
    ::close(std::exchange(receive.socket, -1));
    receive.state->waitBase.store(ReceiveState::NotWaiting);
    receive.state->ended.store(true);
    m_ended.push_back(Ended{receive.id, receive.offset, receive.count, receive.state});
    if (m_ended.size() > MaxEnded)
        m_ended.pop_front();
}

void Worker::closeSockets() noexcept
{
    for (Receive& receive : m_receives)
        closeSocket(receive);
    m_receives.clear();
    const std::lock_guard lock(m_shared->mutex);
    m_shared->receiving = false;
}

void Worker::closePipe() noexcept
{
    for (int& end : m_pipe)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

} // namespace fileWriting
