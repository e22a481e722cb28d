#include "helddata.h"

#include "failure.h"
#include "posixio.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

using posixIo::throwErrno;
using posixIo::writeAll;

// A file nobody can open by name: O_TMPFILE where the file system has it, else a named file unlinked at once.
int openUnnamed(const QByteArray& folder)
{
    if (!QDir().mkpath(QFile::decodeName(folder)))
        throwErrno(errno ? errno : EACCES);
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throwErrno(errno);
    QByteArray pattern = folder + "/.tarnwick-held-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0)
        throwErrno(errno);
    ::unlink(pattern.constData());
    return named;
}

// Bytes copied per step where the kernel cannot copy between the two files itself.
constexpr qint64 CopyStep = 256 << 10;
// Bytes the kernel copies per call.
constexpr qint64 CopyFileStep = 32 << 20;

} // namespace

QByteArray HeldData::cacheFolder()
{
    const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
    if (xdg.startsWith('/'))
        return xdg;
    return QFile::encodeName(QDir::homePath()) + "/.cache";
}

void HeldData::append(const QByteArray& chunk)
{
    if (chunk.isEmpty())
        return;
    if (m_fd >= 0) {
        writeAll(m_fd, chunk.constData(), chunk.size(), m_size);
    } else if (m_memory.size() + chunk.size() <= m_memoryLimit) {
        // Growing the capacity in place first keeps the append from copying everything held into a new
        // block while the old one is still kept.
        if (m_memory.capacity() - m_memory.size() < chunk.size())
            m_memory.reserve(qMin(m_memoryLimit, qMax(2 * m_memory.size(), m_memory.size() + chunk.size())));
        m_memory += chunk;
    } else {
        spill(chunk);
    }
    m_size += chunk.size();
}

void HeldData::spill(const QByteArray& chunk)
{
    m_fd = openUnnamed(cacheFolder());
    try {
        writeAll(m_fd, m_memory.constData(), m_memory.size(), 0);
        writeAll(m_fd, chunk.constData(), chunk.size(), m_memory.size());
    } catch (const Failure&) {
        // What was held stays in memory; the next chunk tries again.
        ::close(m_fd);
        m_fd = -1;
        throw;
    }
    m_memory = QByteArray();
}

// Copied bytes are not needed again: their blocks go (where the file system cannot, they stay).
void HeldData::giveBack(qint64 offset, qint64 length) noexcept
{
    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

void HeldData::writeTo(int fd)
{
    if (m_fd < 0) {
        writeAll(fd, m_memory.constData(), m_memory.size());
        return;
    }
    loff_t from = 0;
    // In the kernel, without passing through this process, where the two files allow it; in steps, each
    // step's blocks given back at once, so that the held copy and the output are not both waiting to be
    // written back.
    while (from < m_size) {
        const loff_t stepStart = from;
        const ssize_t n = ::copy_file_range(m_fd, &from, fd, nullptr,
                                            static_cast<size_t>(qMin(CopyFileStep, m_size - from)), 0);
        if (n > 0) {
            giveBack(stepStart, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            throwErrno(errno);
        break; // not possible between these two files (or nothing more to read): copy by hand
    }
    if (from >= m_size)
        return;
    const std::unique_ptr<char[]> buffer(new char[CopyStep]);
    while (from < m_size) {
        const qint64 n = qMin(CopyStep, m_size - from);
        posixIo::readAllAt(m_fd, buffer.get(), n, from);
        writeAll(fd, buffer.get(), n);
        giveBack(from, n);
        from += n;
    }
}

QByteArray HeldData::readAll() const
{
    if (m_fd < 0)
        return m_memory;
    QByteArray all(m_size, Qt::Uninitialized);
    posixIo::readAllAt(m_fd, all.data(), m_size, 0);
    return all;
}

void HeldData::clear() noexcept
{
    m_memory = QByteArray();
    m_size = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
