#pragma once

#include "writershared.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <poll.h>
#include <vector>

namespace fileWriting {

// Bytes written per system call: a writer told to stop leaves a big chunk after one step.
constexpr qint64 WriteStep = 1 << 20;
// Bytes copied per step where the kernel cannot copy between the two files itself, and per kernel call.
constexpr qint64 CopyStep = 256 << 10;
constexpr qint64 CopyFileStep = 32 << 20;
using Clock = std::chrono::steady_clock;
// How often a receiving writer tells of arrivals at most.
constexpr std::chrono::milliseconds ReportInterval{10};
// How much less the writers' threads weigh than the window's with the scheduler.
constexpr int WriterNiceness = 10;
// Bytes moved from the socket per step, and the pipe they pass through on their way into the file.
constexpr qint64 ReceiveStep = 1 << 20;
constexpr int PipeSize = 1 << 20;
// What is read past the announced size to tell that the body was longer.
constexpr qint64 OverrunProbe = 64 << 10;
// The least the hold's block grows by.
constexpr qint64 HeldGrain = 64 << 10;
// Bytes after which the kernel is told to start writing the output to the disk.
constexpr qint64 WriteBackStep = 8 << 20;

constexpr char OriginAttribute[] = "user.xdg.origin.url";
constexpr char ValidatorAttribute[] = "user.tarnwick.validator";
constexpr char SizeAttribute[] = "user.tarnwick.size";
constexpr char RangesAttribute[] = "user.tarnwick.ranges";

QByteArray folderOf(const QByteArray& path);
QString describe(int err);
QByteArray nameOf(const QByteArray& path);
// The folder of `path`, opened to make and rename files in it.
int openFolder(const QByteArray& path);

// The file work of one writer, on its thread: the commands one after the other, until Stop.
class Worker final : public QObject
{
    Q_OBJECT
public:
    explicit Worker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    ~Worker() override
    {
        closeSockets();
        closePipe();
        // A writer gone while writing leaves its file as far as it got, and says so.
        recordRanges();
        closeQuietly();
        dropHeld();
        if (m_folderFd >= 0)
            ::close(m_folderFd);
    }

    void run();

signals:
    void drained();
    void failed(int errorNumber, const QString& description);
    void completed();
    void mismatched();
    void closed();
    void arrived(quint32 id);
    void receiveEnded(quint32 id, int code, qint64 received);

private:
    enum class Mode { Holding, Writing, Closed };

    // One socket being received from.
    struct Receive
    {
        quint32 id = 0;
        int socket = -1;
        qint64 offset = FileWriter::AtEnd; // where its first byte goes; AtEnd: at the append position
        qint64 limit = 0;
        qint64 count = 0;
        bool canSplice = true;
        // Set by setReceiveLimit(): its end is not the body's.
        bool limitLowered = false;
        // Bytes received since the last arrival told, and when the next may be told.
        bool unreported = false;
        Clock::time_point nextReport;
        std::shared_ptr<ReceiveState> state;

        bool appending() const { return offset == FileWriter::AtEnd; }
        bool active() const { return socket >= 0; }
    };
    // What endReceive() needs of a receive that has ended.
    struct Ended
    {
        quint32 id;
        qint64 offset;
        qint64 count;
        std::shared_ptr<ReceiveState> state;
    };

    bool stopping() const { return m_shared->stopping.load(); }
    void execute(Command& command);
    void carryOut(Command& command);
    void fail(int number, const QString& description);
    void account(qint64 bytes);
    void setSize(qint64 size);
    void startWriteBack(int fd, qint64 from, qint64 to) noexcept;
    void openFolderOf(const QByteArray& path);

    void hold(const QByteArray& folder);
    void place(const QByteArray& path);
    void resume(const QByteArray& path, const ByteRanges& kept, qint64 keep);
    void append(const QByteArray& chunk);
    void writeAt(qint64 offset, const QByteArray& chunk);
    void restart();
    void complete(const QByteArray& finalPath, const QByteArray& originUrl);
    // The file read back and hashed against `digest`: true when it matches. Otherwise the file is emptied, or
    // with `remove` closed and removed (a failure).
    bool verify(const ExpectedDigest& digest, bool remove);
    void abandon();

    // The bytes [first, end) are in the output (or the hold) now.
    void wrote(qint64 first, qint64 end);
    void setRanges(ByteRanges ranges);
    void publishRanges();
    void recordRanges() noexcept;
    void forget(qint64 first, qint64 end);

    void startReceiving(Command& command);
    void receiveStep();
    void receiveSome(Receive& receive);
    qint64 spliceInto(Receive& receive, int target, qint64 position, qint64 want);
    template <typename Write> void onDisk(Write&& write);
    void beginDisk() noexcept;
    void endDisk() noexcept;
    void markGave(Receive& receive) noexcept;
    bool socketGave(Receive& receive, ssize_t n);
    void received(Receive& receive, qint64 bytes);
    void report(Receive& receive);
    void endReceiving(Receive& receive, int code);
    Receive* findReceive(quint32 id);
    void sweepReceives();
    void setReceiveLimit(quint32 id, qint64 limit);
    void endReceivingAt(quint32 id, qint64 counted);
    void cutBack(qint64 offset, qint64 count, qint64 counted);
    void truncateTo(qint64 size);
    void closeSocket(Receive& receive) noexcept;
    void closeSockets() noexcept;
    void closePipe() noexcept;
    bool receiving() const { return !m_receives.empty(); }

    void holdChunk(const QByteArray& chunk);
    bool reserveHeld(qint64 bytes);
    void dropMemory() noexcept;
    void spill();
    void copyHeld();
    void copyFile(int from, int to, qint64 length);
    // At `offset`, or at the append position (which then moves on) when it is AtEnd.
    void writeOut(int fd, const QByteArray& data, qint64 offset = FileWriter::AtEnd);
    void closeOutput();
    void closeQuietly() noexcept;
    void dropHeld() noexcept;
    void applyResumeInfo() noexcept;

    const std::shared_ptr<Shared> m_shared;
    Mode m_mode = Mode::Holding;
    bool m_failed = false;
    // Bytes in the file, or held.
    qint64 m_size = 0;

    int m_fd = -1;
    // Where the output is: its folder, open, and its name there.
    int m_folderFd = -1;
    QByteArray m_path;
    QByteArray m_name;
    // Bytes of the output the kernel has been told to write to the disk.
    qint64 m_writtenBack = 0;

    QByteArray m_folder;
    // Held bytes while they fit in memory, in one block.
    QByteArray m_memory;
    int m_heldFd = -1;
    bool m_heldLinkable = false;

    // The sockets being received from, and those that ended lately (for endReceive()).
    std::vector<Receive> m_receives;
    std::deque<Ended> m_ended;
    std::vector<pollfd> m_pollFds;
    int m_pipe[2] = {-1, -1};
    QByteArray m_receiveBuffer;

    // The bytes the output (or the hold) holds, the new ones not yet recorded in the output's attribute,
    // and whether recording failed (the part is then not continued: its validator is removed).
    ByteRanges m_ranges;
    qint64 m_unrecorded = 0;
    bool m_rangesUnrecordable = false;
    // Positional bytes written since the kernel was last told to write the output back.
    qint64 m_positionalUnflushed = 0;

    bool m_hasResumeInfo = false;
    QByteArray m_url;
    QByteArray m_validator;
    qint64 m_totalSize = -1;
};

} // namespace fileWriting
