#pragma once

#include <QByteArray>
#include <QtGlobal>

// The bytes that arrive while the save prompt is open, in order of arrival. The first few MiB wait in
// memory; past that everything held goes to an unlinked temporary file (O_TMPFILE) in the user's cache
// folder, which the system removes with its last descriptor however the process ends. Failures carry errno
// as their number and strerror as their description, like the output files'.
class HeldData final
{
public:
    HeldData() = default;
    ~HeldData() { clear(); }
    Q_DISABLE_COPY_MOVE(HeldData)

    // Bytes kept in memory before the rest goes to disk.
    static constexpr qsizetype DefaultMemoryLimit = 4 << 20;

    void append(const QByteArray& chunk);
    // Writes everything held, in arrival order, at the current position of an open descriptor. What was
    // written from disk is given back on the way: clear() is all that may follow.
    void writeTo(int fd);
    // Everything held, read back into memory (small amounts only: a check, not a way out).
    QByteArray readAll() const;
    // Frees the memory and closes the temporary file, whose blocks go with it.
    void clear() noexcept;

    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    qsizetype inMemory() const { return m_memory.size(); }
    bool onDisk() const { return m_fd >= 0; }

    // For tests and the fuzzer: how much waits in memory before the rest goes to disk.
    void setMemoryLimit(qsizetype bytes) { m_memoryLimit = bytes; }

    // $XDG_CACHE_HOME when it names an absolute folder, ~/.cache otherwise.
    static QByteArray cacheFolder();

private:
    void spill(const QByteArray& chunk);
    void giveBack(qint64 offset, qint64 length) noexcept;

    QByteArray m_memory;
    qint64 m_size = 0;
    int m_fd = -1;
    qsizetype m_memoryLimit = DefaultMemoryLimit;
};
