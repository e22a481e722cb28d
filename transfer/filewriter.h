#pragma once

#include "byteranges.h"
#include "expecteddigest.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The writer's thread and what it shares with the caller's, out of sight.
namespace fileWriting {
struct Command;
struct ReceiveState;
struct Shared;
class Thread;
} // namespace fileWriting

// A download's output file, written on a thread of its own so that a slow disk never holds up the windows.
// Every command returns at once and is carried out on the writer's thread in the order given; chunks are
// handed over as they are (QByteArray shares its data), never copied. Failures carry errno as their number
// and strerror as their description, like the other file layers'; the first one is reported and every later
// command is ignored.
//
// The file's bytes may come in several ranges at once: writeAt() and positional receives put them at their
// place, and the writer keeps the set of bytes the output holds (heldRanges()). It records that set in the
// open output's extended attribute user.tarnwick.ranges (ByteRanges::toText()), never ahead of the bytes
// written and at most RecordStep new bytes behind them, so that a killed process loses little.
//
// Threads: the object lives on its owner's thread, where it is made, commanded and destroyed. append(),
// writeAt(), queuedBytes(), writtenBytes() and the receive getters may also be called from one other thread
// (a connection's own) while the owner keeps the writer: they only post under the shared lock and read
// atomics, and drained() is still delivered on the owner's thread. Commands from two threads are carried out
// in the order they were posted.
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
    // The same for a file that holds `kept` (what readResumeInfo() found recorded): their bytes stay as
    // they are, the bytes past the last of them are cut off, the gaps stay holes; appends go on after
    // kept.prefix(). A file that ends before the last kept byte is a failure (ENODATA). Nothing kept: a new
    // empty file.
    void resume(const QByteArray& partPath, const ByteRanges& kept);
    // append(), writeAt() and queuedBytes() may also be called from another thread (a TLS socket's) while the
    // writer lives; the order of commands between the two threads is the order in which they were given.
    // Writes at the end of what was appended (the append position).
    void append(const QByteArray& chunk);
    // Writes `chunk` at `offset` of the file; the append position stays where it is. While holding, the
    // hold first moves to its unnamed file (memory holds appended bytes only), and place() links or copies
    // that file as a whole, holes included. Counted in queuedBytes() as append() is.
    void writeAt(qint64 offset, const QByteArray& chunk);
    // Starts over: the file, or what is held, emptied, and its ranges with it; later appends go from byte 0.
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
    // With an expected digest the file is first read back and hashed: when it has another digest it is
    // neither synced nor renamed, and either emptied (as restart() does) and kept open for the bytes anew,
    // then mismatched(), or, with removeOnMismatch, closed and removed, a failure (DigestMismatch) that says
    // "The file does not match its sha-256" (or sha-512).
    void complete(const QByteArray& finalPath, const QByteArray& originUrl,
                  const std::optional<ExpectedDigest>& digest = std::nullopt, bool removeOnMismatch = false);
    // Closes the file and keeps it as it is (a failed download keeps its part file), or drops what is held;
    // then closed().
    void abandon();

    // Takes a connected, nonblocking TCP socket and moves up to `limit` bytes that arrive on it into the
    // file, or into what is held: at the append position as append() would (`offset` AtEnd), or from
    // `offset` on as writeAt() would. From the socket to the file by the kernel (splice(2)) where it can, so
    // that the bytes never pass through this process. Several receives run at once, each with its own `id`
    // (an id given again replaces its receive, as does a second appending one): arrived(id) while bytes
    // come (at most once until acknowledgeArrival(id)), receiveEnded(id) when the limit is reached, the peer
    // closes or the socket fails; the socket is closed then, or by endReceive(), or when the writer goes.
    // An appending receive takes what is already there past its limit too (an overlong body is told); a
    // positional one, or one whose limit was lowered, never reads past its limit.
    static constexpr qint64 AtEnd = -1;
    void receive(int socket, qint64 limit, quint32 id, qint64 offset = AtEnd);
    // Whether receive() can be used: the writer needs a descriptor of its own to be woken by while it waits.
    bool canReceive() const;
    // Lowers the limit of receive `id` (counted from its start). One already at or past it ends with
    // ReceivedAll and the new limit as its count: an appending one is cut back like endReceive() does, a
    // positional one's bytes past the limit are no longer counted nor recorded in the ranges (they were
    // written at their own positions before the new limit came; later steps stop at it, so that a receive
    // started after this call at the limit finds its bytes never overwritten).
    void setReceiveLimit(quint32 id, qint64 limit);
    // Closes the socket of receive `id`; the caller counted `counted` bytes of it. An appending receive's
    // file is cut back to those; a positional one keeps its bytes but records only the counted ones.
    void endReceive(quint32 id, qint64 counted);
    // Bytes receive `id` has put in the file (or held); without an id, the last receive started.
    qint64 receivedBytes(quint32 id) const;
    qint64 receivedBytes() const;
    void acknowledgeArrival(quint32 id);
    void acknowledgeArrival();
    // receiveEnded()'s code when it is not an errno.
    static constexpr int ReceivedAll = 0;
    static constexpr int PeerClosed = -1;

    // Bytes handed over by append() and not yet written.
    qint64 queuedBytes() const;
    // Bytes in the file (or held), as far as the writer's thread has got.
    qint64 writtenBytes() const;
    // While receiving: how long the writer has waited on receive `id`'s socket since it last gave bytes, in
    // milliseconds; time spent on the disk is not counted (0 while the writer is on the disk or the receive
    // has ended). Without an id, the last receive started.
    qint64 socketQuietFor(quint32 id) const;
    qint64 socketQuietFor() const;
    // The bytes the output (or the hold) holds, as far as the writer's thread has got.
    ByteRanges heldRanges() const;
    // New bytes after which the ranges are recorded again.
    static constexpr qint64 RecordStep = 4 << 20;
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
    // recorded. ranges is nothing when they were not recorded (a part written before ranges were: its
    // bytes are its first `size`); a record that cannot be trusted (not ByteRanges' text within totalSize,
    // or past the file's end) proves nothing, and its validator is dropped too, so that the part is not
    // continued at all.
    struct ResumeInfo
    {
        qint64 size = -1;
        QByteArray validator;
        qint64 totalSize = -1;
        std::optional<ByteRanges> ranges;
    };
    static ResumeInfo readResumeInfo(const QByteArray& partPath);
    // The name NAME of the regular file NAME.part in `folder` whose recorded origin (user.xdg.origin.url) is
    // one of `origins`, the most recently written when there are several; empty when there is none. One
    // listing of the folder; links are never followed.
    static QByteArray leftPartFor(const QByteArray& folder, const QList<QByteArray>& origins);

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
    // complete() found another digest than the one expected: the file is empty and open, as after restart().
    void mismatched();
    // After abandon().
    void closed();
    // Bytes arrived on the socket given to receive(): receivedBytes() has grown.
    void arrived(quint32 id);
    // The receive has ended: ReceivedAll (a few bytes past the limit may be in too), PeerClosed (a reset
    // too), or the socket's errno. `received` is the receive's final count.
    void receiveEnded(quint32 id, int code, qint64 received);

private:
    void post(fileWriting::Command&& command);
    void queue(fileWriting::Command&& command);
    std::shared_ptr<fileWriting::ReceiveState> receiveState(std::optional<quint32> id) const;
    qint64 quietFor(const fileWriting::ReceiveState* state) const;
    // Receives whose state is kept for the getters before ended ones are forgotten.
    static constexpr size_t MaxReceives = 64;

    std::shared_ptr<fileWriting::Shared> m_shared;
    fileWriting::Thread* m_thread;
    bool m_completing = false;
};
