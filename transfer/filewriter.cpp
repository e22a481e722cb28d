#include "filewriter.h"

#include "failure.h"
#include "posixio.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

using posixIo::throwErrno;

namespace fileWriting {

// A descriptor handed to the writer: closed with the command that carries it unless the writer takes it.
class OwnedDescriptor
{
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd) : m_fd(fd) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~OwnedDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int take() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

struct Command
{
    enum Kind {
        Hold,
        Place,
        Resume,
        Append,
        Restart,
        SetResumeInfo,
        Complete,
        Abandon,
        Receive,
        EndReceive,
        Stop
    };
    Kind kind = Stop;
    QByteArray first;  // the folder, the path, the chunk or the URL
    QByteArray second; // the validator or the origin URL
    qint64 number = 0; // the bytes to keep, the announced size or the bytes to receive
    OwnedDescriptor socket = {};
    quint32 id = 0;
};

// What the caller's thread and the writer's share; it lives as long as either of them.
struct Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Command> commands; // guarded by mutex
    // Set when the writer goes: whatever the thread is doing, it stops at the next step.
    std::atomic<bool> stopping{false};
    std::atomic<qint64> queued{0};
    std::atomic<qint64> written{0};
    std::atomic<bool> overHighWater{false};
    std::atomic<qsizetype> memoryLimit{FileWriter::DefaultMemoryLimit};
    std::atomic<bool> linked{false};
    // While the writer receives it waits on its socket, not on `wake`: a command also wakes it through this.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool receiving = false; // guarded by mutex
    std::atomic<qint64> received{0};
    std::atomic<bool> arrivalPending{false};

    Shared() = default;
    Q_DISABLE_COPY_MOVE(Shared)
    ~Shared()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

namespace {

std::atomic<FileWriter::CloseFunction> closeFunction{nullptr};

// A writer that waits on its socket sees a command only through this.
void wakeReceiver(Shared& shared)
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(shared.wakeFd, &one, sizeof one);
}

// Bytes written per system call: a writer told to stop leaves a big chunk after one step.
constexpr qint64 WriteStep = 1 << 20;
// Bytes copied per step where the kernel cannot copy between the two files itself, and per kernel call.
constexpr qint64 CopyStep = 256 << 10;
constexpr qint64 CopyFileStep = 32 << 20;
using Clock = std::chrono::steady_clock;
// How often a receiving writer tells of arrivals at most.
constexpr std::chrono::milliseconds ReportInterval{10};
// How much less the writers' threads weigh than the window's with the scheduler.
constexpr int WriterNiceness = 10;
// Bytes moved from the socket per step, and the pipe they pass through on their way into the file.
constexpr qint64 ReceiveStep = 1 << 20;
constexpr int PipeSize = 1 << 20;
// What is read past the announced size to tell that the body was longer.
constexpr qint64 OverrunProbe = 64 << 10;

constexpr char OriginAttribute[] = "user.xdg.origin.url";
constexpr char ValidatorAttribute[] = "user.tarnwick.validator";
constexpr char SizeAttribute[] = "user.tarnwick.size";

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

QString describe(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

struct Unnamed
{
    int fd;
    bool linkable;
};

// Without O_EXCL, so that the file can be given a name later; 0666 like every output file, which it
// becomes when it is linked into place.
int openTmpFile(const QByteArray& folder)
{
    return ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// $XDG_CACHE_HOME when it names an absolute folder, ~/.cache otherwise.
QByteArray cacheFolder()
{
    const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
    if (xdg.startsWith('/'))
        return xdg;
    return QFile::encodeName(QDir::homePath()) + "/.cache";
}

// A file nobody can open by name, which the system removes with its last descriptor however the process
// ends: in `folder` where it can be, so that it can later be linked where the output goes.
Unnamed openUnnamed(const QByteArray& folder)
{
    if (!folder.isEmpty()) {
        const int fd = openTmpFile(folder);
        if (fd >= 0)
            return {fd, true};
    }
    // That folder may be gone, read-only or on a file system without unnamed files.
    const QByteArray cache = cacheFolder();
    if (!QDir().mkpath(QFile::decodeName(cache)))
        throwErrno(errno ? errno : EACCES);
    const int fd = openTmpFile(cache);
    if (fd >= 0)
        return {fd, true};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throwErrno(errno);
    // A name unlinked at once cannot be linked again: such a file is copied.
    QByteArray pattern = cache + "/.tarnwick-held-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0)
        throwErrno(errno);
    ::unlink(pattern.constData());
    return {named, false};
}

bool sameFileSystem(int fd, const QByteArray& path)
{
    struct stat file, folder;
    return ::fstat(fd, &file) == 0 && ::stat(folderOf(path).constData(), &folder) == 0 &&
           file.st_dev == folder.st_dev;
}

// Gives an unnamed file the name `path`, replacing a file already there in one step (through a name of its
// own beside it, then a rename). False when it cannot: the caller copies instead, and a copy's failure says
// what is wrong with the path.
bool linkInto(int fd, const QByteArray& path)
{
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    const QByteArray prefix = folderOf(path) + "/.tarnwick-link-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary =
            prefix + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, temporary.constData(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::rename(temporary.constData(), path.constData()) == 0)
            return true;
        ::unlink(temporary.constData());
        return false;
    }
    return false;
}

QByteArray attribute(const QByteArray& path, const char* name)
{
    // The value may grow between asking for its size and reading it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::getxattr(path.constData(), name, nullptr, 0);
        if (size < 0)
            return {};
        QByteArray value(size, Qt::Uninitialized);
        const ssize_t got = ::getxattr(path.constData(), name, value.data(), static_cast<size_t>(size));
        if (got >= 0) {
            value.truncate(got);
            return value;
        }
        if (errno != ERANGE)
            return {};
    }
    return {};
}

} // namespace

// The file work of one writer, on its thread: the commands one after the other, until Stop.
class Worker final : public QObject
{
    Q_OBJECT
public:
    explicit Worker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    ~Worker() override
    {
        closeSocket();
        closePipe();
        closeQuietly();
        dropHeld();
    }

    void run();

signals:
    void drained();
    void failed(int errorNumber, const QString& description);
    void completed();
    void closed();
    void arrived(quint32 id);
    void receiveEnded(quint32 id, int code, qint64 received);

private:
    enum class Mode { Holding, Writing, Closed };

    bool stopping() const { return m_shared->stopping.load(); }
    void execute(Command& command);
    void carryOut(Command& command);
    void fail(int number, const QString& description);
    void account(qint64 bytes);
    void setSize(qint64 size);

    void hold(const QByteArray& folder);
    void place(const QByteArray& path);
    void resume(const QByteArray& path, qint64 keep);
    void append(const QByteArray& chunk);
    void restart();
    void complete(const QByteArray& finalPath, const QByteArray& originUrl);
    void abandon();
    void startReceiving(int socket, qint64 limit, quint32 id);
    void receiveStep();
    void receiveSome();
    qint64 spliceInto(int target, qint64 want);
    bool socketGave(ssize_t n);
    void received(qint64 bytes);
    void report();
    void endReceiving(int code);
    void setReceiving(bool on);
    void endReceivingAt(quint32 id, qint64 counted);
    void truncateTo(qint64 size);
    void closeSocket() noexcept;
    void closePipe() noexcept;

    void holdChunk(const QByteArray& chunk);
    void spill();
    void copyHeld();
    void copyFile(int from, int to, qint64 length);
    void writeOut(int fd, const QByteArray& data);
    void openOutput(const QByteArray& path, int flags);
    void closeOutput();
    void closeQuietly() noexcept;
    void dropHeld() noexcept;
    void applyResumeInfo() noexcept;

    const std::shared_ptr<Shared> m_shared;
    Mode m_mode = Mode::Holding;
    bool m_failed = false;
    // Bytes in the file, or held.
    qint64 m_size = 0;

    int m_fd = -1;
    QByteArray m_path;

    QByteArray m_folder;
    QList<QByteArray> m_memory;
    int m_heldFd = -1;
    bool m_heldLinkable = false;

    // The socket being received from, what is still to come on it, and what it has given.
    int m_socket = -1;
    qint64 m_receiveLeft = 0;
    qint64 m_receivedCount = 0;
    quint32 m_receiveId = 0;
    int m_pipe[2] = {-1, -1};
    bool m_canSplice = true;
    // Bytes received since the last arrival told, and when the next may be told.
    bool m_unreported = false;
    Clock::time_point m_nextReport;

    bool m_hasResumeInfo = false;
    QByteArray m_url;
    QByteArray m_validator;
    qint64 m_totalSize = -1;
};

void Worker::run()
{
    // The writer's work waits; the window's thread must not. Moving a fast download's bytes keeps this
    // thread busy for as long as they come, and at the same weight the scheduler would let the window's
    // thread wait behind several such threads for tens of milliseconds each time it wakes. (The nice value
    // is a thread's own on Linux.)
    errno = 0;
    [[maybe_unused]] const int niceness = ::nice(WriterNiceness);
    for (;;) {
        Command command;
        bool commanded = false;
        {
            std::unique_lock lock(m_shared->mutex);
            if (m_socket < 0)
                m_shared->wake.wait(lock, [this] { return !m_shared->commands.empty(); });
            if (!m_shared->commands.empty()) {
                command = std::move(m_shared->commands.front());
                m_shared->commands.pop_front();
                commanded = true;
            }
        }
        if (!commanded) {
            receiveStep();
            continue;
        }
        if (command.kind == Command::Stop)
            return;
        execute(command);
    }
}

void Worker::execute(Command& command)
{
    if (!m_failed && !stopping()) {
        try {
            carryOut(command);
        } catch (const Failure& failure) {
            fail(failure.number(), failure.description());
        } catch (const std::bad_alloc&) {
            fail(ENOMEM, describe(ENOMEM));
        }
    }
    if (command.kind == Command::Append)
        account(command.first.size());
}

void Worker::carryOut(Command& command)
{
    switch (command.kind) {
    case Command::Hold:
        hold(command.first);
        break;
    case Command::Place:
        place(command.first);
        break;
    case Command::Resume:
        resume(command.first, command.number);
        break;
    case Command::Append:
        append(command.first);
        break;
    case Command::Restart:
        restart();
        break;
    case Command::SetResumeInfo:
        m_hasResumeInfo = true;
        m_url = command.first;
        m_validator = command.second;
        m_totalSize = command.number;
        applyResumeInfo();
        break;
    case Command::Complete:
        complete(command.first, command.second);
        break;
    case Command::Abandon:
        abandon();
        break;
    case Command::Receive:
        startReceiving(command.socket.take(), command.number, command.id);
        break;
    case Command::EndReceive:
        endReceivingAt(command.id, command.number);
        break;
    case Command::Stop:
        break;
    }
}

// The file stays as it is, for a later attempt to continue.
void Worker::fail(int number, const QString& description)
{
    m_failed = true;
    closeSocket();
    closePipe();
    closeQuietly();
    dropHeld();
    emit failed(number, description);
}

void Worker::account(qint64 bytes)
{
    const qint64 left = m_shared->queued.fetch_sub(bytes) - bytes;
    if (left <= FileWriter::LowWater && m_shared->overHighWater.exchange(false) && !m_failed)
        emit drained();
}

void Worker::setSize(qint64 size)
{
    m_size = size;
    m_shared->written.store(size);
}

void Worker::hold(const QByteArray& folder)
{
    closeOutput();
    dropHeld();
    m_folder = folder;
    m_mode = Mode::Holding;
    setSize(0);
}

void Worker::place(const QByteArray& path)
{
    closeOutput();
    if (m_mode != Mode::Holding)
        setSize(0);
    m_path = path;
    m_shared->linked.store(false);
    if (m_heldFd >= 0 && m_heldLinkable && sameFileSystem(m_heldFd, path) && linkInto(m_heldFd, path)) {
        std::swap(m_fd, m_heldFd);
        m_shared->linked.store(true);
    } else {
        openOutput(path, O_CREAT | O_TRUNC);
        copyHeld();
    }
    dropHeld();
    m_mode = Mode::Writing;
    applyResumeInfo();
}

void Worker::resume(const QByteArray& path, qint64 keep)
{
    closeOutput();
    dropHeld();
    m_shared->linked.store(false);
    setSize(0);
    if (keep < 0)
        throwErrno(EINVAL);
    m_path = path;
    openOutput(path, keep == 0 ? O_CREAT : 0);
    struct stat file;
    if (::fstat(m_fd, &file) != 0)
        throwErrno(errno);
    // Bytes missing from the middle would be zeros in the finished file.
    if (file.st_size < keep)
        throwErrno(ENODATA);
    if (file.st_size > keep && ::ftruncate(m_fd, keep) != 0)
        throwErrno(errno);
    setSize(keep);
    m_mode = Mode::Writing;
    applyResumeInfo();
}

void Worker::append(const QByteArray& chunk)
{
    switch (m_mode) {
    case Mode::Holding:
        holdChunk(chunk);
        break;
    case Mode::Writing:
        writeOut(m_fd, chunk);
        break;
    case Mode::Closed:
        throwErrno(EBADF);
    }
}

void Worker::restart()
{
    switch (m_mode) {
    case Mode::Holding:
        dropHeld();
        break;
    case Mode::Writing:
        if (::ftruncate(m_fd, 0) != 0)
            throwErrno(errno);
        break;
    case Mode::Closed:
        throwErrno(EBADF);
    }
    setSize(0);
}

void Worker::complete(const QByteArray& finalPath, const QByteArray& originUrl)
{
    if (m_mode != Mode::Writing)
        throwErrno(EBADF);
    m_mode = Mode::Closed;
    closeOutput();
    if (::rename(m_path.constData(), finalPath.constData()) != 0)
        throwErrno(errno);
    // What continuing needs means nothing on a whole file.
    ::removexattr(finalPath.constData(), ValidatorAttribute);
    ::removexattr(finalPath.constData(), SizeAttribute);
    if (!originUrl.isEmpty())
        ::setxattr(finalPath.constData(), OriginAttribute, originUrl.constData(),
                   static_cast<size_t>(originUrl.size()), 0);
    emit completed();
}

void Worker::abandon()
{
    const Mode was = m_mode;
    m_mode = Mode::Closed;
    if (was == Mode::Writing)
        closeOutput();
    dropHeld();
    emit closed();
}

void Worker::startReceiving(int socket, qint64 limit, quint32 id)
{
    closeSocket();
    if (m_mode == Mode::Closed)
        throwErrno(EBADF);
    m_socket = socket;
    m_receiveLeft = limit;
    m_receivedCount = 0;
    m_receiveId = id;
    m_shared->received.store(0);
    m_shared->arrivalPending.store(false);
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
    const bool inMemory =
        m_mode == Mode::Holding && m_heldFd < 0 && m_size + want <= m_shared->memoryLimit.load();
    if (m_canSplice && !inMemory) {
        if (m_mode == Mode::Holding && m_heldFd < 0)
            spill();
        const qint64 n = spliceInto(m_mode == Mode::Holding ? m_heldFd : m_fd, want);
        if (n > 0)
            received(n);
        return;
    }
    QByteArray buffer(want, Qt::Uninitialized);
    const ssize_t n = ::recv(m_socket, buffer.data(), static_cast<size_t>(want), MSG_DONTWAIT);
    if (!socketGave(n))
        return;
    buffer.truncate(n);
    append(buffer);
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
    posixIo::spliceAllAt(m_pipe[0], target, n, m_size);
    setSize(m_size + n);
    return n;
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

void Worker::truncateTo(qint64 size)
{
    size = qMax<qint64>(0, size);
    switch (m_mode) {
    case Mode::Writing:
        if (::ftruncate(m_fd, size) != 0)
            throwErrno(errno);
        break;
    case Mode::Holding:
        if (m_heldFd >= 0) {
            if (::ftruncate(m_heldFd, size) != 0)
                throwErrno(errno);
            break;
        }
        for (qint64 excess = m_size - size; excess > 0 && !m_memory.isEmpty();) {
            QByteArray& last = m_memory.last();
            if (last.size() <= excess) {
                excess -= last.size();
                m_memory.removeLast();
            } else {
                last.chop(excess);
                excess = 0;
            }
        }
        break;
    case Mode::Closed:
        return;
    }
    setSize(size);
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
    setReceiving(false);
}

void Worker::closePipe() noexcept
{
    for (int& end : m_pipe)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

void Worker::holdChunk(const QByteArray& chunk)
{
    if (m_heldFd < 0 && m_size + chunk.size() <= m_shared->memoryLimit.load()) {
        m_memory.append(chunk);
        setSize(m_size + chunk.size());
        return;
    }
    if (m_heldFd < 0)
        spill();
    writeOut(m_heldFd, chunk);
}

void Worker::spill()
{
    const Unnamed file = openUnnamed(m_folder);
    m_heldFd = file.fd;
    m_heldLinkable = file.linkable;
    qint64 offset = 0;
    for (const QByteArray& part : std::as_const(m_memory)) {
        posixIo::writeAll(m_heldFd, part.constData(), part.size(), offset);
        offset += part.size();
    }
    m_memory.clear();
}

void Worker::copyHeld()
{
    qint64 offset = 0;
    for (const QByteArray& part : std::as_const(m_memory)) {
        posixIo::writeAll(m_fd, part.constData(), part.size(), offset);
        offset += part.size();
    }
    if (m_heldFd >= 0)
        copyFile(m_heldFd, m_fd, m_size);
}

// In the kernel where the two files allow it, by hand otherwise; each step's blocks in the held file given
// back at once, so that the held copy and the output are not both waiting to be written back.
void Worker::copyFile(int from, int to, qint64 length)
{
    loff_t offset = 0;
    while (offset < length && !stopping()) {
        loff_t in = offset, out = offset;
        const ssize_t n = ::copy_file_range(from, &in, to, &out,
                                            static_cast<size_t>(qMin(CopyFileStep, length - offset)), 0);
        if (n > 0) {
            ::fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, n);
            offset += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            throwErrno(errno);
        break;
    }
    if (offset >= length)
        return;
    const std::unique_ptr<char[]> buffer(new char[CopyStep]);
    while (offset < length && !stopping()) {
        const qint64 n = qMin(CopyStep, length - offset);
        posixIo::readAllAt(from, buffer.get(), n, offset);
        posixIo::writeAll(to, buffer.get(), n, offset);
        ::fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, n);
        offset += n;
    }
}

void Worker::writeOut(int fd, const QByteArray& data)
{
    for (qint64 done = 0; done < data.size() && !stopping();) {
        const qint64 n = qMin(WriteStep, data.size() - done);
        posixIo::writeAll(fd, data.constData() + done, n, m_size);
        done += n;
        setSize(m_size + n);
    }
}

void Worker::openOutput(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        throwErrno(errno);
    m_fd = fd;
}

// A close that fails may have lost written bytes (a network file system reports them there): a failure. The
// descriptor is gone either way.
void Worker::closeOutput()
{
    if (m_fd < 0)
        return;
    const int fd = std::exchange(m_fd, -1);
    const FileWriter::CloseFunction close = closeFunction.load();
    if ((close ? close(fd) : ::close(fd)) != 0 && errno != EINTR)
        throwErrno(errno);
}

void Worker::closeQuietly() noexcept
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

void Worker::dropHeld() noexcept
{
    m_memory.clear();
    if (m_heldFd >= 0)
        ::close(std::exchange(m_heldFd, -1));
    m_heldLinkable = false;
}

void Worker::applyResumeInfo() noexcept
{
    if (!m_hasResumeInfo || m_fd < 0)
        return;
    if (!m_url.isEmpty())
        ::fsetxattr(m_fd, OriginAttribute, m_url.constData(), static_cast<size_t>(m_url.size()), 0);
    if (!m_validator.isEmpty())
        ::fsetxattr(m_fd, ValidatorAttribute, m_validator.constData(),
                    static_cast<size_t>(m_validator.size()), 0);
    else
        ::fremovexattr(m_fd, ValidatorAttribute);
    if (m_totalSize >= 0) {
        const QByteArray size = QByteArray::number(m_totalSize);
        ::fsetxattr(m_fd, SizeAttribute, size.constData(), static_cast<size_t>(size.size()), 0);
    } else {
        ::fremovexattr(m_fd, SizeAttribute);
    }
}

namespace {
// The threads of writers that are gone, until each has ended and been deleted.
std::mutex finishingMutex;
std::vector<Thread*> finishing;
} // namespace

// Runs one worker and deletes it on the way out, so that its descriptors are closed on its own thread.
class Thread final : public QThread
{
public:
    explicit Thread(Worker* worker) : m_worker(worker) {}
    // Only once run() has returned (after finished(), or in waitForAll()); taking the lock run() left last
    // shows that order to ThreadSanitizer, to which Qt's own locks are invisible.
    ~Thread() override
    {
        {
            const std::lock_guard lock(m_endMutex);
            Q_ASSERT(m_ended);
        }
        const std::lock_guard lock(finishingMutex);
        finishing.erase(std::remove(finishing.begin(), finishing.end(), this), finishing.end());
    }

    Worker* worker() const { return m_worker; }

    void markFinishing()
    {
        const std::lock_guard lock(finishingMutex);
        finishing.push_back(this);
    }

    // Until the worker is gone; then until the thread has ended (at once, then).
    bool waitForEnd(QDeadlineTimer deadline)
    {
        {
            std::unique_lock lock(m_endMutex);
            const auto ended = [this] { return m_ended; };
            if (deadline.isForever())
                m_endChanged.wait(lock, ended);
            else if (!m_endChanged.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()), ended))
                return false;
        }
        return wait(deadline);
    }

protected:
    void run() override
    {
        m_worker->run();
        delete m_worker;
        const std::lock_guard lock(m_endMutex);
        m_ended = true;
        m_endChanged.notify_all();
    }

private:
    Worker* m_worker;
    std::mutex m_endMutex;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};

} // namespace fileWriting

using namespace fileWriting;

FileWriter::FileWriter(QObject* parent) : QObject(parent), m_shared(std::make_shared<Shared>())
{
    auto* worker = new Worker(m_shared);
    connect(worker, &Worker::drained, this, &FileWriter::drained, Qt::QueuedConnection);
    connect(worker, &Worker::failed, this, &FileWriter::failed, Qt::QueuedConnection);
    connect(worker, &Worker::completed, this, &FileWriter::completed, Qt::QueuedConnection);
    connect(worker, &Worker::closed, this, &FileWriter::closed, Qt::QueuedConnection);
    connect(worker, &Worker::arrived, this, &FileWriter::arrived, Qt::QueuedConnection);
    connect(worker, &Worker::receiveEnded, this, &FileWriter::receiveEnded, Qt::QueuedConnection);
    m_thread = new Thread(worker);
    worker->moveToThread(m_thread);
    // Only the writer's destruction ends the thread; the thread object goes on this thread's event loop, or
    // in waitForAll() once that has ended.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    m_thread->start();
}

FileWriter::~FileWriter()
{
    // Nothing it says can reach this object any more, and Qt has no connection of the worker's to undo when
    // this object goes (which would touch the worker while its thread deletes it).
    disconnect(m_thread->worker(), nullptr, this, nullptr);
    std::deque<Command> dropped;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping.store(true);
        dropped.swap(m_shared->commands);
        m_shared->commands.push_back(Command{Command::Stop, {}, {}, 0});
    }
    m_shared->wake.notify_one();
    wakeReceiver(*m_shared);
    m_thread->markFinishing();
}

void FileWriter::post(Command&& command)
{
    bool receiving = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->commands.push_back(std::move(command));
        receiving = m_shared->receiving;
    }
    m_shared->wake.notify_one();
    if (receiving)
        wakeReceiver(*m_shared);
}

void FileWriter::receive(int socket, qint64 limit, quint32 id)
{
    post(Command{Command::Receive, {}, {}, limit, OwnedDescriptor(socket), id});
}

void FileWriter::endReceive(quint32 id, qint64 counted)
{
    post(Command{Command::EndReceive, {}, {}, counted, {}, id});
}

bool FileWriter::canReceive() const
{
    return m_shared->wakeFd >= 0;
}

qint64 FileWriter::receivedBytes() const
{
    return m_shared->received.load();
}

void FileWriter::acknowledgeArrival()
{
    m_shared->arrivalPending.store(false);
}

void FileWriter::hold(const QByteArray& folder)
{
    post(Command{Command::Hold, folder, {}, 0});
}

void FileWriter::place(const QByteArray& partPath)
{
    post(Command{Command::Place, partPath, {}, 0});
}

void FileWriter::resume(const QByteArray& partPath, qint64 keep)
{
    post(Command{Command::Resume, partPath, {}, keep});
}

void FileWriter::append(const QByteArray& chunk)
{
    if (chunk.isEmpty())
        return;
    const qint64 queued = m_shared->queued.fetch_add(chunk.size()) + chunk.size();
    post(Command{Command::Append, chunk, {}, 0});
    if (queued > HighWater) {
        m_shared->overHighWater.store(true);
        // The worker may have got through everything before the mark was set, and then not told.
        if (m_shared->queued.load() <= LowWater && m_shared->overHighWater.exchange(false))
            QMetaObject::invokeMethod(this, &FileWriter::drained, Qt::QueuedConnection);
    }
}

void FileWriter::restart()
{
    post(Command{Command::Restart, {}, {}, 0});
}

void FileWriter::setResumeInfo(const QByteArray& url, const QByteArray& validator, qint64 totalSize)
{
    post(Command{Command::SetResumeInfo, url, validator, totalSize});
}

void FileWriter::complete(const QByteArray& finalPath, const QByteArray& originUrl)
{
    post(Command{Command::Complete, finalPath, originUrl, 0});
}

void FileWriter::abandon()
{
    post(Command{Command::Abandon, {}, {}, 0});
}

qint64 FileWriter::queuedBytes() const
{
    return m_shared->queued.load();
}

qint64 FileWriter::writtenBytes() const
{
    return m_shared->written.load();
}

void FileWriter::setMemoryLimit(qsizetype bytes)
{
    m_shared->memoryLimit.store(bytes);
}

bool FileWriter::placedByLink() const
{
    return m_shared->linked.load();
}

void FileWriter::setCloseFunction(CloseFunction close)
{
    closeFunction.store(close);
}

FileWriter::ResumeInfo FileWriter::readResumeInfo(const QByteArray& partPath)
{
    ResumeInfo info;
    struct stat file;
    if (::stat(partPath.constData(), &file) != 0)
        return info;
    info.size = file.st_size;
    info.url = attribute(partPath, OriginAttribute);
    info.validator = attribute(partPath, ValidatorAttribute);
    bool ok = false;
    const qint64 total = attribute(partPath, SizeAttribute).toLongLong(&ok);
    if (ok && total >= 0)
        info.totalSize = total;
    return info;
}

bool FileWriter::waitForAll(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    std::vector<Thread*> threads;
    {
        const std::lock_guard lock(finishingMutex);
        threads = finishing;
    }
    bool all = true;
    for (Thread* thread : threads) {
        if (!thread->waitForEnd(deadline)) {
            all = false;
            continue;
        }
        // Its deferred deletion may never come once the event loop has ended.
        if (thread->thread() == QThread::currentThread())
            delete thread;
    }
    return all;
}

#include "filewriter.moc"
