#include "posixio.h"

#include "failure.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace posixIo {

void throwErrno(int err)
{
    throw Failure(err, QString::fromLocal8Bit(std::strerror(err)));
}

void writeAll(int fd, const char* data, qint64 length, qint64 offset)
{
    while (length > 0) {
        const auto size = static_cast<size_t>(length);
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (n == 0)
            throwErrno(EIO);
        data += n;
        length -= n;
        if (offset >= 0)
            offset += n;
    }
}

void readAllAt(int fd, char* data, qint64 length, qint64 offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, static_cast<size_t>(length), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (n == 0)
            throwErrno(EIO);
        data += n;
        length -= n;
        offset += n;
    }
}

} // namespace posixIo
