#pragma once

// What a FileWriter and its worker's thread share: the commands and the state both sides read.

#include "byteranges.h"
#include "expecteddigest.h"
#include "filewriter.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// What the caller's thread reads of one receive while the writer's thread moves its bytes.
struct ReceiveState
{
    static constexpr qint64 NotWaiting = std::numeric_limits<qint64>::min();
    std::atomic<qint64> received{0};
    std::atomic<bool> arrivalPending{false};
    // The socket's silence: steadyNanoseconds() less the writer's disk time, as of its last bytes
    // (NotWaiting once the receive has ended).
    std::atomic<qint64> waitBase{NotWaiting};
    std::atomic<bool> ended{false};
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
        WriteAt,
        SetReceiveLimit,
        Stop
    };
    Kind kind = Stop;
    QByteArray first;  // the folder, the path, the chunk or the URL
    QByteArray second; // the validator or the origin URL
    qint64 number = 0; // the bytes to keep, the announced size, the bytes to receive or the new limit
    OwnedDescriptor socket = {};
    quint32 id = 0;
    qint64 offset = FileWriter::AtEnd; // where a chunk or a receive goes
    ByteRanges ranges = {};            // what a resumed file keeps
    std::shared_ptr<ReceiveState> receive = {};
    // The digest the completed file must have, and whether a file that has another is removed (else emptied).
    std::optional<ExpectedDigest> digest = {};
    bool removeOnMismatch = false;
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
    // The receives by id, ended ones too until endReceive() or until many have ended (guarded by mutex);
    // the one-argument forms of the getters read the last one started.
    std::map<quint32, std::shared_ptr<ReceiveState>> receives;
    quint32 lastReceiveId = 0;
    // The writer's time on the disk (or on a command) while receiving, in nanoseconds: what has passed, and
    // when the current stretch began (-1 when it is not on the disk). A socket's silence leaves it out.
    std::atomic<qint64> diskTime{0};
    std::atomic<qint64> diskSince{-1};
    std::atomic<qsizetype> heldAllocation{0};
    // For tests: the ranges the output holds, as the writer's thread last updated them.
    std::mutex rangesMutex;
    ByteRanges ranges; // guarded by rangesMutex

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

inline qint64 steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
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
