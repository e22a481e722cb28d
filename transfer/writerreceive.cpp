// The receiving of a socket: its bytes moved into the file (or the hold) on the writer's thread.
#include "writerworker.h"

#include "failure.h"
#include "posixio.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using posixIo::throwErrno;

namespace fileWriting {

// The socket's silence is measured only while the writer waits on it: time on the disk does not count. A
// template, not a std::function: it runs for every chunk received.
template <typename Write> void Worker::onDisk(Write&& write)
{
    m_shared->socketWaitSince.store(-1);
    if (const FileWriter::WriteHook hook = writeHook.load())
        hook();
    write();
    markSocketWait();
}

// The socket is closed with `socket` when it is refused.
void Worker::startReceiving(OwnedDescriptor socket, qint64 limit, quint32 id)
{
    closeSocket();
    if (m_mode == Mode::Closed)
        throwErrno(EBADF);
    m_socket = socket.take();
    m_receiveLeft = limit;
    m_receivedCount = 0;
    m_receiveId = id;
    m_shared->received.store(0);
    m_shared->arrivalPending.store(false);
    markSocketWait();
    setReceiving(true);
    if (m_receiveLeft <= 0)
        endReceiving(FileWriter::ReceivedAll);
}

// Waits for the socket or a command; takes what the socket has.
void Worker::receiveStep()
{
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_shared->wakeFd, POLLIN, 0}};
    int timeout = -1;
    if (m_unreported) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_nextReport - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<qint64>(left, 0, ReportInterval.count()));
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
        if (errno != EINTR)
            endReceiving(errno);
        return;
    }
    if (m_unreported && Clock::now() >= m_nextReport)
        report();
    if (ready == 0)
        return;
    if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_shared->wakeFd, &count, sizeof count);
    }
    if (fds[0].revents == 0 || m_failed || stopping())
        return;
    try {
        receiveSome();
    } catch (const Failure& failure) {
        fail(failure.number(), failure.description());
    } catch (const std::bad_alloc&) {
        fail(ENOMEM, describe(ENOMEM));
    }
}

// Received bytes go where appended ones would: into memory while that holds them, otherwise into the held
// file or the output, moved by the kernel from the socket to the file without a copy in this process.
void Worker::receiveSome()
{
    const qint64 want = qMin(m_receiveLeft, ReceiveStep);
    if (m_mode == Mode::Closed) {
        closeSocket();
        return;
    }
    if (m_mode == Mode::Holding && m_heldFd < 0) {
        // Straight into the hold's block, as much as the socket has that fits in the limit.
        const qint64 room = qMin(want, m_shared->memoryLimit.load() - m_size);
        if (room > 0 && reserveHeld(m_size + qMin(room, qMax(HeldGrain, m_memory.capacity() - m_size)))) {
            const qint64 take = qMin(room, m_memory.capacity() - m_size);
            m_memory.resize(m_size + take);
            const ssize_t n =
                ::recv(m_socket, m_memory.data() + m_size, static_cast<size_t>(take), MSG_DONTWAIT);
            m_memory.resize(m_size + qMax<ssize_t>(n, 0));
            if (!socketGave(n))
                return;
            setSize(m_size + n);
            markSocketWait();
            received(n);
            return;
        }
    }
    if (m_canSplice) {
        if (m_mode == Mode::Holding && m_heldFd < 0)
            onDisk([this] { spill(); });
        const qint64 n = spliceInto(m_mode == Mode::Holding ? m_heldFd : m_fd, want);
        if (n > 0)
            received(n);
        return;
    }
    // Not a socket the kernel splices from: through a buffer of the writer's own, kept for the next step.
    if (m_receiveBuffer.size() < want)
        m_receiveBuffer = QByteArray(want, Qt::Uninitialized);
    const ssize_t n = ::recv(m_socket, m_receiveBuffer.data(), static_cast<size_t>(want), MSG_DONTWAIT);
    if (!socketGave(n))
        return;
    onDisk([&] { append(QByteArray::fromRawData(m_receiveBuffer.constData(), n)); });
    received(n);
}

// Up to `want` bytes from the socket into `target` at the end of what it has, through the pipe. Returns what
// was moved; 0 when nothing was there or the receiving has ended.
qint64 Worker::spliceInto(int target, qint64 want)
{
    if (m_pipe[0] < 0) {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0)
            throwErrno(errno);
        // Fewer steps a megabyte; a system that refuses keeps the pipe's own size.
        ::fcntl(m_pipe[1], F_SETPIPE_SZ, PipeSize);
    }
    const ssize_t n = ::splice(m_socket, nullptr, m_pipe[1], nullptr, static_cast<size_t>(want),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // Not a socket the kernel can splice from: the bytes pass through memory instead.
        m_canSplice = false;
        return 0;
    }
    if (!socketGave(n))
        return 0;
    onDisk([&] { posixIo::spliceAllAt(m_pipe[0], target, n, m_size); });
    setSize(m_size + n);
    return n;
}

void Worker::markSocketWait()
{
    if (m_socket >= 0)
        m_shared->socketWaitSince.store(steadyMilliseconds());
}

// What a read from the socket returned: true when it gave bytes. Its end (a reset is one too) or its error
// ends the receiving; nothing there yet, or an interruption, is no end.
bool Worker::socketGave(ssize_t n)
{
    if (n > 0)
        return true;
    if (n == 0)
        endReceiving(FileWriter::PeerClosed);
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        endReceiving(errno == ECONNRESET ? FileWriter::PeerClosed : errno);
    return false;
}

void Worker::received(qint64 bytes)
{
    m_receivedCount += bytes;
    m_receiveLeft -= bytes;
    m_shared->received.store(m_receivedCount);
    if (m_receiveLeft > 0) {
        m_unreported = true;
        if (Clock::now() >= m_nextReport)
            report();
        return;
    }
    // A body longer than announced is told by what is already here past its end; it is kept with the rest.
    QByteArray beyond(OverrunProbe, Qt::Uninitialized);
    const ssize_t n = ::recv(m_socket, beyond.data(), static_cast<size_t>(beyond.size()), MSG_DONTWAIT);
    if (n > 0) {
        beyond.truncate(n);
        append(beyond);
        m_receivedCount += n;
        m_shared->received.store(m_receivedCount);
    }
    endReceiving(FileWriter::ReceivedAll);
}

// At most one arrival a ReportInterval: the window shows the count at most once a frame, and told of every
// step of several fast downloads its thread would do little but take these events.
void Worker::report()
{
    m_unreported = false;
    m_nextReport = Clock::now() + ReportInterval;
    if (!m_shared->arrivalPending.exchange(true))
        emit arrived(m_receiveId);
}

void Worker::endReceiving(int code)
{
    m_unreported = false;
    closeSocket();
    emit receiveEnded(m_receiveId, code, m_receivedCount);
}

// The caller has stopped counting at `counted` bytes of the receive: what came after is not kept, so that the
// file holds exactly what was counted.
void Worker::endReceivingAt(quint32 id, qint64 counted)
{
    if (id != m_receiveId)
        return;
    closeSocket();
    if (m_receivedCount > counted) {
        truncateTo(m_size - (m_receivedCount - counted));
        m_receivedCount = counted;
        m_shared->received.store(counted);
    }
}

void Worker::setReceiving(bool on)
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->receiving = on;
}

void Worker::closeSocket() noexcept
{
    if (m_socket < 0)
        return;
    ::close(std::exchange(m_socket, -1));
    m_shared->socketWaitSince.store(-1);
    setReceiving(false);
}

void Worker::closePipe() noexcept
{
    for (int& end : m_pipe)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

} // namespace fileWriting
