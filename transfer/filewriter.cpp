#include "filewriter.h"

#include "writershared.h"
#include "writerthread.h"
#include "writerworker.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace fileWriting;

namespace {

// Of the file itself, never of what a link names.
QByteArray attribute(const QByteArray& path, const char* name)
{
    // The value may grow between asking for its size and reading it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::lgetxattr(path.constData(), name, nullptr, 0);
        if (size < 0)
            return {};
        QByteArray value(size, Qt::Uninitialized);
        const ssize_t got = ::lgetxattr(path.constData(), name, value.data(), static_cast<size_t>(size));
        if (got >= 0) {
            value.truncate(got);
            return value;
        }
        if (errno != ERANGE)
            return {};
    }
    return {};
}

} // namespace

FileWriter::FileWriter(QObject* parent) : QObject(parent), m_shared(std::make_shared<Shared>())
{
    auto* worker = new Worker(m_shared);
    connect(worker, &Worker::drained, this, &FileWriter::drained, Qt::QueuedConnection);
    connect(worker, &Worker::failed, this, &FileWriter::failed, Qt::QueuedConnection);
    connect(worker, &Worker::completed, this, &FileWriter::completed, Qt::QueuedConnection);
    connect(worker, &Worker::closed, this, &FileWriter::closed, Qt::QueuedConnection);
    // The file goes on being written: a writer that goes now no longer owes it a rename.
    connect(
        worker, &Worker::mismatched, this,
        [this] {
            m_completing = false;
            emit mismatched();
        },
        Qt::QueuedConnection);
    connect(worker, &Worker::arrived, this, &FileWriter::arrived, Qt::QueuedConnection);
    connect(worker, &Worker::receiveEnded, this, &FileWriter::receiveEnded, Qt::QueuedConnection);
    m_thread = new Thread(worker);
    worker->moveToThread(m_thread);
    // Only the writer's destruction ends the thread; the thread object goes on this thread's event loop, or
    // in waitForAll() once that has ended.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    m_thread->start();
}

FileWriter::~FileWriter()
{
    // Nothing it says can reach this object any more, and Qt has no connection of the worker's to undo when
    // this object goes (which would touch the worker while its thread deletes it).
    disconnect(m_thread->worker(), nullptr, this, nullptr);
    std::deque<Command> dropped;
    {
        const std::lock_guard lock(m_shared->mutex);
        // A file with every byte in is still closed, synced and renamed: the thread finishes it on its own.
        if (!m_completing) {
            std::deque<Command>& commands = m_shared->commands;
            // An abandoned file keeps every byte it was given: what is queued ahead of the last abandon is
            // still carried out, in full. Anything else stops at the next step.
            const auto abandon = std::find_if(commands.rbegin(), commands.rend(), [](const Command& command) {
                return command.kind == Command::Abandon;
            });
            auto kept = abandon.base();
            // A file not yet made or opened is not made after its download has gone: a later download of the
            // same path (the same window's next call) would find it replaced under its feet.
            if (std::any_of(commands.begin(), kept, [](const Command& command) {
                    return command.kind == Command::Place || command.kind == Command::Resume ||
                           command.kind == Command::Restart;
                }))
                kept = commands.begin();
            if (kept == commands.begin())
                m_shared->stopping.store(true);
            std::move(kept, commands.end(), std::back_inserter(dropped));
            commands.erase(kept, commands.end());
            // What the caller counted is all the file keeps, as when it is still there.
            for (Command& command : dropped)
                if (command.kind == Command::EndReceive)
                    commands.push_back(std::move(command));
        }
        m_shared->commands.push_back(Command{Command::Stop, {}, {}, 0});
    }
    m_shared->wake.notify_one();
    wakeReceiver(*m_shared);
    m_thread->markFinishing();
}

void FileWriter::post(Command&& command)
{
    bool receiving = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->commands.push_back(std::move(command));
        receiving = m_shared->receiving;
    }
    m_shared->wake.notify_one();
    if (receiving)
        wakeReceiver(*m_shared);
}

void FileWriter::receive(int socket, qint64 limit, quint32 id, qint64 offset)
{
    auto state = std::make_shared<ReceiveState>();
    state->waitBase.store(steadyNanoseconds() - m_shared->diskTime.load());
    Command command{Command::Receive, {}, {}, limit, OwnedDescriptor(socket), id, offset, {}, state};
    {
        const std::lock_guard lock(m_shared->mutex);
        std::map<quint32, std::shared_ptr<ReceiveState>>& receives = m_shared->receives;
        // The ended ones the caller never ended itself go once there are many.
        if (receives.size() >= MaxReceives)
            std::erase_if(receives, [](const auto& entry) { return entry.second->ended.load(); });
        receives[id] = std::move(state);
        m_shared->lastReceiveId = id;
        m_shared->commands.push_back(std::move(command));
    }
    m_shared->wake.notify_one();
    wakeReceiver(*m_shared);
}

void FileWriter::setReceiveLimit(quint32 id, qint64 limit)
{
    post(Command{Command::SetReceiveLimit, {}, {}, limit, {}, id});
}

void FileWriter::endReceive(quint32 id, qint64 counted)
{
    post(Command{Command::EndReceive, {}, {}, counted, {}, id});
}

bool FileWriter::canReceive() const
{
    return m_shared->wakeFd >= 0;
}

std::shared_ptr<ReceiveState> FileWriter::receiveState(std::optional<quint32> id) const
{
    const std::lock_guard lock(m_shared->mutex);
    const auto it = m_shared->receives.find(id.value_or(m_shared->lastReceiveId));
    return it == m_shared->receives.end() ? nullptr : it->second;
}

qint64 FileWriter::receivedBytes(quint32 id) const
{
    const std::shared_ptr<ReceiveState> state = receiveState(id);
    return state ? state->received.load() : 0;
}

qint64 FileWriter::receivedBytes() const
{
    const std::shared_ptr<ReceiveState> state = receiveState(std::nullopt);
    return state ? state->received.load() : 0;
}

void FileWriter::acknowledgeArrival(quint32 id)
{
    if (const std::shared_ptr<ReceiveState> state = receiveState(id))
        state->arrivalPending.store(false);
}

void FileWriter::acknowledgeArrival()
{
    if (const std::shared_ptr<ReceiveState> state = receiveState(std::nullopt))
        state->arrivalPending.store(false);
}

void FileWriter::hold(const QByteArray& folder)
{
    post(Command{Command::Hold, folder, {}, 0});
}

void FileWriter::place(const QByteArray& partPath)
{
    post(Command{Command::Place, partPath, {}, 0});
}

void FileWriter::resume(const QByteArray& partPath, qint64 keep)
{
    // A negative keep is refused on the writer's thread, as a failure.
    Command command{Command::Resume, partPath, {}, keep};
    if (keep > 0)
        command.ranges.add(0, keep);
    post(std::move(command));
}

void FileWriter::resume(const QByteArray& partPath, const ByteRanges& kept)
{
    post(Command{Command::Resume, partPath, {}, 0, {}, 0, AtEnd, kept});
}

void FileWriter::append(const QByteArray& chunk)
{
    if (!chunk.isEmpty())
        queue(Command{Command::Append, chunk, {}, 0});
}

void FileWriter::writeAt(qint64 offset, const QByteArray& chunk)
{
    if (!chunk.isEmpty())
        queue(Command{Command::WriteAt, chunk, {}, 0, {}, 0, offset});
}

// May run on a thread other than the owner's: it touches only what is shared, and drained() is queued.
void FileWriter::queue(Command&& command)
{
    const qint64 size = command.first.size();
    const qint64 queued = m_shared->queued.fetch_add(size) + size;
    post(std::move(command));
    if (queued > HighWater) {
        m_shared->overHighWater.store(true);
        // The worker may have got through everything before the mark was set, and then not told.
        if (m_shared->queued.load() <= LowWater && m_shared->overHighWater.exchange(false))
            QMetaObject::invokeMethod(this, &FileWriter::drained, Qt::QueuedConnection);
    }
}

void FileWriter::restart()
{
    post(Command{Command::Restart, {}, {}, 0});
}

void FileWriter::setResumeInfo(const QByteArray& url, const QByteArray& validator, qint64 totalSize)
{
    post(Command{Command::SetResumeInfo, url, validator, totalSize});
}

void FileWriter::complete(const QByteArray& finalPath, const QByteArray& originUrl,
                          const std::optional<ExpectedDigest>& digest, bool removeOnMismatch)
{
    m_completing = true;
    Command command{Command::Complete, finalPath, originUrl, 0};
    command.digest = digest;
    command.removeOnMismatch = removeOnMismatch;
    post(std::move(command));
}

void FileWriter::abandon()
{
    post(Command{Command::Abandon, {}, {}, 0});
}

qint64 FileWriter::queuedBytes() const
{
    return m_shared->queued.load();
}

qint64 FileWriter::writtenBytes() const
{
    return m_shared->written.load();
}

void FileWriter::setMemoryLimit(qsizetype bytes)
{
    m_shared->memoryLimit.store(bytes);
}

bool FileWriter::placedByLink() const
{
    return m_shared->linked.load();
}

qint64 FileWriter::socketQuietFor(quint32 id) const
{
    return quietFor(receiveState(id).get());
}

qint64 FileWriter::socketQuietFor() const
{
    return quietFor(receiveState(std::nullopt).get());
}

qint64 FileWriter::quietFor(const ReceiveState* state) const
{
    if (!state || m_shared->diskSince.load() >= 0)
        return 0;
    const qint64 base = state->waitBase.load();
    if (base == ReceiveState::NotWaiting)
        return 0;
    const qint64 quiet = steadyNanoseconds() - m_shared->diskTime.load() - base;
    return qMax<qint64>(0, quiet / 1000000);
}

ByteRanges FileWriter::heldRanges() const
{
    const std::lock_guard lock(m_shared->rangesMutex);
    return m_shared->ranges;
}

qsizetype FileWriter::heldAllocation() const
{
    return m_shared->heldAllocation.load();
}

void FileWriter::setWriteHook(WriteHook hook)
{
    writeHook.store(hook);
}

void FileWriter::setCloseFunction(CloseFunction close)
{
    closeFunction.store(close);
}

FileWriter::ResumeInfo FileWriter::readResumeInfo(const QByteArray& partPath)
{
    ResumeInfo info;
    struct stat file;
    // A link or anything but a regular file is no part to continue: place() replaces it.
    if (::lstat(partPath.constData(), &file) != 0 || !S_ISREG(file.st_mode))
        return info;
    info.size = file.st_size;
    info.validator = attribute(partPath, ValidatorAttribute);
    bool ok = false;
    const qint64 total = attribute(partPath, SizeAttribute).toLongLong(&ok);
    if (ok && total >= 0)
        info.totalSize = total;
    errno = 0;
    const QByteArray ranges = attribute(partPath, RangesAttribute);
    if (ranges.isEmpty() && errno != 0)
        return info;
    info.ranges = ByteRanges::fromText(ranges, info.totalSize);
    // Bytes recorded past the file's end were never written: nothing of the record, nor of the part, holds.
    if (info.ranges && !info.ranges->isEmpty() && info.ranges->ranges().back().end > info.size)
        info.ranges.reset();
    if (!info.ranges)
        info.validator.clear();
    return info;
}

QByteArray FileWriter::leftPartFor(const QByteArray& folder, const QList<QByteArray>& origins)
{
    DIR* listing = ::opendir(folder.constData());
    if (!listing)
        return {};
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + '/';
    QByteArray found;
    timespec newest{};
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (!name.endsWith(".part") || name.size() == 5)
            continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat file;
        if (::fstatat(::dirfd(listing), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode))
            continue;
        const QByteArray origin = attribute(prefix + name, OriginAttribute);
        if (origin.isEmpty() || !origins.contains(origin))
            continue;
        const timespec written = file.st_mtim;
        if (found.isEmpty() || written.tv_sec > newest.tv_sec ||
            (written.tv_sec == newest.tv_sec && written.tv_nsec > newest.tv_nsec)) {
            found = name.chopped(5);
            newest = written;
        }
    }
    ::closedir(listing);
    return found;
}

bool FileWriter::waitForAll(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    const std::vector<Thread*> threads = Thread::finishingThreads();
    bool all = true;
    for (Thread* thread : threads) {
        if (!thread->waitForEnd(deadline)) {
            all = false;
            continue;
        }
        // Its deferred deletion may never come once the event loop has ended.
        if (thread->thread() == QThread::currentThread())
            delete thread;
    }
    return all;
}
