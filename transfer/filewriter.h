#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// The writer's thread and what it shares with the caller's, out of sight.
namespace fileWriting {
struct Command;
struct Shared;
class Thread;
} // namespace fileWriting

// A download's output file, written on a thread of its own so that a slow disk never holds up the windows.
// Every command returns at once and is carried out on the writer's thread in the order given; chunks are
// handed over as they are (QByteArray shares its data), never copied. Failures carry errno as their number
// and strerror as their description, like the other file layers'; the first one is reported and every later
// command is ignored.
class FileWriter final : public QObject
{
    Q_OBJECT
public:
    explicit FileWriter(QObject* parent = nullptr);
    // Stops the writer's thread without waiting for it: the open file is closed as it is, held bytes and
    // commands not yet carried out are dropped (but for the ends of receives: the file keeps what the caller
    // counted), and the thread ends and goes by itself. Once complete() has been called, though, every
    // command given is still carried out, the file synced and renamed; and the commands given before an
    // abandon() still queued are carried out in full, so that the file keeps every byte appended: the thread
    // ends after that.
    ~FileWriter() override;
    Q_DISABLE_COPY_MOVE(FileWriter)

    // Until the output's name is known, bytes appended are held: in memory up to memoryLimit(), past that in
    // an unnamed file made in `folder` (where the save prompt opens, so that it is likely on the output's
    // file system), or in the cache folder when that fails.
    void hold(const QByteArray& folder);
    // Makes `partPath` a new file and puts everything held at its start: an unnamed file on the same file
    // system is linked into place, anything else copied into a new file. Either is made under a name of its
    // own in the folder and renamed over `partPath`: whatever was there (a link, a fifo, an empty folder) is
    // replaced, never opened or followed.
    void place(const QByteArray& partPath);
    // Opens an existing file, keeps its first `keep` bytes and writes after them (0: a new empty file, as
    // place() makes it). A file shorter than `keep`, or not a regular file, is a failure (ENODATA); a link
    // is not followed (ELOOP). Anything held is dropped.
    void resume(const QByteArray& partPath, qint64 keep);
    // append() and queuedBytes() may also be called from another thread (a TLS socket's) while the writer
    // lives; the order of commands between the two threads is the order in which they were given.
    void append(const QByteArray& chunk);
    // Starts over: the file, or what is held, emptied; later appends go from byte 0.
    void restart();
    // What continuing later needs, as extended attributes of the open file (or of the file place() or
    // resume() opens next): user.xdg.origin.url, user.tarnwick.validator and user.tarnwick.size (an empty
    // validator or a negative size removes the attribute). Best effort: a file system that refuses them is
    // no failure.
    void setResumeInfo(const QByteArray& url, const QByteArray& validator, qint64 totalSize);
    // Drops the resume attributes and sets user.xdg.origin.url (best effort), syncs the data to the disk,
    // closes the file (a failing sync or close is a failure), renames it to `finalPath` (replacing an
    // existing file in one step) and syncs the folder; then completed(). When the part's name no longer
    // names the file written (another file was put there meanwhile) nothing is renamed: ESTALE.
    void complete(const QByteArray& finalPath, const QByteArray& originUrl);
    // Closes the file and keeps it as it is (a failed download keeps its part file), or drops what is held;
    // then closed().
    void abandon();

    // Takes a connected, nonblocking TCP socket and moves up to `limit` bytes that arrive on it into the
    // file, or into what is held, as append() would: from the socket to the file by the kernel (splice(2))
    // where it can, so that the bytes never pass through this process. arrived() while they come (once until
    // acknowledgeArrival()), receiveEnded() when the limit is reached, the peer closes or the socket fails;
    // the socket is closed then, or by endReceive(), or when the writer goes. Signals carry `id`.
    void receive(int socket, qint64 limit, quint32 id);
    // Whether receive() can be used: the writer needs a descriptor of its own to be woken by while it waits.
    bool canReceive() const;
    // Closes the socket of receive `id`; the caller counted `counted` bytes of it, and the file keeps no
    // more than those.
    void endReceive(quint32 id, qint64 counted);
    // Bytes the current receive has put in the file (or held).
    qint64 receivedBytes() const;
    void acknowledgeArrival();
    // receiveEnded()'s code when it is not an errno.
    static constexpr int ReceivedAll = 0;
    static constexpr int PeerClosed = -1;

    // Bytes handed over by append() and not yet written.
    qint64 queuedBytes() const;
    // Bytes in the file (or held), as far as the writer's thread has got.
    qint64 writtenBytes() const;
    // While receiving: how long the writer has waited on the socket since it last gave bytes, in
    // milliseconds; time spent on the disk is not counted (0 while the writer is on the disk or not
    // receiving).
    qint64 socketQuietFor() const;
    // The caller stops reading above HighWater and starts again on drained(). Little enough that what waits
    // is still in the processor's cache when it is written, even with several downloads at once; a slow disk
    // holds back the sender through the kernel's buffers, not through this queue.
    static constexpr qint64 HighWater = 1 << 20;
    static constexpr qint64 LowWater = 256 << 10;

    static constexpr qsizetype DefaultMemoryLimit = 4 << 20;
    // For tests: how much is held in memory before the rest goes to an unnamed file.
    void setMemoryLimit(qsizetype bytes);
    // For tests: the bytes of memory the hold has allocated (never more than the limit).
    qsizetype heldAllocation() const;
    // For tests: called on the writer's thread before each write of received or appended bytes to a file
    // (before each step of a big chunk).
    using WriteHook = void (*)();
    static void setWriteHook(WriteHook hook);
    // For tests: whether the last place() linked the held file into place rather than copying it.
    bool placedByLink() const;
    // For tests: the close() every writer checks when it closes its output file (nullptr: the system's).
    using CloseFunction = int (*)(int);
    static void setCloseFunction(CloseFunction close);

    // What a part file left behind carries (small synchronous system calls; any thread). size is -1 when
    // the file is absent or not a regular file (a link is not followed), totalSize -1 when it was not
    // recorded.
    struct ResumeInfo
    {
        qint64 size = -1;
        QByteArray validator;
        qint64 totalSize = -1;
    };
    static ResumeInfo readResumeInfo(const QByteArray& partPath);

    // Called once from main() after the event loop has ended (and the writers are gone): waits, at most
    // `milliseconds` in all, for the threads of writers that are still finishing. True when all have ended.
    static bool waitForAll(int milliseconds);

signals:
    // queuedBytes() fell to LowWater after it had gone past HighWater.
    void drained();
    // The first failure; nothing is signalled after it.
    void failed(int errorNumber, const QString& description);
    // Closed without error and renamed into place.
    void completed();
    // After abandon().
    void closed();
    // Bytes arrived on the socket given to receive(): receivedBytes() has grown.
    void arrived(quint32 id);
    // The receive has ended: ReceivedAll (a few bytes past the limit may be in too), PeerClosed (a reset
    // too), or the socket's errno. `received` is the receive's final count.
    void receiveEnded(quint32 id, int code, qint64 received);

private:
    void post(fileWriting::Command&& command);

    std::shared_ptr<fileWriting::Shared> m_shared;
    fileWriting::Thread* m_thread;
    bool m_completing = false;
};
