#include "writerworker.h"

#include "failure.h"
#include "posixio.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using posixIo::throwErrno;

namespace fileWriting {

std::atomic<FileWriter::CloseFunction> closeFunction{nullptr};
std::atomic<FileWriter::WriteHook> writeHook{nullptr};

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

QByteArray nameOf(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

int openFolder(const QByteArray& path)
{
    const int fd = ::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno);
    return fd;
}

namespace {

QByteArray temporaryName(const QByteArray& name)
{
    return '.' + name + ".tarnwick-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

// Puts the file called `from` in `folder` at `name` in one step, whatever is there: a link or a special file
// is replaced, never followed; an empty folder in the way is removed first.
bool renameOver(int folder, const QByteArray& from, const QByteArray& name)
{
    if (::renameat(folder, from.constData(), folder, name.constData()) == 0)
        return true;
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
        return false;
    if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0)
        return false;
    return ::renameat(folder, from.constData(), folder, name.constData()) == 0;
}

bool sameFileSystem(int fd, int folder)
{
    struct stat file, dir;
    return ::fstat(fd, &file) == 0 && ::fstat(folder, &dir) == 0 && file.st_dev == dir.st_dev;
}

// Gives an unnamed file the name `name` in `folder`, replacing whatever is there in one step (through a name
// of its own beside it, then a rename). False when it cannot: the caller copies instead, and a copy's failure
// says what is wrong with the path.
bool linkInto(int fd, int folder, const QByteArray& name)
{
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary = temporaryName(name);
        if (::linkat(AT_FDCWD, proc.constData(), folder, temporary.constData(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (renameOver(folder, temporary, name))
            return true;
        ::unlinkat(folder, temporary.constData(), 0);
        return false;
    }
    return false;
}

// A new empty regular file at `name` in `folder`, made under a name of its own and renamed into place: what
// was at `name` (a link to someone's file, a fifo, a folder) is replaced and never opened.
int createFresh(int folder, const QByteArray& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary = temporaryName(name);
        const int fd =
            ::openat(folder, temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throwErrno(errno);
        }
        if (renameOver(folder, temporary, name))
            return fd;
        const int err = errno;
        ::unlinkat(folder, temporary.constData(), 0);
        ::close(fd);
        throwErrno(err);
    }
    throwErrno(EEXIST);
}

// A failure to sync the folder leaves the rename not yet durable: the caller says so.
bool syncFolder(int folder)
{
    return ::fsync(folder) == 0 || errno == EINVAL || errno == EROFS;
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
        sweepReceives();
        {
            std::unique_lock lock(m_shared->mutex);
            if (!receiving())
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
        // Time on a command (a copy, a rename) is not time waiting on the sockets.
        const bool timed = receiving();
        if (timed)
            beginDisk();
        execute(command);
        if (timed)
            endDisk();
    }
}

void Worker::execute(Command& command)
{
    if (!m_failed && (!stopping() || command.kind == Command::EndReceive)) {
        try {
            carryOut(command);
        } catch (const Failure& failure) {
            fail(failure.number(), failure.description());
        } catch (const std::bad_alloc&) {
            fail(ENOMEM, describe(ENOMEM));
        }
    }
    if (command.kind == Command::Append || command.kind == Command::WriteAt)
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
        resume(command.first, command.ranges, command.number);
        break;
    case Command::Append:
        append(command.first);
        break;
    case Command::WriteAt:
        writeAt(command.offset, command.first);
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
        if (!command.digest || verify(*command.digest, command.removeOnMismatch))
            complete(command.first, command.second);
        break;
    case Command::Abandon:
        abandon();
        break;
    case Command::Receive:
        startReceiving(command);
        break;
    case Command::SetReceiveLimit:
        setReceiveLimit(command.id, command.number);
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
    closeSockets();
    closePipe();
    recordRanges();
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
    if (size < m_writtenBack)
        m_writtenBack = size;
    else if (m_mode == Mode::Writing && size - m_writtenBack >= WriteBackStep)
        startWriteBack(m_fd, m_writtenBack, size);
}

// The kernel starts writing the range to the disk now, without waiting: the final sync has little left.
void Worker::startWriteBack(int fd, qint64 from, qint64 to) noexcept
{
    ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
    if (fd == m_fd)
        m_writtenBack = to;
}

void Worker::hold(const QByteArray& folder)
{
    closeOutput();
    dropHeld();
    m_folder = folder;
    m_mode = Mode::Holding;
    setSize(0);
    setRanges({});
}

void Worker::place(const QByteArray& path)
{
    closeOutput();
    if (m_mode != Mode::Holding) {
        setSize(0);
        setRanges({});
    }
    openFolderOf(path);
    m_shared->linked.store(false);
    if (m_heldFd >= 0 && m_heldLinkable && sameFileSystem(m_heldFd, m_folderFd) &&
        linkInto(m_heldFd, m_folderFd, m_name)) {
        std::swap(m_fd, m_heldFd);
        m_shared->linked.store(true);
    } else {
        m_fd = createFresh(m_folderFd, m_name);
        copyHeld();
    }
    dropHeld();
    m_writtenBack = 0;
    m_mode = Mode::Writing;
    m_rangesUnrecordable = false;
    applyResumeInfo();
    recordRanges();
}

void Worker::resume(const QByteArray& path, const ByteRanges& kept, qint64 keep)
{
    closeOutput();
    dropHeld();
    m_shared->linked.store(false);
    setSize(0);
    setRanges({});
    if (keep < 0 || (!kept.isEmpty() && kept.ranges().front().first < 0))
        throwErrno(EINVAL);
    openFolderOf(path);
    m_writtenBack = 0;
    m_rangesUnrecordable = false;
    if (kept.isEmpty()) {
        m_fd = createFresh(m_folderFd, m_name);
        m_mode = Mode::Writing;
        applyResumeInfo();
        recordRanges();
        return;
    }
    // Never through a link; a fifo must not hold the open up, and is refused below like anything that is not
    // a regular file.
    const int fd =
        ::openat(m_folderFd, m_name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throwErrno(errno);
    m_fd = fd;
    struct stat file;
    if (::fstat(m_fd, &file) != 0)
        throwErrno(errno);
    if (!S_ISREG(file.st_mode))
        throwErrno(ENODATA);
    // Bytes missing where they are said to be would be zeros in the finished file.
    const qint64 end = kept.ranges().back().end;
    if (file.st_size < end)
        throwErrno(ENODATA);
    m_mode = Mode::Writing;
    setRanges(kept);
    // The record never names bytes the file no longer has: it is cut down before the file is.
    recordRanges();
    if (file.st_size > end && ::ftruncate(m_fd, end) != 0)
        throwErrno(errno);
    setSize(kept.prefix());
    applyResumeInfo();
}

void Worker::openFolderOf(const QByteArray& path)
{
    const int folder = openFolder(path);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
    m_folderFd = folder;
    m_path = path;
    m_name = nameOf(path);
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

void Worker::writeAt(qint64 offset, const QByteArray& chunk)
{
    if (offset < 0)
        throwErrno(EINVAL);
    switch (m_mode) {
    case Mode::Holding:
        // Memory holds one run from byte 0; anything else goes where positions can be kept.
        if (m_heldFd < 0)
            spill();
        writeOut(m_heldFd, chunk, offset);
        break;
    case Mode::Writing:
        writeOut(m_fd, chunk, offset);
        break;
    case Mode::Closed:
        throwErrno(EBADF);
    }
}

void Worker::restart()
{
    if (m_mode == Mode::Closed)
        throwErrno(EBADF);
    setRanges({});
    recordRanges();
    switch (m_mode) {
    case Mode::Holding:
        dropHeld();
        break;
    case Mode::Writing:
        if (::ftruncate(m_fd, 0) != 0)
            throwErrno(errno);
        break;
    case Mode::Closed:
        break;
    }
    setSize(0);
}

// On the disk before it has its name, and the name on the disk before it is told: a power cut leaves either
// the .part or the whole file, never an empty or short one under the final name.
void Worker::complete(const QByteArray& finalPath, const QByteArray& originUrl)
{
    if (m_mode != Mode::Writing)
        throwErrno(EBADF);
    m_mode = Mode::Closed;
    // What continuing needs means nothing on a whole file.
    ::fremovexattr(m_fd, ValidatorAttribute);
    ::fremovexattr(m_fd, SizeAttribute);
    ::fremovexattr(m_fd, RangesAttribute);
    if (!originUrl.isEmpty())
        ::fsetxattr(m_fd, OriginAttribute, originUrl.constData(), static_cast<size_t>(originUrl.size()), 0);
    if (::fdatasync(m_fd) != 0)
        throwErrno(errno);
    struct stat written;
    if (::fstat(m_fd, &written) != 0)
        throwErrno(errno);
    closeOutput();
    // The rename goes by name, and something else (another download, the user) may have put another file
    // under the part's name meanwhile: that one is never published as this download.
    struct stat named;
    if (::fstatat(m_folderFd, m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(errno);
    if (named.st_dev != written.st_dev || named.st_ino != written.st_ino)
        throw Failure(ESTALE,
                      QStringLiteral("The part file was replaced by another file before it was renamed"));
    int folder = m_folderFd;
    if (folderOf(finalPath) != folderOf(m_path))
        folder = openFolder(finalPath);
    const QByteArray finalName = nameOf(finalPath);
    const bool renamed = ::renameat(m_folderFd, m_name.constData(), folder, finalName.constData()) == 0;
    const int err = errno;
    const bool synced = renamed && syncFolder(folder);
    const int syncErr = errno;
    if (folder != m_folderFd)
        ::close(folder);
    if (!renamed)
        throwErrno(err);
    if (!synced)
        throwErrno(syncErr);
    emit completed();
}

// Read back once every byte is in rather than hashed as the bytes come: they come in ranges, from several
// connections and from the kernel straight off the socket, and the file is likely still in the page cache.
bool Worker::verify(const ExpectedDigest& digest, bool remove)
{
    if (m_mode != Mode::Writing)
        throwErrno(EBADF);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const EVP_MD* algorithm =
        digest.algorithm == ExpectedDigest::Algorithm::Sha256 ? EVP_sha256() : EVP_sha512();
    if (!hash || EVP_DigestInit_ex(hash.get(), algorithm, nullptr) != 1)
        throwErrno(ENOMEM);
    // The whole file: ranges written at their places lie past the append position.
    struct stat file;
    if (::fstat(m_fd, &file) != 0)
        throwErrno(errno);
    const qint64 size = file.st_size;
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    QByteArray block(WriteStep, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += WriteStep) {
        const qint64 n = qMin(WriteStep, size - at);
        posixIo::readAllAt(m_fd, block.data(), n, at);
        EVP_DigestUpdate(hash.get(), block.constData(), static_cast<size_t>(n));
    }
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), result, &length) != 1)
        throwErrno(ENOMEM);
    if (QByteArrayView(reinterpret_cast<const char*>(result), length) == digest.bytes)
        return true;
    if (!remove) {
        restart();
        emit mismatched();
        return false;
    }
    // Known to be wrong, it is of no use to continue: it goes, unless another file has taken its name.
    struct stat written;
    const bool known = ::fstat(m_fd, &written) == 0;
    m_mode = Mode::Closed;
    closeQuietly();
    struct stat named;
    if (known && ::fstatat(m_folderFd, m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == written.st_dev && named.st_ino == written.st_ino)
        ::unlinkat(m_folderFd, m_name.constData(), 0);
    throw Failure(failures::DigestMismatch, QStringLiteral("The file does not match its ") + digest.name());
}

void Worker::abandon()
{
    const Mode was = m_mode;
    if (was == Mode::Writing)
        recordRanges();
    m_mode = Mode::Closed;
    if (was == Mode::Writing)
        closeOutput();
    dropHeld();
    emit closed();
}

// Cuts the appended bytes back to `size`. Bytes written at their own positions past the append position
// stay: then the file keeps its length and only the record forgets the bytes cut.
void Worker::truncateTo(qint64 size)
{
    size = qMax<qint64>(0, size);
    if (m_mode == Mode::Closed)
        return;
    const bool beyond = !m_ranges.isEmpty() && m_ranges.ranges().back().end > m_size;
    forget(size, beyond ? m_size : std::numeric_limits<qint64>::max());
    if (!beyond) {
        if (m_mode == Mode::Writing || m_heldFd >= 0) {
            if (::ftruncate(m_mode == Mode::Writing ? m_fd : m_heldFd, size) != 0)
                throwErrno(errno);
        } else {
            m_memory.truncate(qMin<qint64>(size, m_memory.size()));
        }
    }
    setSize(size);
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
            startWriteBack(to, offset, offset + n);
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
        if (offset % WriteBackStep == 0 || offset == length)
            startWriteBack(to, offset - qMin(WriteBackStep, offset), offset);
    }
}

void Worker::writeOut(int fd, const QByteArray& data, qint64 offset)
{
    const bool appending = offset == FileWriter::AtEnd;
    for (qint64 done = 0; done < data.size() && !stopping();) {
        if (const FileWriter::WriteHook hook = writeHook.load())
            hook();
        const qint64 n = qMin(WriteStep, data.size() - done);
        const qint64 at = appending ? m_size : offset + done;
        posixIo::writeAll(fd, data.constData() + done, n, at);
        done += n;
        if (appending)
            setSize(m_size + n);
        wrote(at, at + n);
    }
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
    if (!m_validator.isEmpty() && !m_rangesUnrecordable)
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

// Appended bytes are recorded as they come; positional ones too, and the kernel is told to write them back
// as appended ones are, a whole output at a time since they are spread over it.
void Worker::wrote(qint64 first, qint64 end)
{
    m_ranges.add(first, end);
    m_unrecorded += end - first;
    if (m_mode == Mode::Writing && end != m_size) {
        m_positionalUnflushed += end - first;
        if (m_positionalUnflushed >= WriteBackStep) {
            ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            m_positionalUnflushed = 0;
        }
    }
    if (m_unrecorded >= FileWriter::RecordStep)
        recordRanges();
    publishRanges();
}

void Worker::setRanges(ByteRanges ranges)
{
    m_ranges = std::move(ranges);
    m_unrecorded = 0;
    m_positionalUnflushed = 0;
    publishRanges();
}

void Worker::publishRanges()
{
    const std::lock_guard lock(m_shared->rangesMutex);
    m_shared->ranges = m_ranges;
}

// Bytes that stay in the file but are no longer counted as its own: the record drops them at once.
void Worker::forget(qint64 first, qint64 end)
{
    m_ranges.remove(first, end);
    publishRanges();
    recordRanges();
}

// Best effort, like the other attributes; but a record that cannot be kept up to date must not be left to
// claim less than the file holds with a validator that lets it be continued as if it were all: a part whose
// record fails is no longer proven (it starts over), unless the file system keeps no attributes at all.
void Worker::recordRanges() noexcept
{
    if (m_mode != Mode::Writing || m_fd < 0 || m_rangesUnrecordable)
        return;
    m_unrecorded = 0;
    try {
        const QByteArray text = m_ranges.toText();
        if (::fsetxattr(m_fd, RangesAttribute, text.constData(), static_cast<size_t>(text.size()), 0) == 0)
            return;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (errno == ENOTSUP)
        return;
    m_rangesUnrecordable = true;
    ::fremovexattr(m_fd, ValidatorAttribute);
    ::fremovexattr(m_fd, RangesAttribute);
}

} // namespace fileWriting
