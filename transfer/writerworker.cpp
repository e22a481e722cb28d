#include "writerworker.h"

#include "failure.h"
#include "posixio.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using posixIo::throwErrno;

namespace fileWriting {

std::atomic<FileWriter::CloseFunction> closeFunction{nullptr};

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

namespace {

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

} // namespace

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

} // namespace fileWriting
