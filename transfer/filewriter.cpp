#include "filewriter.h"

#include "failure.h"
#include "helddata.h"
#include "posixio.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

struct FileWriter::Held
{
    HeldData data;
};

FileWriter::FileWriter(QObject* parent) : QObject(parent), m_held(std::make_unique<Held>()) {}

FileWriter::~FileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileWriter::failWith(int number, const QString& description)
{
    if (m_failed)
        return;
    m_failed = true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    QMetaObject::invokeMethod(
        this, [this, number, description] { emit failed(number, description); }, Qt::QueuedConnection);
}

void FileWriter::hold(const QByteArray&) {}

void FileWriter::setMemoryLimit(qsizetype bytes)
{
    m_held->data.setMemoryLimit(bytes);
}

void FileWriter::place(const QByteArray& partPath)
{
    if (m_failed)
        return;
    m_part = partPath;
    try {
        m_fd = ::open(partPath.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0)
            posixIo::throwErrno(errno);
        m_held->data.writeTo(m_fd);
        m_held->data.clear();
    } catch (const Failure& f) {
        failWith(f.number(), f.description());
    }
}

void FileWriter::resume(const QByteArray& partPath, qint64 keep)
{
    if (m_failed)
        return;
    m_held->data.clear();
    m_part = partPath;
    m_fd = ::open(partPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0 || ::ftruncate(m_fd, keep) != 0 || ::lseek(m_fd, keep, SEEK_SET) < 0)
        failWith(errno, QString::fromLocal8Bit(std::strerror(errno)));
}

void FileWriter::append(const QByteArray& chunk)
{
    if (m_failed)
        return;
    try {
        if (m_fd < 0)
            m_held->data.append(chunk);
        else
            posixIo::writeAll(m_fd, chunk.constData(), chunk.size());
    } catch (const Failure& f) {
        failWith(f.number(), f.description());
    }
}

void FileWriter::restart()
{
    if (m_failed)
        return;
    m_held->data.clear();
    if (m_fd >= 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0))
        failWith(errno, QString::fromLocal8Bit(std::strerror(errno)));
}

void FileWriter::setResumeInfo(const QByteArray& url, const QByteArray& validator, qint64 totalSize)
{
    if (m_fd < 0)
        return;
    const QByteArray total = QByteArray::number(totalSize);
    ::fsetxattr(m_fd, "user.xdg.origin.url", url.constData(), url.size(), 0);
    ::fsetxattr(m_fd, "user.tarnwick.validator", validator.constData(), validator.size(), 0);
    ::fsetxattr(m_fd, "user.tarnwick.size", total.constData(), total.size(), 0);
}

void FileWriter::complete(const QByteArray& finalPath, const QByteArray& originUrl)
{
    if (m_failed)
        return;
    if (m_fd < 0)
        place(m_part);
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        failWith(errno, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (::rename(m_part.constData(), finalPath.constData()) != 0) {
        failWith(errno, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    ::removexattr(finalPath.constData(), "user.tarnwick.validator");
    ::removexattr(finalPath.constData(), "user.tarnwick.size");
    ::setxattr(finalPath.constData(), "user.xdg.origin.url", originUrl.constData(), originUrl.size(), 0);
    QMetaObject::invokeMethod(
        this, [this] { emit completed(); }, Qt::QueuedConnection);
}

void FileWriter::abandon()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_held->data.clear();
    QMetaObject::invokeMethod(
        this, [this] { emit closed(); }, Qt::QueuedConnection);
}

FileWriter::ResumeInfo FileWriter::readResumeInfo(const QByteArray& partPath)
{
    ResumeInfo info;
    struct stat st
    {
    };
    if (::stat(partPath.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return info;
    info.size = st.st_size;
    char buffer[4096];
    const auto read = [&](const char* name) {
        const ssize_t n = ::getxattr(partPath.constData(), name, buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    };
    info.url = read("user.xdg.origin.url");
    info.validator = read("user.tarnwick.validator");
    bool ok = false;
    const qint64 total = read("user.tarnwick.size").toLongLong(&ok);
    info.totalSize = ok ? total : -1;
    return info;
}

void FileWriter::waitForAll(int) {}
