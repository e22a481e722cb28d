#include "filewriter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

// The output file on its own thread: the bytes in order however they are held and placed, continuing and
// starting over, the final rename, the failures a disk gives, and a writer that goes while its thread is
// busy. The file systems are small tmpfs mounts of the test's own (it runs as root in a mount namespace of
// its own).
class tst_FileWriter final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void chunksInOrder();
    void placeHeld_data();
    void placeHeld();
    void resume_data();
    void resume();
    void restart_data();
    void restart();
    void completeReplacesFinal();
    void resumeInfo_data();
    void resumeInfo();
    void failures_data();
    void failures();
    void drainedAfterHighWater();
    void destroyedWhileBlocked();
    void destroyedWhileBusy_data();
    void destroyedWhileBusy();
    void receive_data();
    void receive();
    void receiveRefusedClosesSocket();
    void plantedPart_data();
    void plantedPart();
    void heldMemory_data();
    void heldMemory();
    void completesWhenGone_data();
    void completesWhenGone();
    void goneKeepsWhatWasCounted_data();
    void goneKeepsWhatWasCounted();
    void diskTimeIsNotSilence();
    void positionalWrites_data();
    void positionalWrites();
    void concurrentReceives_data();
    void concurrentReceives();
    void receiveLimitLowered_data();
    void receiveLimitLowered();
    void rangesNeverAhead();
    void resumeWithRanges_data();
    void resumeWithRanges();
    void recordedRanges_data();
    void recordedRanges();
    void fedFromAnotherThread();
    void quietPerReceive();

private:
    // A new empty folder on one of the file systems: "a" and "b" (tmpfs), "disk" (the temporary folder's),
    // "full" (64 KiB), "ro" (read-only), "ramfs" (no user attributes).
    QByteArray fresh(const QByteArray& fileSystem);

    QTemporaryDir m_root;
    QList<QByteArray> m_mounts;
    int m_folders = 0;
};

namespace {

// Long enough never to be reached on a loaded machine: it only stops a test that would hang.
constexpr int Patience = 120000;
constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;
constexpr qsizetype DefaultLimit = FileWriter::DefaultMemoryLimit;

#define WAIT_FOR(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, Patience)

// Bytes that differ from those of another seed or offset, so that a chunk out of place shows.
QByteArray pattern(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

QByteArray readFile(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<absent>");
    return file.readAll();
}

bool writeFile(const QByteArray& path, const QByteArray& data)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool exists(const QByteArray& path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

ino_t inodeOf(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 ? st.st_ino : 0;
}

QStringList entries(const QByteArray& folder)
{
    return QDir(QFile::decodeName(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A writer and what it has said.
struct Watched
{
    FileWriter writer;
    QSignalSpy completed{&writer, &FileWriter::completed};
    QSignalSpy failed{&writer, &FileWriter::failed};
    QSignalSpy closed{&writer, &FileWriter::closed};
    QSignalSpy drained{&writer, &FileWriter::drained};

    int ended() const { return int(completed.count() + failed.count() + closed.count()); }
    int failure() const { return failed.isEmpty() ? 0 : failed.first().at(0).toInt(); }
};

// A close() that waits until the test lets it go: the writer's thread held at a known step.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
Gate gate;

int gatedClose(int fd)
{
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
    return ::close(fd);
}

void waitUntilGateEntered()
{
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [] { return gate.entered; });
}

void openGate()
{
    const std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
}

void closeGate()
{
    const std::lock_guard lock(gate.mutex);
    gate.entered = false;
    gate.open = false;
}

void gatedWrite()
{
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
}

QByteArray attributeOf(const QByteArray& path, const char* name)
{
    char value[16384];
    const ssize_t n = ::getxattr(path.constData(), name, value, sizeof value);
    return n < 0 ? QByteArray("<absent>") : QByteArray(value, n);
}

QByteArray originOf(const QByteArray& path)
{
    const QByteArray origin = attributeOf(path, "user.xdg.origin.url");
    return origin == "<absent>" ? QByteArray() : origin;
}

constexpr char RangesAttribute[] = "user.tarnwick.ranges";

// `bytes` at their positions in a file that is zeros elsewhere, `size` long.
QByteArray placed(qsizetype size, const QList<std::pair<qsizetype, QByteArray>>& pieces)
{
    QByteArray file(size, '\0');
    for (const auto& [at, bytes] : pieces)
        file.replace(at, bytes.size(), bytes);
    return file;
}

// A connected pair: the writer's end nonblocking, as a download hands it over, and the peer's.
struct SocketPair
{
    int ends[2] = {-1, -1};
    SocketPair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0)
            ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    ~SocketPair()
    {
        if (ends[1] >= 0)
            ::close(ends[1]);
    }
    Q_DISABLE_COPY_MOVE(SocketPair)
    int writers() const { return ends[0]; }
    bool send(const QByteArray& bytes) const
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n =
                ::write(ends[1], bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
};

// A close that closes and then says the bytes were lost, as a network file system may.
int failingClose(int fd)
{
    ::close(fd);
    errno = EIO;
    return -1;
}

// The part file the next replacingClose() puts another file in place of.
QByteArray replacedPart;
const QByteArray intruder = QByteArrayLiteral("another download's bytes");

// A close after which another file has taken the part's name, as another download or the user may do.
int replacingClose(int fd)
{
    const int closed = ::close(fd);
    const QByteArray other = replacedPart + ".other";
    if (!writeFile(other, intruder) || ::rename(other.constData(), replacedPart.constData()) != 0)
        qFatal("could not replace the part file");
    return closed;
}

} // namespace

void tst_FileWriter::initTestCase()
{
    QVERIFY(m_root.isValid());
    const QByteArray root = QFile::encodeName(m_root.path());
    const struct
    {
        const char* name;
        const char* type;
        const char* options;
        unsigned long flags;
    } mounts[] = {{"a", "tmpfs", "size=96m", 0},
                  {"b", "tmpfs", "size=64m", 0},
                  {"full", "tmpfs", "size=64k", 0},
                  {"ro", "tmpfs", "size=64k", MS_RDONLY},
                  {"ramfs", "ramfs", "", 0}};
    for (const auto& m : mounts) {
        const QByteArray at = root + '/' + m.name;
        QVERIFY(QDir().mkpath(QFile::decodeName(at)));
        if (::mount(m.type, at.constData(), m.type, m.flags, m.options) != 0)
            QSKIP("mounting a tmpfs needs root in a mount namespace of its own: run through "
                  "scripts/private-net.sh");
        m_mounts << at;
    }
    QVERIFY(QDir().mkpath(QFile::decodeName(root + "/disk")));
    // A peer that writes to a connection the writer has closed is told so, not killed.
    ::signal(SIGPIPE, SIG_IGN);
    // Held bytes that cannot stay where the save prompt opens go here.
    qputenv("XDG_CACHE_HOME", root + "/a/cache");
}

void tst_FileWriter::cleanup()
{
    // Every writer's thread has ended before the next test changes what they all share.
    QVERIFY(FileWriter::waitForAll(Patience));
    FileWriter::setCloseFunction(nullptr);
    FileWriter::setWriteHook(nullptr);
    closeGate();
}

void tst_FileWriter::cleanupTestCase()
{
    QVERIFY(FileWriter::waitForAll(Patience));
    for (const QByteArray& at : std::as_const(m_mounts))
        ::umount2(at.constData(), MNT_DETACH);
}

QByteArray tst_FileWriter::fresh(const QByteArray& fileSystem)
{
    const QByteArray mount = QFile::encodeName(m_root.path()) + '/' + fileSystem;
    // Nothing can be made there: the file system's root, which stays empty.
    if (fileSystem == "ro")
        return mount;
    const QByteArray folder = mount + "/t" + QByteArray::number(++m_folders);
    QDir().mkpath(QFile::decodeName(folder));
    return folder;
}

void tst_FileWriter::chunksInOrder()
{
    const QByteArray folder = fresh("a");
    Watched w;
    w.writer.setMemoryLimit(256 * KiB);
    QByteArray expected;
    w.writer.hold(folder);
    // Sizes from one byte to several write steps, held in memory, spilled, then written.
    const qsizetype sizes[] = {1, 7, 4096, 100 * KiB, 3 * MiB + 5, 13, 64 * KiB, 2 * MiB, 1};
    const int kinds = int(std::size(sizes));
    quint32 seed = 0;
    for (int round = 0; round < 30; ++round) {
        if (round == 10)
            w.writer.place(folder + "/out.part");
        QByteArray chunk = pattern(sizes[round % kinds] + round, ++seed);
        expected += chunk;
        w.writer.append(chunk);
        // The caller's copy changing afterwards must not reach the file.
        chunk.fill('X');
    }
    w.writer.complete(folder + "/out", QByteArray());
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.completed.count(), 1);
    QCOMPARE(w.writer.queuedBytes(), qint64(0));
    QCOMPARE(w.writer.writtenBytes(), qint64(expected.size()));
    QVERIFY(readFile(folder + "/out") == expected);
    QVERIFY(!exists(folder + "/out.part"));
}

void tst_FileWriter::placeHeld_data()
{
    QTest::addColumn<qsizetype>("memoryLimit");
    QTest::addColumn<QByteArray>("holdIn"); // a file system, or an absolute folder
    QTest::addColumn<QByteArray>("partIn");
    QTest::addColumn<bool>("partExists");
    QTest::addColumn<bool>("linked");

    const qsizetype spills = 64 * KiB;
    QTest::newRow("in memory: written out")
        << 4 * MiB << QByteArray("a") << QByteArray("a") << false << false;
    QTest::newRow("in memory, over a longer part file: truncated")
        << 4 * MiB << QByteArray("a") << QByteArray("a") << true << false;
    QTest::newRow("spilled, same file system: linked")
        << spills << QByteArray("a") << QByteArray("a") << false << true;
    QTest::newRow("spilled, over an existing part file: linked in its place")
        << spills << QByteArray("a") << QByteArray("a") << true << true;
    QTest::newRow("spilled, other file system: copied")
        << spills << QByteArray("b") << QByteArray("a") << true << false;
    QTest::newRow("spilled on disk, part on tmpfs: copied")
        << spills << QByteArray("disk") << QByteArray("b") << false << false;
    QTest::newRow("folder missing: spilled to the cache folder, linked from there")
        << spills << QByteArray("a/missing") << QByteArray("a") << false << true;
    QTest::newRow("folder without unnamed files: spilled to the cache folder, copied from there")
        << spills << QByteArray("/proc") << QByteArray("b") << false << false;
}

void tst_FileWriter::placeHeld()
{
    QFETCH(qsizetype, memoryLimit);
    QFETCH(QByteArray, holdIn);
    QFETCH(QByteArray, partIn);
    QFETCH(bool, partExists);
    QFETCH(bool, linked);

    QByteArray holdFolder = holdIn;
    if (holdIn == "a/missing")
        holdFolder = fresh("a") + "/missing";
    else if (!holdIn.startsWith('/'))
        holdFolder = fresh(holdIn);
    const QByteArray partFolder = fresh(partIn);
    const QByteArray part = partFolder + "/song.mp3.part";
    if (partExists)
        QVERIFY(writeFile(part, pattern(2 * MiB, 99)));

    Watched w;
    w.writer.setMemoryLimit(memoryLimit);
    w.writer.hold(holdFolder);
    const QByteArray held = pattern(40 * KiB, 1) + pattern(600 * KiB, 2) + pattern(3, 3);
    w.writer.append(held.left(40 * KiB));
    w.writer.append(held.mid(40 * KiB));
    w.writer.place(part);
    const QByteArray tail = pattern(50 * KiB, 4);
    w.writer.append(tail);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.closed.count(), 1);
    QCOMPARE(w.writer.placedByLink(), linked);
    QVERIFY(readFile(part) == held + tail);
    // Neither a name used on the way to replacing the part nor a held file is left behind.
    QCOMPARE(entries(partFolder), QStringList{QStringLiteral("song.mp3.part")});
    if (!holdFolder.startsWith("/proc") && exists(holdFolder) && holdFolder != partFolder)
        QCOMPARE(entries(holdFolder), QStringList());
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    if (exists(cache))
        QCOMPARE(entries(cache), QStringList());
}

void tst_FileWriter::resume_data()
{
    QTest::addColumn<bool>("partExists");
    QTest::addColumn<qint64>("keep");
    QTest::addColumn<int>("failure");

    QTest::newRow("keep none") << true << qint64(0) << 0;
    QTest::newRow("keep some") << true << qint64(40) << 0;
    QTest::newRow("keep all") << true << qint64(100) << 0;
    QTest::newRow("keep more than there is") << true << qint64(150) << int(ENODATA);
    QTest::newRow("absent, keep none: created") << false << qint64(0) << 0;
    QTest::newRow("absent, keep some") << false << qint64(10) << int(ENOENT);
}

void tst_FileWriter::resume()
{
    QFETCH(bool, partExists);
    QFETCH(qint64, keep);
    QFETCH(int, failure);

    const QByteArray folder = fresh("a");
    const QByteArray part = folder + "/x.part";
    const QByteArray before = pattern(100, 1);
    if (partExists)
        QVERIFY(writeFile(part, before));
    Watched w;
    w.writer.hold(folder);
    w.writer.append("held before the answer, dropped");
    w.writer.resume(part, keep);
    const QByteArray tail = pattern(30, 2);
    w.writer.append(tail);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failure(), failure);
    if (failure == 0) {
        QVERIFY(readFile(part) == before.left(keep) + tail);
        QCOMPARE(w.writer.writtenBytes(), keep + qint64(tail.size()));
    } else {
        QVERIFY(readFile(part) == (partExists ? before : QByteArray("<absent>")));
    }
}

void tst_FileWriter::restart_data()
{
    QTest::addColumn<qsizetype>("memoryLimit");
    QTest::addColumn<bool>("placedFirst");

    QTest::newRow("held in memory") << 4 * MiB << false;
    QTest::newRow("held in an unnamed file") << 4 * KiB << false;
    QTest::newRow("in the part file") << 4 * MiB << true;
}

void tst_FileWriter::restart()
{
    QFETCH(qsizetype, memoryLimit);
    QFETCH(bool, placedFirst);

    const QByteArray folder = fresh("a");
    Watched w;
    w.writer.setMemoryLimit(memoryLimit);
    w.writer.hold(folder);
    w.writer.append(pattern(100 * KiB, 1));
    if (placedFirst)
        w.writer.place(folder + "/f.part");
    w.writer.append(pattern(10 * KiB, 2));
    w.writer.restart();
    const QByteArray again = pattern(KiB, 3);
    w.writer.append(again);
    if (!placedFirst)
        w.writer.place(folder + "/f.part");
    const QByteArray tail = pattern(KiB, 4);
    w.writer.append(tail);
    w.writer.complete(folder + "/f", QByteArray());
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QVERIFY(readFile(folder + "/f") == again + tail);
    QCOMPARE(w.writer.writtenBytes(), qint64(again.size() + tail.size()));
}

void tst_FileWriter::completeReplacesFinal()
{
    const QByteArray folder = fresh("a");
    const QByteArray final = folder + "/song.mp3";
    const QByteArray old = pattern(5000, 1);
    QVERIFY(writeFile(final, old));
    // A second name keeps the old file reachable: replaced by a rename, it is left whole, not rewritten.
    QVERIFY(::link(final.constData(), (folder + "/old").constData()) == 0);
    const ino_t oldInode = inodeOf(final);

    Watched w;
    w.writer.hold(folder);
    w.writer.place(final + ".part");
    const QByteArray data = pattern(3000, 2);
    w.writer.append(data);
    w.writer.complete(final, "http://127.0.0.9/song.mp3");
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.completed.count(), 1);
    QVERIFY(readFile(final) == data);
    QVERIFY(readFile(folder + "/old") == old);
    QVERIFY(inodeOf(final) != oldInode);
    QVERIFY(!exists(final + ".part"));
}

void tst_FileWriter::resumeInfo_data()
{
    QTest::addColumn<QByteArray>("fileSystem");
    QTest::addColumn<bool>("keepsAttributes");

    QTest::newRow("tmpfs") << QByteArray("a") << true;
    QTest::newRow("ramfs, which refuses user attributes: no failure") << QByteArray("ramfs") << false;
}

// What a part file carries for continuing later, and the origin the finished file keeps.
void tst_FileWriter::resumeInfo()
{
    QFETCH(QByteArray, fileSystem);
    QFETCH(bool, keepsAttributes);

    const QByteArray folder = fresh(fileSystem);
    const QByteArray probe = folder + "/probe";
    QVERIFY(writeFile(probe, "x"));
    const bool supported = ::setxattr(probe.constData(), "user.probe", "1", 1, 0) == 0;
    if (keepsAttributes && !supported)
        QSKIP("this kernel's tmpfs refuses user.* extended attributes: nothing to check");

    const QByteArray part = folder + "/song.mp3.part";
    const QByteArray url = "https://127.0.0.9/dir/song.mp3";
    {
        Watched w;
        // Told before the file has a name: set when it gets one.
        w.writer.setResumeInfo(url, "\"etag-1\"", 1234567);
        w.writer.hold(folder);
        w.writer.append(pattern(700, 1));
        w.writer.place(part);
        w.writer.abandon();
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failed.count(), 0);
    }
    FileWriter::ResumeInfo info = FileWriter::readResumeInfo(part);
    QCOMPARE(info.size, qint64(700));
    QCOMPARE(originOf(part), keepsAttributes ? url : QByteArray());
    QCOMPARE(info.validator, keepsAttributes ? QByteArray("\"etag-1\"") : QByteArray());
    QCOMPARE(info.totalSize, keepsAttributes ? qint64(1234567) : qint64(-1));

    const QByteArray final = folder + "/song.mp3";
    {
        Watched w;
        w.writer.resume(part, info.size);
        w.writer.append(pattern(300, 2));
        w.writer.complete(final, url + "?again");
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failed.count(), 0);
    }
    info = FileWriter::readResumeInfo(final);
    QCOMPARE(info.size, qint64(1000));
    QVERIFY(readFile(final) == pattern(700, 1) + pattern(300, 2));
    QCOMPARE(originOf(final), keepsAttributes ? url + "?again" : QByteArray());
    // A whole file carries nothing for continuing.
    QCOMPARE(info.validator, QByteArray());
    QCOMPARE(info.totalSize, qint64(-1));
    QCOMPARE(FileWriter::readResumeInfo(folder + "/absent").size, qint64(-1));
}

void tst_FileWriter::failures_data()
{
    QTest::addColumn<QByteArray>("partIn");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("closeFails");
    QTest::addColumn<bool>("finalIsFolder");
    QTest::addColumn<bool>("nowhereToHold");
    QTest::addColumn<bool>("partReplaced");
    QTest::addColumn<int>("failure");

    QTest::newRow("disk full") << QByteArray("full") << 256 * KiB << false << false << false << false
                               << int(ENOSPC);
    QTest::newRow("read-only file system")
        << QByteArray("ro") << KiB << false << false << false << false << int(EROFS);
    QTest::newRow("close fails: the part stays")
        << QByteArray("a") << KiB << true << false << false << false << int(EIO);
    QTest::newRow("final name is a folder: the part stays")
        << QByteArray("a") << KiB << false << true << false << false << int(EISDIR);
    QTest::newRow("nowhere to hold what is past memory")
        << QByteArray("a") << 64 * KiB << false << false << true << false << int(EROFS);
    QTest::newRow("another file put at the part's name before the rename: not published")
        << QByteArray("a") << KiB << false << false << false << true << int(ESTALE);
}

// The first failure is told once with its errno; every command after it is ignored.
void tst_FileWriter::failures()
{
    QFETCH(QByteArray, partIn);
    QFETCH(qsizetype, size);
    QFETCH(bool, closeFails);
    QFETCH(bool, finalIsFolder);
    QFETCH(bool, nowhereToHold);
    QFETCH(bool, partReplaced);
    QFETCH(int, failure);

    const QByteArray folder = fresh(partIn);
    const QByteArray other = fresh("a");
    const QByteArray part = folder + "/f.part";
    const QByteArray final = finalIsFolder ? other : folder + "/f";
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    if (nowhereToHold)
        qputenv("XDG_CACHE_HOME", fresh("ro"));
    if (closeFails)
        FileWriter::setCloseFunction(failingClose);
    if (partReplaced) {
        replacedPart = part;
        FileWriter::setCloseFunction(replacingClose);
    }
    const QByteArray data = pattern(size, 1);
    {
        // Made after the environment changed: its thread reads it.
        Watched w;
        // Held in memory, written out by place(); or, with nowhere to hold it, past memory at once.
        if (nowhereToHold)
            w.writer.setMemoryLimit(16 * KiB);
        w.writer.hold(nowhereToHold ? fresh("ro") : folder);
        w.writer.append(data);
        w.writer.place(part);
        w.writer.complete(final, QByteArray());
        // Ignored: nothing written, nothing renamed, nothing told.
        w.writer.place(other + "/later.part");
        w.writer.append("more");
        w.writer.complete(other + "/later", QByteArray());
        WAIT_FOR(w.writer.queuedBytes() == 0);
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failure(), failure);
        QVERIFY(!w.failed.first().at(1).toString().isEmpty());
        QCOMPARE(w.ended(), 1);
        QVERIFY(!exists(other + "/later.part"));
        QVERIFY(!exists(other + "/later"));
    }
    qputenv("XDG_CACHE_HOME", cache);
    if (closeFails || finalIsFolder)
        QVERIFY(readFile(part) == data);
    if (partReplaced) {
        QVERIFY(!exists(final));
        QVERIFY(readFile(part) == intruder);
    }
}

void tst_FileWriter::drainedAfterHighWater()
{
    const QByteArray folder = fresh("b");
    FileWriter::setCloseFunction(gatedClose);
    Watched w;
    w.writer.hold(folder);
    w.writer.place(folder + "/first.part");
    // Closing the first file holds the thread: everything after waits in the queue.
    w.writer.place(folder + "/second.part");
    QByteArray expected;
    for (quint32 i = 0; i < 5; ++i) {
        const QByteArray chunk = pattern(2 * MiB + 1, i);
        expected += chunk;
        w.writer.append(chunk);
    }
    QCOMPARE(w.writer.queuedBytes(), qint64(expected.size()));
    QVERIFY(w.writer.queuedBytes() > FileWriter::HighWater);
    openGate();
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.drained.count(), 1);
    QCOMPARE(w.writer.queuedBytes(), qint64(0));
    QVERIFY(readFile(folder + "/second.part") == expected);
}

// The writer goes while its thread is stuck in a system call: its destructor does not wait (it would never
// return: the call is let go only after it), and the thread ends by itself afterwards.
void tst_FileWriter::destroyedWhileBlocked()
{
    const QByteArray folder = fresh("a");
    FileWriter::setCloseFunction(gatedClose);
    auto w = std::make_unique<Watched>();
    w->writer.place(folder + "/first.part");
    w->writer.append(pattern(KiB, 1));
    w->writer.place(folder + "/second.part");
    w->writer.append(pattern(4 * MiB, 2));
    waitUntilGateEntered();
    w.reset();
    openGate();
    QVERIFY(FileWriter::waitForAll(Patience));
    QVERIFY(readFile(folder + "/first.part") == pattern(KiB, 1));
    // The chunk queued behind the stuck call was dropped.
    const QByteArray second = readFile(folder + "/second.part");
    QVERIFY(second.isEmpty() || second == "<absent>");
}

void tst_FileWriter::destroyedWhileBusy_data()
{
    QTest::addColumn<bool>("copyingHeld");

    QTest::newRow("writing a big chunk") << false;
    QTest::newRow("copying a big held file to another file system") << true;
}

// Gone while its thread writes: no use of the writer after it is gone (the sanitizers' build checks that),
// the file left as far as it got.
void tst_FileWriter::destroyedWhileBusy()
{
    QFETCH(bool, copyingHeld);

    const QByteArray folder = fresh("disk");
    const QByteArray part = folder + "/big.part";
    const QByteArray big = pattern(32 * MiB, 7);
    {
        FileWriter writer;
        writer.setMemoryLimit(0);
        writer.hold(fresh("b"));
        if (copyingHeld) {
            writer.append(big);
            writer.place(part);
        } else {
            writer.place(part);
            writer.append(big);
        }
        writer.append(big);
    }
    QVERIFY(FileWriter::waitForAll(Patience));
    // Each chunk's bytes as far as they got, and nothing else.
    const QByteArray left = readFile(part);
    if (left != "<absent>") {
        QVERIFY(left.size() <= 2 * big.size());
        QVERIFY(big.startsWith(left.left(big.size())));
        QVERIFY(big.startsWith(left.mid(big.size())));
    }
}

void tst_FileWriter::receive_data()
{
    QTest::addColumn<qsizetype>("beforePlace"); // bytes the peer sends while the writer holds
    QTest::addColumn<qsizetype>("afterPlace");  // and after place()
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QByteArray>("partIn");
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<qsizetype>("counted"); // -1: the receive ends by itself
    QTest::addColumn<int>("code");
    QTest::addColumn<qsizetype>("kept");

    const int all = FileWriter::ReceivedAll, closed = FileWriter::PeerClosed;
    // Sizes cross the memory limit (64 KiB), the step (1 MiB) and the pipe.
    QTest::newRow("into the placed file") << qsizetype(0) << 3 * MiB + 5 << 3 * MiB + 5 << QByteArray("a")
                                          << false << qsizetype(-1) << all << 3 * MiB + 5;
    QTest::newRow("held, spilled, linked into place") << 2 * MiB + 1 << MiB << 3 * MiB + 1 << QByteArray("a")
                                                      << false << qsizetype(-1) << all << 3 * MiB + 1;
    QTest::newRow("held, copied to another file system")
        << 2 * MiB + 1 << MiB << 3 * MiB + 1 << QByteArray("b") << false << qsizetype(-1) << all
        << 3 * MiB + 1;
    QTest::newRow("held in memory only")
        << 10 * KiB << 20 * KiB << 30 * KiB << QByteArray("a") << false << qsizetype(-1) << all << 30 * KiB;
    QTest::newRow("bytes past the end are kept")
        << qsizetype(0) << 100 * KiB + 1000 << 100 * KiB << QByteArray("a") << false << qsizetype(-1) << all
        << 100 * KiB + 1000;
    QTest::newRow("the peer closes early") << qsizetype(0) << 500 * KiB << MiB << QByteArray("a") << true
                                           << qsizetype(-1) << closed << 500 * KiB;
    QTest::newRow("the peer closes while held") << 300 * KiB << qsizetype(0) << MiB << QByteArray("a") << true
                                                << qsizetype(-1) << closed << 300 * KiB;
    QTest::newRow("ended by the caller, placed")
        << qsizetype(0) << 300 * KiB << MiB << QByteArray("a") << false << 100 * KiB << -2 << 100 * KiB;
    QTest::newRow("ended by the caller, held in memory")
        << 50 * KiB << qsizetype(0) << MiB << QByteArray("a") << false << 20 * KiB << -2 << 20 * KiB;
    QTest::newRow("ended by the caller, held in a file")
        << 300 * KiB << qsizetype(0) << MiB << QByteArray("a") << false << 100 * KiB << -2 << 100 * KiB;
    // The writer's failure ends the receive: the disk's error is told, and the connection closed.
    QTest::newRow("a full disk") << qsizetype(0) << 300 * KiB << MiB << QByteArray("full") << false
                                 << qsizetype(-1) << ENOSPC << qsizetype(-1);
}

// A connection handed to the writer: what arrives goes where appended bytes would, held or placed, exactly
// as sent; the end is told with the count, and a caller that stops counting keeps only what it counted.
void tst_FileWriter::receive()
{
    QFETCH(qsizetype, beforePlace);
    QFETCH(qsizetype, afterPlace);
    QFETCH(qsizetype, limit);
    QFETCH(QByteArray, partIn);
    QFETCH(bool, peerCloses);
    QFETCH(qsizetype, counted);
    QFETCH(int, code);
    QFETCH(qsizetype, kept);

    int ends[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    int peer = ends[1];
    QVERIFY(::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0);
    const auto send = [&](const QByteArray& bytes) {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n =
                ::write(peer, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };

    const QByteArray part = fresh(partIn) + "/song.mp3.part";
    const QByteArray sent = pattern(beforePlace + afterPlace, 7);
    Watched w;
    QSignalSpy ended(&w.writer, &FileWriter::receiveEnded);
    w.writer.setMemoryLimit(64 * KiB);
    w.writer.hold(fresh("a"));
    w.writer.receive(ends[0], limit, 5);
    QVERIFY(send(sent.left(beforePlace)));
    WAIT_FOR(w.writer.receivedBytes() == beforePlace);
    w.writer.place(part);
    if (kept < 0) {
        // The peer's writes fail once the writer has closed its end.
        ::signal(SIGPIPE, SIG_IGN);
        send(sent.mid(beforePlace));
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failure(), code);
        QCOMPARE(ended.count(), 0);
        char byte = 0;
        WAIT_FOR(::read(peer, &byte, 1) == 0);
        ::close(peer);
        return;
    }
    QVERIFY(send(sent.mid(beforePlace)));
    if (peerCloses)
        ::close(std::exchange(peer, -1));
    if (counted >= 0) {
        WAIT_FOR(w.writer.receivedBytes() == beforePlace + afterPlace);
        w.writer.endReceive(5, counted);
    } else {
        WAIT_FOR(ended.count() > 0);
    }
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    if (counted >= 0) {
        QCOMPARE(ended.count(), 0);
    } else {
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.first().at(0).toUInt(), 5u);
        QCOMPARE(ended.first().at(1).toInt(), code);
        QCOMPARE(ended.first().at(2).toLongLong(), qint64(kept));
    }
    QVERIFY(readFile(part) == sent.left(kept));
    // The writer has closed its end: the peer sees the connection go.
    if (peer >= 0) {
        char byte = 0;
        QCOMPARE(::read(peer, &byte, 1), ssize_t(0));
        ::close(peer);
    }
}

// A socket handed to a writer whose file is already closed is refused, and closed with it: no descriptor is
// left open behind the failure.
void tst_FileWriter::receiveRefusedClosesSocket()
{
    SocketPair pair;
    QVERIFY(pair.writers() >= 0);
    Watched w;
    w.writer.place(fresh("a") + "/f.part");
    w.writer.abandon();
    w.writer.receive(pair.writers(), MiB, 1);
    WAIT_FOR(!w.failed.isEmpty());
    QCOMPARE(w.failure(), int(EBADF));
    // The writer's end is gone: the peer reads the end of the stream at once.
    char byte;
    QCOMPARE(::recv(pair.ends[1], &byte, 1, MSG_DONTWAIT), ssize_t(0));
}

void tst_FileWriter::plantedPart_data()
{
    QTest::addColumn<QByteArray>("planted");

    QTest::newRow("a link to a file of the user's") << QByteArray("link");
    QTest::newRow("a dangling link") << QByteArray("dangling");
    QTest::newRow("a folder") << QByteArray("folder");
    QTest::newRow("a fifo") << QByteArray("fifo");
}

// Whatever is planted at the .part is replaced by a new regular file, never opened or written through, and
// the download completes; the user's file the link names is untouched. Held bytes copied and linked into
// place alike, and continuing from nothing; continuing from bytes a link seems to have is refused.
void tst_FileWriter::plantedPart()
{
    QFETCH(QByteArray, planted);

    const QByteArray mine = fresh("a") + "/letter.txt";
    const QByteArray letter = pattern(3000, 9);
    for (const char* how : {"copied", "linked", "continued from nothing", "continued"}) {
        const QByteArray folder = fresh("a");
        const QByteArray final = folder + "/song.mp3";
        const QByteArray part = final + ".part";
        QVERIFY(writeFile(mine, letter));
        if (planted == "link")
            QVERIFY(::symlink(mine.constData(), part.constData()) == 0);
        else if (planted == "dangling")
            QVERIFY(::symlink((folder + "/nowhere").constData(), part.constData()) == 0);
        else if (planted == "folder")
            QVERIFY(::mkdir(part.constData(), 0755) == 0);
        else
            QVERIFY(::mkfifo(part.constData(), 0644) == 0);
        // Nothing there to continue.
        QCOMPARE(FileWriter::readResumeInfo(part).size, qint64(-1));

        const QByteArray data = pattern(200 * KiB, 3);
        Watched w;
        const QByteArray mode(how);
        if (mode == "continued") {
            w.writer.resume(part, 100);
            WAIT_FOR(w.ended() > 0);
            QCOMPARE(w.failure(), planted == "link" || planted == "dangling" ? int(ELOOP)
                                  : planted == "folder"                      ? int(EISDIR)
                                                                             : int(ENODATA));
            QVERIFY(readFile(mine) == letter);
            continue;
        }
        if (mode == "continued from nothing") {
            w.writer.resume(part, 0);
        } else {
            w.writer.setMemoryLimit(mode == "linked" ? 0 : DefaultLimit);
            w.writer.hold(folder);
            w.writer.append(data.left(KiB));
            w.writer.place(part);
        }
        w.writer.append(mode == "continued from nothing" ? data.left(KiB) : QByteArray());
        w.writer.append(data.mid(KiB));
        w.writer.complete(final, QByteArray());
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failure(), 0);
        QCOMPARE(w.completed.count(), 1);
        QVERIFY(readFile(final) == data);
        QCOMPARE(w.writer.placedByLink(), mode == "linked");
        QVERIFY(readFile(mine) == letter);
        // No .part and no name of the writer's own left beside it.
        QCOMPARE(entries(folder), QStringList{"song.mp3"});
    }
}

void tst_FileWriter::heldMemory_data()
{
    QTest::addColumn<bool>("received");

    QTest::newRow("received in segments of 1.4 kB") << true;
    QTest::newRow("appended in chunks of 1.4 kB that reserved 1 MiB each") << false;
}

// While the prompt is open what is held takes no more memory than the limit, counted as allocated, however
// small the pieces it came in: past the limit it goes to a file.
void tst_FileWriter::heldMemory()
{
    QFETCH(bool, received);

    const QByteArray folder = fresh("a");
    const qsizetype limit = FileWriter::DefaultMemoryLimit;
    const qsizetype segment = 1400;
    const int segments = 4000; // 5.6 MB: past the limit
    const QByteArray sent = pattern(segment * segments, 4);
    SocketPair pair;
    QVERIFY(pair.writers() >= 0);
    Watched w;
    w.writer.hold(folder);
    if (received)
        w.writer.receive(pair.writers(), sent.size(), 3);
    qsizetype most = 0;
    for (int i = 0; i < segments; ++i) {
        const QByteArray piece = sent.mid(i * segment, segment);
        if (received) {
            QVERIFY(pair.send(piece));
            // One segment at a time, as a slow peer gives them.
            const QDeadlineTimer patience(Patience);
            while (w.writer.receivedBytes() < (i + 1) * segment && !patience.hasExpired())
                std::this_thread::yield();
            QCOMPARE(w.writer.receivedBytes(), qint64((i + 1) * segment));
        } else {
            QByteArray chunk;
            chunk.reserve(MiB);
            chunk.append(piece);
            w.writer.append(chunk);
            const QDeadlineTimer patience(Patience);
            while (w.writer.queuedBytes() > 0 && !patience.hasExpired())
                std::this_thread::yield();
            QCOMPARE(w.writer.queuedBytes(), qint64(0));
        }
        const qsizetype held = w.writer.heldAllocation();
        QVERIFY2(held <= limit, qPrintable(QString::number(held)));
        if ((i + 1) * segment <= limit / 2)
            QVERIFY(held >= (i + 1) * segment);
        most = qMax(most, held);
    }
    QVERIFY(most > 0);
    QCOMPARE(w.writer.heldAllocation(), qsizetype(0));
    const QByteArray part = folder + "/f.part";
    w.writer.place(part);
    w.writer.complete(folder + "/f", QByteArray());
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failure(), 0);
    QVERIFY(readFile(folder + "/f") == sent);
}

void tst_FileWriter::completesWhenGone_data()
{
    QTest::addColumn<bool>("midClose");

    QTest::newRow("gone with the copy to another file system queued") << false;
    QTest::newRow("gone while the file is being closed") << true;
}

// A writer that has been told to complete and then goes still puts the whole file in place: the thread
// carries it out and ends after.
void tst_FileWriter::completesWhenGone()
{
    QFETCH(bool, midClose);

    const QByteArray folder = fresh("disk");
    const QByteArray final = folder + "/big.bin";
    const QByteArray big = pattern(24 * MiB, 5);
    if (midClose)
        FileWriter::setCloseFunction(gatedClose);
    {
        FileWriter writer;
        writer.setMemoryLimit(0);
        writer.hold(fresh("b"));
        writer.append(big);
        writer.place(final + ".part");
        writer.append(big);
        writer.complete(final, QByteArray());
        if (midClose)
            waitUntilGateEntered();
    }
    openGate();
    QVERIFY(FileWriter::waitForAll(Patience));
    QVERIFY(readFile(final) == big + big);
    QVERIFY(!exists(final + ".part"));
}

void tst_FileWriter::goneKeepsWhatWasCounted_data()
{
    QTest::addColumn<QByteArray>("how");

    QTest::newRow("received, more than counted") << QByteArray("received");
    QTest::newRow("appended, queued behind a slow close") << QByteArray("queued");
    QTest::newRow("appended, gone in the middle of a big chunk") << QByteArray("mid-chunk");
}

// A download closed before it had every byte abandons its file and goes with its writer at once: the file
// keeps exactly what it counted, not what the socket gave past that, nor less than it appended.
void tst_FileWriter::goneKeepsWhatWasCounted()
{
    QFETCH(QByteArray, how);

    const QByteArray folder = fresh("a");
    const QByteArray part = folder + "/f.part";
    QByteArray expected;
    SocketPair pair;
    QVERIFY(pair.writers() >= 0);
    if (how == "queued")
        FileWriter::setCloseFunction(gatedClose);
    else if (how == "mid-chunk")
        FileWriter::setWriteHook(gatedWrite);
    {
        FileWriter writer;
        if (how == "received") {
            const QByteArray sent = pattern(300 * KiB, 6);
            writer.place(part);
            writer.receive(pair.writers(), MiB, 2);
            QVERIFY(pair.send(sent));
            WAIT_FOR(writer.receivedBytes() == sent.size());
            writer.endReceive(2, 100 * KiB);
            expected = sent.left(100 * KiB);
        } else {
            // Closing the first file, or writing the first step of the big chunk, holds the thread: the
            // chunks wait in the queue, or half written, when the writer goes.
            if (how == "queued") {
                writer.place(folder + "/first.part");
                writer.place(part);
            } else {
                writer.place(part);
            }
            const qsizetype sizes[] = {3 * MiB + 5, 7, 64 * KiB, 2 * MiB};
            quint32 seed = 0;
            for (const qsizetype size : sizes) {
                const QByteArray chunk = pattern(size, ++seed);
                expected += chunk;
                writer.append(chunk);
            }
            waitUntilGateEntered();
        }
        writer.abandon();
    }
    openGate();
    QVERIFY(FileWriter::waitForAll(Patience));
    QVERIFY(readFile(part) == expected);
}

// On the splice path the writer's time on a slow disk is not the socket's silence: while it writes, the
// socket is not waited on; once it waits again, the silence counts.
void tst_FileWriter::diskTimeIsNotSilence()
{
    const QByteArray folder = fresh("a");
    SocketPair pair;
    QVERIFY(pair.writers() >= 0);
    FileWriter::setWriteHook(gatedWrite);
    Watched w;
    w.writer.place(folder + "/f.part");
    w.writer.receive(pair.writers(), MiB, 1);
    WAIT_FOR(w.writer.socketQuietFor() > 0);
    QVERIFY(pair.send(pattern(64 * KiB, 1)));
    waitUntilGateEntered();
    QCOMPARE(w.writer.socketQuietFor(), qint64(0));
    openGate();
    WAIT_FOR(w.writer.receivedBytes() == 64 * KiB);
    WAIT_FOR(w.writer.socketQuietFor() > 0);
    w.writer.endReceive(1, 64 * KiB);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failure(), 0);
    QVERIFY(readFile(folder + "/f.part") == pattern(64 * KiB, 1));
}

void tst_FileWriter::positionalWrites_data()
{
    QTest::addColumn<QByteArray>("holdIn");
    QTest::addColumn<QByteArray>("partIn");
    QTest::addColumn<bool>("beforePlace"); // the positional writes come while the writer holds
    QTest::addColumn<bool>("linked");

    QTest::newRow("into the placed file") << QByteArray("a") << QByteArray("a") << false << false;
    QTest::newRow("while held: spilled, linked into place")
        << QByteArray("a") << QByteArray("a") << true << true;
    QTest::newRow("while held: spilled, copied to another file system")
        << QByteArray("b") << QByteArray("a") << true << false;
}

// Chunks written at their positions land there, holes stay zeros, and appends go on where they were; while
// the writer holds, memory stays within its limit and placing keeps every position.
void tst_FileWriter::positionalWrites()
{
    QFETCH(QByteArray, holdIn);
    QFETCH(QByteArray, partIn);
    QFETCH(bool, beforePlace);
    QFETCH(bool, linked);

    const QByteArray part = fresh(partIn) + "/f.part";
    const QByteArray head = pattern(20 * KiB, 1), far = pattern(100 * KiB + 3, 2),
                     middle = pattern(50 * KiB, 3);
    const QByteArray tail = pattern(7 * KiB, 4), late = pattern(KiB, 5);
    const qsizetype farAt = 3 * MiB, middleAt = 300 * KiB, lateAt = 2 * MiB;
    Watched w;
    w.writer.setMemoryLimit(64 * KiB);
    w.writer.hold(fresh(holdIn));
    w.writer.append(head);
    if (!beforePlace)
        w.writer.place(part);
    w.writer.writeAt(farAt, far);
    w.writer.writeAt(middleAt, middle);
    w.writer.append(tail);
    if (beforePlace)
        w.writer.place(part);
    w.writer.writeAt(lateAt, late);
    const ByteRanges expected{{0, head.size() + tail.size()},
                              {middleAt, middleAt + middle.size()},
                              {lateAt, lateAt + late.size()},
                              {farAt, farAt + far.size()}};
    WAIT_FOR(w.writer.heldRanges() == expected);
    QCOMPARE(w.writer.writtenBytes(), qint64(head.size() + tail.size()));
    QCOMPARE(w.writer.queuedBytes(), qint64(0));
    QVERIFY(w.writer.heldAllocation() <= 64 * KiB);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.writer.placedByLink(), linked);
    QVERIFY(readFile(part) ==
            placed(farAt + far.size(), {{0, head + tail}, {middleAt, middle}, {lateAt, late}, {farAt, far}}));
    QCOMPARE(attributeOf(part, RangesAttribute), expected.toText());
}

void tst_FileWriter::concurrentReceives_data()
{
    QTest::addColumn<int>("positional"); // receives at their own offsets beside the appending one
    QTest::addColumn<bool>("held");      // they start while the writer holds, and place() comes midway
    QTest::addColumn<QByteArray>("partIn");

    QTest::newRow("two positional and an appending one, placed") << 2 << false << QByteArray("a");
    QTest::newRow("three positional and an appending one, placed") << 3 << false << QByteArray("a");
    QTest::newRow("three positional and an appending one, held, linked") << 3 << true << QByteArray("a");
    QTest::newRow("two positional and an appending one, held, copied") << 2 << true << QByteArray("b");
}

// One file from several connections at once, each received on the writer's thread into its own range: every
// byte at its place, each receive counted and ended on its own.
void tst_FileWriter::concurrentReceives()
{
    QFETCH(int, positional);
    QFETCH(bool, held);
    QFETCH(QByteArray, partIn);

    const int count = positional + 1;
    // Ranges of odd sizes that cross the step and the pipe.
    const qsizetype range = MiB + 12345;
    const QByteArray whole = pattern(count * range, 11);
    const QByteArray part = fresh(partIn) + "/f.part";
    std::vector<std::unique_ptr<SocketPair>> pairs;
    Watched w;
    QSignalSpy ended(&w.writer, &FileWriter::receiveEnded);
    w.writer.setMemoryLimit(64 * KiB);
    w.writer.hold(fresh("a"));
    if (!held)
        w.writer.place(part);
    for (int i = 0; i < count; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        QVERIFY(pairs.back()->writers() >= 0);
        // Receive 1 appends from byte 0; the others start at their ranges.
        w.writer.receive(pairs.back()->writers(), range, quint32(i + 1),
                         i == 0 ? FileWriter::AtEnd : i * range);
    }
    // Each connection sends part of its range, last one first, then the rest.
    const qsizetype first = range / 3;
    for (int i = count - 1; i >= 0; --i)
        QVERIFY(pairs[i]->send(whole.mid(i * range, first)));
    for (int i = 0; i < count; ++i)
        WAIT_FOR(w.writer.receivedBytes(quint32(i + 1)) == first);
    if (held)
        w.writer.place(part);
    for (int i = 0; i < count; ++i)
        QVERIFY(pairs[i]->send(whole.mid(i * range + first, range - first)));
    WAIT_FOR(ended.count() == count);
    for (const QList<QVariant>& end : std::as_const(ended)) {
        QCOMPARE(end.at(1).toInt(), FileWriter::ReceivedAll);
        QCOMPARE(end.at(2).toLongLong(), qint64(range));
    }
    for (int i = 0; i < count; ++i)
        QCOMPARE(w.writer.receivedBytes(quint32(i + 1)), qint64(range));
    QCOMPARE(w.writer.heldRanges(), (ByteRanges{{0, whole.size()}}));
    // Appends go on after what the appending receive put in.
    QCOMPARE(w.writer.writtenBytes(), qint64(range));
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QVERIFY(readFile(part) == whole);
    QCOMPARE(attributeOf(part, RangesAttribute), QByteArray("0-" + QByteArray::number(whole.size() - 1)));
    // The small file systems are shared by all the tests.
    QVERIFY(QFile::remove(QFile::decodeName(part)));
}

void tst_FileWriter::receiveLimitLowered_data()
{
    QTest::addColumn<qint64>("offset");    // of the lowered receive; AtEnd: it appends
    QTest::addColumn<qsizetype>("before"); // bytes it has received when the limit comes down
    QTest::addColumn<qsizetype>("limit");  // the new limit

    const qint64 atEnd = FileWriter::AtEnd;
    QTest::newRow("positional, not yet at the new limit: stops there")
        << qint64(MiB) << 300 * KiB << 500 * KiB;
    QTest::newRow("positional, already past it: ends at once, the excess not recorded")
        << qint64(MiB) << 300 * KiB << 200 * KiB;
    QTest::newRow("appending, not yet at the new limit: stops there") << atEnd << 300 * KiB << 500 * KiB;
    QTest::newRow("appending, already past it: ends at once, cut back") << atEnd << 300 * KiB << 200 * KiB;
}

// Another connection takes over the second part of a running receive's range: the first stops at the new
// limit, and the second's bytes are the file's past it.
void tst_FileWriter::receiveLimitLowered()
{
    QFETCH(qint64, offset);
    QFETCH(qsizetype, before);
    QFETCH(qsizetype, limit);

    const qint64 start = offset == FileWriter::AtEnd ? 0 : offset;
    const qsizetype range = MiB;
    const QByteArray whole = pattern(start + range, 21);
    const QByteArray part = fresh("a") + "/f.part";
    SocketPair first, second;
    QVERIFY(first.writers() >= 0 && second.writers() >= 0);
    Watched w;
    QSignalSpy ended(&w.writer, &FileWriter::receiveEnded);
    w.writer.place(part);
    w.writer.receive(first.writers(), range, 1, offset);
    // What the first connection sends past the new limit is not the file's: the second's bytes are.
    const QByteArray stray = pattern(range, 22);
    const auto firstSends = [&](qsizetype from, qsizetype to) {
        return first.send(whole.mid(start + from, qMax<qsizetype>(0, qMin(to, limit) - from)) +
                          stray.mid(qMax(from, limit), qMax<qsizetype>(0, to - qMax(from, limit))));
    };
    QVERIFY(firstSends(0, before));
    WAIT_FOR(w.writer.receivedBytes(1) == before);
    w.writer.setReceiveLimit(1, limit);
    w.writer.receive(second.writers(), range - limit, 2, start + limit);
    // It reads no further than its new limit, however much more its peer sends (which then finds the
    // connection closed).
    if (before < limit)
        firstSends(before, range);
    QVERIFY(second.send(whole.mid(start + limit)));
    WAIT_FOR(ended.count() == 2);
    QCOMPARE(ended.at(0).at(0).toUInt(), 1u);
    QCOMPARE(ended.at(0).at(1).toInt(), FileWriter::ReceivedAll);
    QCOMPARE(ended.at(0).at(2).toLongLong(), qint64(limit));
    QCOMPARE(w.writer.receivedBytes(1), qint64(limit));
    QCOMPARE(w.writer.receivedBytes(2), qint64(range - limit));
    QCOMPARE(w.writer.heldRanges(), (ByteRanges{{start, start + range}}));
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QVERIFY(readFile(part).mid(start) == whole.mid(start));
}

namespace {
// What the write hook of rangesNeverAhead() compares the record with, and what it found.
QByteArray watchedPart;
QByteArray watchedContent;
std::atomic<int> recordsChecked{0};
std::atomic<int> recordsAhead{0};
std::atomic<qint64> mostBehind{0};
FileWriter* watchedWriter = nullptr;

// Before each write: the record names no byte not yet in the file, and is not far behind what the writer
// holds. Each range is written from its start on, so a record ahead would end on bytes not yet written: the
// last ones of each range are compared.
void checkRecord()
{
    const QByteArray text = attributeOf(watchedPart, RangesAttribute);
    if (text == "<absent>")
        return;
    const std::optional<ByteRanges> recorded = ByteRanges::fromText(text, watchedContent.size());
    bool true_ = recorded.has_value();
    if (recorded) {
        const int fd = ::open(watchedPart.constData(), O_RDONLY | O_CLOEXEC);
        for (const ByteRanges::Range& r : recorded->ranges()) {
            const qint64 tail = qMin<qint64>(r.size(), 4 * KiB);
            QByteArray bytes(tail, '\0');
            true_ = true_ && ::pread(fd, bytes.data(), size_t(tail), r.end - tail) == tail &&
                    bytes == watchedContent.mid(r.end - tail, tail);
        }
        ::close(fd);
        mostBehind.store(qMax(mostBehind.load(), watchedWriter->heldRanges().total() - recorded->total()));
    }
    if (!true_)
        ++recordsAhead;
    ++recordsChecked;
}
} // namespace

// While a long file is written, appended and at positions, its record never names a byte not yet written,
// and lags at most RecordStep behind; once abandoned, it names exactly what the file holds.
void tst_FileWriter::rangesNeverAhead()
{
    const qsizetype appended = 12 * MiB + 5, positional = 9 * MiB + 7, at = 20 * MiB;
    watchedPart = fresh("a") + "/f.part";
    watchedContent = placed(at + positional, {{0, pattern(appended, 31)}, {at, pattern(positional, 32)}});
    recordsChecked = 0;
    recordsAhead = 0;
    mostBehind = 0;
    Watched w;
    watchedWriter = &w.writer;
    FileWriter::setWriteHook(checkRecord);
    w.writer.place(watchedPart);
    // Interleaved in pieces of 256 KiB, as chunks from two connections come.
    for (qsizetype done = 0; done < qMax(appended, positional); done += 256 * KiB) {
        if (done < appended)
            w.writer.append(watchedContent.mid(done, qMin(256 * KiB, appended - done)));
        if (done < positional)
            w.writer.writeAt(at + done, watchedContent.mid(at + done, qMin(256 * KiB, positional - done)));
    }
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    FileWriter::setWriteHook(nullptr);
    QCOMPARE(w.failed.count(), 0);
    QVERIFY(recordsChecked.load() > 50);
    QCOMPARE(recordsAhead.load(), 0);
    QVERIFY2(mostBehind.load() < FileWriter::RecordStep, QByteArray::number(mostBehind.load()));
    const ByteRanges all{{0, appended}, {at, at + positional}};
    QCOMPARE(attributeOf(watchedPart, RangesAttribute), all.toText());
    QVERIFY(readFile(watchedPart) == watchedContent);
    QVERIFY(QFile::remove(QFile::decodeName(watchedPart)));
}

void tst_FileWriter::resumeWithRanges_data()
{
    QTest::addColumn<QByteArray>("kept"); // as recorded
    QTest::addColumn<qsizetype>("fileSize");
    QTest::addColumn<bool>("link");
    QTest::addColumn<int>("failure");

    QTest::newRow("a prefix and a range: both kept, the rest cut off")
        << QByteArray("0-102399,204800-255999") << 300 * KiB << false << 0;
    QTest::newRow("only a range past a gap: appends start at 0")
        << QByteArray("204800-255999") << 256 * KiB << false << 0;
    QTest::newRow("nothing kept: a new empty file") << QByteArray("") << 300 * KiB << false << 0;
    QTest::newRow("a file that ends before the last kept byte")
        << QByteArray("0-102399,204800-255999") << 240 * KiB << false << int(ENODATA);
    QTest::newRow("a link is not followed") << QByteArray("0-102399") << 300 * KiB << true << int(ELOOP);
}

// Continuing a part that holds several ranges: their bytes stay untouched, the writer starts from them, and
// appends go on after their prefix.
void tst_FileWriter::resumeWithRanges()
{
    QFETCH(QByteArray, kept);
    QFETCH(qsizetype, fileSize);
    QFETCH(bool, link);
    QFETCH(int, failure);

    const qint64 total = 400 * KiB;
    const std::optional<ByteRanges> ranges = ByteRanges::fromText(kept, total);
    QVERIFY(ranges);
    const QByteArray folder = fresh("a");
    const QByteArray part = folder + "/f.part";
    const QByteArray before = pattern(fileSize, 41);
    QVERIFY(writeFile(link ? folder + "/target" : part, before));
    if (link)
        QVERIFY(::symlink("target", part.constData()) == 0);
    Watched w;
    w.writer.setResumeInfo("http://127.0.0.9/f", "\"v\"", total);
    w.writer.resume(part, *ranges);
    if (failure != 0) {
        WAIT_FOR(w.ended() > 0);
        QCOMPARE(w.failure(), failure);
        QVERIFY(readFile(link ? folder + "/target" : part) == before);
        return;
    }
    WAIT_FOR(w.writer.heldRanges() == *ranges);
    QCOMPARE(w.writer.writtenBytes(), ranges->prefix());
    const QByteArray tail = pattern(10 * KiB, 42);
    w.writer.append(tail);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    const QByteArray after = readFile(part);
    for (const ByteRanges::Range& r : ranges->ranges())
        QVERIFY(after.mid(r.first, r.size()) == before.mid(r.first, r.size()));
    QVERIFY(after.mid(ranges->prefix(), tail.size()) == tail);
    const qint64 end = ranges->isEmpty() ? 0 : ranges->ranges().back().end;
    QCOMPARE(after.size(), qMax(end, ranges->prefix() + tail.size()));
    ByteRanges expected = *ranges;
    expected.add(ranges->prefix(), ranges->prefix() + tail.size());
    const FileWriter::ResumeInfo info = FileWriter::readResumeInfo(part);
    QVERIFY(info.ranges);
    QCOMPARE(*info.ranges, expected);
    QCOMPARE(info.validator, QByteArray("\"v\""));
}

void tst_FileWriter::recordedRanges_data()
{
    QTest::addColumn<QByteArray>("recorded"); // "<absent>": no attribute
    QTest::addColumn<qsizetype>("fileSize");
    QTest::addColumn<QByteArray>("ranges"); // "<none>": not trusted or absent
    QTest::addColumn<bool>("validatorKept");

    QTest::newRow("as written") << QByteArray("0-99,200-299") << qsizetype(300) << QByteArray("0-99,200-299")
                                << true;
    QTest::newRow("empty: nothing held") << QByteArray("") << qsizetype(300) << QByteArray("") << true;
    QTest::newRow("absent: an older part, its size is its prefix")
        << QByteArray("<absent>") << qsizetype(300) << QByteArray("<none>") << true;
    QTest::newRow("not the stored form: proves nothing")
        << QByteArray("0-99;200-299") << qsizetype(300) << QByteArray("<none>") << false;
    QTest::newRow("out of order: proves nothing")
        << QByteArray("200-299,0-99") << qsizetype(300) << QByteArray("<none>") << false;
    QTest::newRow("past the total: proves nothing")
        << QByteArray("0-99,900-1000") << qsizetype(2000) << QByteArray("<none>") << false;
    QTest::newRow("past the file's end: proves nothing")
        << QByteArray("0-99,200-299") << qsizetype(250) << QByteArray("<none>") << false;
}

// The record read back from a part left behind: trusted only as the writer writes it.
void tst_FileWriter::recordedRanges()
{
    QFETCH(QByteArray, recorded);
    QFETCH(qsizetype, fileSize);
    QFETCH(QByteArray, ranges);
    QFETCH(bool, validatorKept);

    const QByteArray part = fresh("a") + "/f.part";
    QVERIFY(writeFile(part, pattern(fileSize, 51)));
    QVERIFY(::setxattr(part.constData(), "user.tarnwick.validator", "\"v\"", 3, 0) == 0);
    QVERIFY(::setxattr(part.constData(), "user.tarnwick.size", "1000", 4, 0) == 0);
    if (recorded != "<absent>")
        QVERIFY(::setxattr(part.constData(), RangesAttribute, recorded.constData(), size_t(recorded.size()),
                           0) == 0);
    const FileWriter::ResumeInfo info = FileWriter::readResumeInfo(part);
    QCOMPARE(info.size, qint64(fileSize));
    QCOMPARE(info.totalSize, qint64(1000));
    QCOMPARE(info.validator, validatorKept ? QByteArray("\"v\"") : QByteArray());
    if (ranges == "<none>")
        QVERIFY(!info.ranges);
    else
        QCOMPARE(info.ranges ? info.ranges->toText() : QByteArray("<none>"), ranges);
}

// A connection read on a thread of its own hands its chunks to the writer from there, appended and at their
// positions, while the owner's thread keeps the writer: every byte lands at its place.
void tst_FileWriter::fedFromAnotherThread()
{
    const QByteArray part = fresh("a") + "/f.part";
    const qsizetype half = 2 * MiB;
    const QByteArray whole = pattern(2 * half, 61);
    Watched w;
    w.writer.place(part);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (qsizetype at = 0; at < half; at += 64 * KiB) {
            w.writer.append(whole.mid(at, 64 * KiB));
            w.writer.writeAt(half + at, whole.mid(half + at, 64 * KiB));
            // As a reader does: it stops above the high-water mark and goes on once the writer caught up.
            while (w.writer.queuedBytes() > FileWriter::HighWater)
                std::this_thread::yield();
        }
        done = true;
    });
    WAIT_FOR(done.load());
    reader.join();
    WAIT_FOR(w.writer.queuedBytes() == 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.writer.heldRanges().toText(), (ByteRanges{{0, whole.size()}}).toText());
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QVERIFY(readFile(part) == whole);
    // The small file systems are shared by all the tests.
    QVERIFY(QFile::remove(QFile::decodeName(part)));
}

// Each connection's silence is its own: bytes on one do not make another that sends nothing look alive. (Time
// on the disk is left out, but it lies within the time that passed, so the quiet one's figure only grows.)
void tst_FileWriter::quietPerReceive()
{
    const QByteArray part = fresh("a") + "/f.part";
    SocketPair busy, quiet;
    QVERIFY(busy.writers() >= 0 && quiet.writers() >= 0);
    Watched w;
    w.writer.place(part);
    w.writer.receive(busy.writers(), MiB, 1, 0);
    w.writer.receive(quiet.writers(), MiB, 2, MiB);
    QVERIFY(quiet.send(pattern(KiB, 71)));
    WAIT_FOR(w.writer.receivedBytes(2) == KiB);
    WAIT_FOR(w.writer.socketQuietFor(2) >= 200);
    const qint64 before = w.writer.socketQuietFor(2);
    QVERIFY(busy.send(pattern(256 * KiB, 72)));
    WAIT_FOR(w.writer.receivedBytes(1) == 256 * KiB);
    QVERIFY(w.writer.socketQuietFor(1) < w.writer.socketQuietFor(2));
    QVERIFY(w.writer.socketQuietFor(2) >= before);
    w.writer.endReceive(1, 256 * KiB);
    w.writer.endReceive(2, KiB);
    w.writer.abandon();
    WAIT_FOR(w.ended() > 0);
    QCOMPARE(w.failed.count(), 0);
    QCOMPARE(w.writer.socketQuietFor(2), qint64(0));
    QCOMPARE(attributeOf(part, RangesAttribute), QByteArray("0-262143,1048576-1049599"));
}

QTEST_GUILESS_MAIN(tst_FileWriter)
#include "tst_filewriter.moc"
