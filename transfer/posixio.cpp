#include "posixio.h"

#include "failure.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace posixIo {

void throwErrno(int err)
{
    throw Failure(err, QString::fromLocal8Bit(std::strerror(err)));
}

namespace {

// Calls step(done, left) until `length` bytes are done, step returning what one system call did: an
// interrupted call is made again, an error or a call that does nothing throws.
template <typename Step> void whole(qint64 length, Step step)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = step(done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (n == 0)
            throwErrno(EIO);
        done += n;
    }
}

} // namespace

void writeAll(int fd, const char* data, qint64 length, qint64 offset)
{
    whole(length, [&](qint64 done, size_t left) {
        return offset < 0 ? ::write(fd, data + done, left) : ::pwrite(fd, data + done, left, offset + done);
    });
}

void readAllAt(int fd, char* data, qint64 length, qint64 offset)
{
    whole(length, [&](qint64 done, size_t left) { return ::pread(fd, data + done, left, offset + done); });
}

void spliceAllAt(int from, int to, qint64 length, qint64 offset)
{
    whole(length, [&](qint64 done, size_t left) {
        loff_t at = offset + done;
        return ::splice(from, nullptr, to, &at, left, SPLICE_F_MOVE);
    });
}

} // namespace posixIo
