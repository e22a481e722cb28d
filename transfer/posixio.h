#pragma once

#include <QtGlobal>

// What the output files and the held data share of POSIX: whole writes, and errno as a failure with the
// platform's own description.
namespace posixIo {
[[noreturn]] void throwErrno(int err);
// Writes every byte (retrying short and interrupted writes); at `offset` when it is not negative, else at the
// file's current position.
void writeAll(int fd, const char* data, qint64 length, qint64 offset = -1);
// Reads exactly `length` bytes at `offset` (retrying short and interrupted reads); an early end is EIO.
void readAllAt(int fd, char* data, qint64 length, qint64 offset);
// Moves exactly `length` bytes out of the pipe `from` into the file `to` at `offset` (splice(2), retrying
// short and interrupted calls); an early end is EIO.
void spliceAllAt(int from, int to, qint64 length, qint64 offset);
} // namespace posixIo
