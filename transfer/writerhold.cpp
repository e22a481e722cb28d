// The hold: bytes that arrive before the output's name is known, in memory and past a limit in an unnamed
// file.
#include "writerworker.h"

#include "posixio.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using posixIo::throwErrno;

namespace fileWriting {

namespace {

struct Unnamed
{
    int fd;
    bool linkable;
};

// Without O_EXCL, so that the file can be given a name later; 0666 like every output file, which it
// becomes when it is linked into place.
// Made in the folder through a descriptor of it, like the output files.
int openTmpFile(const QByteArray& folder)
{
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    const int err = errno;
    ::close(dir);
    errno = err;
    return fd;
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

} // namespace

// The held bytes are one block, grown by doubling up to the limit: what memory they take is what the limit
// counts, however small the pieces they arrive in.
void Worker::holdChunk(const QByteArray& chunk)
{
    if (m_heldFd < 0 && reserveHeld(m_size + chunk.size())) {
        m_memory.append(chunk.constData(), chunk.size());
        setSize(m_size + chunk.size());
        wrote(m_size - chunk.size(), m_size);
        return;
    }
    if (m_heldFd < 0)
        spill();
    writeOut(m_heldFd, chunk);
}

// Room for `bytes` in the block within the limit; false when they do not fit.
bool Worker::reserveHeld(qint64 bytes)
{
    const qint64 limit = m_shared->memoryLimit.load();
    if (bytes > limit)
        return false;
    if (bytes > m_memory.capacity()) {
        m_memory.reserve(static_cast<qsizetype>(
            qMin(limit, std::max({bytes, 2 * qint64(m_memory.capacity()), HeldGrain}))));
        m_shared->heldAllocation.store(m_memory.capacity());
    }
    return true;
}

void Worker::spill()
{
    const Unnamed file = openUnnamed(m_folder);
    m_heldFd = file.fd;
    m_heldLinkable = file.linkable;
    posixIo::writeAll(m_heldFd, m_memory.constData(), m_memory.size(), 0);
    dropMemory();
}

// The held file as a whole: bytes written at their positions may lie past the appended ones, with holes
// between them.
void Worker::copyHeld()
{
    posixIo::writeAll(m_fd, m_memory.constData(), m_memory.size(), 0);
    if (m_heldFd < 0)
        return;
    struct stat held;
    if (::fstat(m_heldFd, &held) != 0)
        throwErrno(errno);
    const qint64 length = qMax<qint64>(m_size, held.st_size);
    if (::ftruncate(m_fd, length) != 0)
        throwErrno(errno);
    copyFile(m_heldFd, m_fd, length);
}

void Worker::dropMemory() noexcept
{
    m_memory = QByteArray();
    m_shared->heldAllocation.store(0);
}

void Worker::dropHeld() noexcept
{
    dropMemory();
    if (m_heldFd >= 0)
        ::close(std::exchange(m_heldFd, -1));
    m_heldLinkable = false;
}

} // namespace fileWriting
