#pragma once

// What a FileWriter and its worker's thread share: the commands and the state both sides read.

#include "filewriter.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace fileWriting {

// A descriptor handed to the writer: closed with the command that carries it unless the writer takes it.
class OwnedDescriptor
{
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd) : m_fd(fd) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~OwnedDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int take() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

struct Command
{
    enum Kind {
        Hold,
        Place,
        Resume,
        Append,
        Restart,
        SetResumeInfo,
        Complete,
        Abandon,
        Receive,
        EndReceive,
        Stop
    };
    Kind kind = Stop;
    QByteArray first;  // the folder, the path, the chunk or the URL
    QByteArray second; // the validator or the origin URL
    qint64 number = 0; // the bytes to keep, the announced size or the bytes to receive
    OwnedDescriptor socket = {};
    quint32 id = 0;
};

// What the caller's thread and the writer's share; it lives as long as either of them.
struct Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Command> commands; // guarded by mutex
    // Set when the writer goes: whatever the thread is doing, it stops at the next step.
    std::atomic<bool> stopping{false};
    std::atomic<qint64> queued{0};
    std::atomic<qint64> written{0};
    std::atomic<bool> overHighWater{false};
    std::atomic<qsizetype> memoryLimit{FileWriter::DefaultMemoryLimit};
    std::atomic<bool> linked{false};
    // While the writer receives it waits on its socket, not on `wake`: a command also wakes it through this.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool receiving = false; // guarded by mutex
    std::atomic<qint64> received{0};
    std::atomic<bool> arrivalPending{false};
    // When the receiving writer began to wait on its socket (steadyMilliseconds()); -1 while it is on the
    // disk or not receiving.
    std::atomic<qint64> socketWaitSince{-1};
    std::atomic<qsizetype> heldAllocation{0};

    Shared() = default;
    Q_DISABLE_COPY_MOVE(Shared)
    ~Shared()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

// The close() every writer uses for its output file (nullptr: the system's).
extern std::atomic<FileWriter::CloseFunction> closeFunction;
extern std::atomic<FileWriter::WriteHook> writeHook;

inline qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A writer that waits on its socket sees a command only through this.
inline void wakeReceiver(Shared& shared)
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(shared.wakeFd, &one, sizeof one);
}

} // namespace fileWriting
