/*
 * Keeps a table of POSIX descriptors indexed by file number, with -1 where no file is open.
 * Opening fills an entry, writing looks it up, and closing resets it so that the number can be
 * given out again. freeFile reserves nothing: it returns the same number until open succeeds on
 * it.
 */
#include "outputfiles.h"

#include "failure.h"
#include "helddata.h"
#include "posixio.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using posixIo::throwErrno;

std::array<int, OutputFiles::Slots + 1> OutputFiles::makeClosed()
{
    std::array<int, Slots + 1> fds{};
    // Zero is a valid descriptor, so zeroed entries would count as open and the destructor would
    // close descriptor 0.
    fds.fill(-1);
    return fds;
}

OutputFiles::~OutputFiles()
{
    for (qint16 no = 1; no <= Slots; ++no)
        close(no);
}

int& OutputFiles::slot(qint16 fileNo)
{
    if (fileNo < 1 || fileNo > Slots)
        throw Failure(failures::BadFileNumber, QStringLiteral("Bad file name or number"));
    return m_fds[static_cast<size_t>(fileNo)];
}

qint16 OutputFiles::freeFile() const
{
    for (qint16 no = 1; no <= Slots; ++no)
        if (m_fds[static_cast<size_t>(no)] < 0)
            return no;
    throw Failure(failures::TooManyFiles, QStringLiteral("Too many files"));
}

bool OutputFiles::isOpen(qint16 fileNo) const
{
    return fileNo >= 1 && fileNo <= Slots && m_fds[static_cast<size_t>(fileNo)] >= 0;
}

void OutputFiles::open(qint16 fileNo, const QByteArray& path)
{
    int& fd = slot(fileNo);
    if (fd >= 0)
        throw Failure(failures::FileAlreadyOpen, QStringLiteral("File already open"));
    const int opened = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened < 0)
        throwErrno(errno);
    // Stored only after success, so a failed open leaves the number free.
    fd = opened;
}

int OutputFiles::openFd(qint16 fileNo)
{
    const int fd = slot(fileNo);
    if (fd < 0)
        throw Failure(failures::BadFileNumber, QStringLiteral("Bad file name or number"));
    return fd;
}

void OutputFiles::write(qint16 fileNo, HeldData& held)
{
    held.writeTo(openFd(fileNo));
}

void OutputFiles::write(qint16 fileNo, const QByteArray& data)
{
    posixIo::writeAll(openFd(fileNo), data.constData(), data.size());
}

void OutputFiles::close(qint16 fileNo) noexcept
{
    if (!isOpen(fileNo))
        return;
    // Indexed directly, since isOpen has checked the range and slot can throw, which this noexcept
    // function must not.
    int& fd = m_fds[static_cast<size_t>(fileNo)];
    ::close(fd);
    // Without this, a second close could hit an unrelated file that had since received the same
    // descriptor.
    fd = -1;
}

void OutputFiles::remove(const QByteArray& path) noexcept
{
    if (!path.isEmpty())
        ::unlink(path.constData());
}
