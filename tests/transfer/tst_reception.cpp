/*
 * Runs whole downloads against a peer on a loopback address and checks what the user would see and
 * what lies on the disk. A test creates a FakeView, calls begin() to set the dialog's path and
 * wait for the request, and then feeds the answer through deliver(), or through the peer directly
 * where the download is expected to reconnect or fail. init() and cleanup() give each run its own
 * peer and output folder, which the helpers reach through the members. Effects that the writer or
 * a new connection brings about later are polled with the QTRY macros, because they happen only
 * while the event loop runs.
 */
#include "failure.h"
#include "fakeview.h"
#include "testpeer.h"

#include <QAbstractSocket>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// The reading of the response: header, save prompt, held data and the body in the file, through the real
// socket and a loopback peer that sends its chunks when the test says.
class tst_Reception final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QTest calls init() before and cleanup() after each data row, not just once per test
    // function, so no row finds the files or connections of the one before it.
    void init();
    void cleanup();

    void bodyInChunksLandsInFile();
    void chunksDuringPromptAreHeld_data();
    void chunksDuringPromptAreHeld();
    void splitHeaderIsGathered_data();
    void splitHeaderIsGathered();
    void endlessHeaderIsTooLong();
    void htmlMarker_data();
    void htmlMarker();
    void sizeLine_data();
    void sizeLine();
    void unusableSizeValue_data();
    void unusableSizeValue();
    void noSizeLine_data();
    void noSizeLine();
    void statusLine_data();
    void statusLine();
    void cancelledPrompt();
    void blankName();
    void rememberedFolder_data();
    void rememberedFolder();
    void moreBodyThanAnnounced_data();
    void moreBodyThanAnnounced();
    void dropsAtEveryPhase_data();
    void dropsAtEveryPhase();
    void answersToContinue_data();
    void answersToContinue();
    void busyServerIsAskedAgain_data();
    void busyServerIsAskedAgain();
    void stopWhileWaitingAsAsked();
    void partToPlainRequest_data();
    void partToPlainRequest();
    void partToLaterPlainRequest_data();
    void partToLaterPlainRequest();
    void leftPartIsContinuedOnlyWhenSame_data();
    void leftPartIsContinuedOnlyWhenSame();
    void existingFileIsReplaced_data();
    void existingFileIsReplaced();
    void redirectsAreFollowed_data();
    void redirectsAreFollowed();
    void redirectLoopEnds();
    void heldDataPastTheMemoryLimitWaitOnDisk();
    void fullDiskWhileHolding();

private:
    // Starts the download of song.mp3 and waits for its request; the dialog will choose it in the out folder.
    bool begin(FakeView& win, const QByteArray& suggestedName = "song.mp3");
    // Sends one chunk and waits until the download has handled it and a prompt it opened that the fake
    // answers by itself has been answered.
    bool deliver(FakeView& win, const QByteArray& chunk);
    QByteArray chosenPath() const { return QFile::encodeName(m_out->filePath(QStringLiteral("song.mp3"))); }
    QByteArray saved() const;
    QByteArray partBytes() const;
    // Lists plain files only, sorted by name. Folders that a test makes in the output folder, such
    // as "cache" or "sub", therefore do not show up in the comparisons.
    QStringList outFiles() const { return QDir(m_out->path()).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    static constexpr const char* Address = "127.0.0.20";
    static constexpr const char* Url = "http://127.0.0.20/dir/song.mp3";
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
    // Empty while nothing is mounted. A test sets it only after its mount() succeeded, and
    // cleanup() then unmounts the path even if the test failed half-way.
    QByteArray m_mountPoint;
};

namespace {

// The status line with its line end but without the blank line, so that tests can append fields.
// The header is complete only when a further "\r\n" follows the last field.
const QByteArray Ok = QByteArrayLiteral("HTTP/1.0 200 OK\r\n");

// A complete header including the blank line: whatever is appended to it is body.
QByteArray header(qint64 size)
{
    return Ok + "Server: loopback\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
}

// Every byte value, NUL, CR and LF among them.
QByteArray binary(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Since 7 is odd, 256 bytes in a row hold each value exactly once: seed 0 starts 0, 7, 14. Two
    // seeds below 256 differ at each position, so bytes from the wrong version of a file are
    // noticed wherever they land.
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return bytes;
}

// A prompt of the download is open that the fake answers by itself at the next turn of the event loop.
bool answerPending(FakeView& win)
{
    if (!win.download.promptOpen())
        return false;
    // The save dialog and the view's questions have separate autoAnswer switches; the one that
    // counts belongs to the prompt now showing. With that switch off the result is false, so
    // deliver() returns with the prompt still open and the test answers it itself.
    return win.dialog.showing ? win.dialog.autoAnswer : win.autoAnswer;
}

// Points the user's cache folder somewhere else for one test.
class CacheHome final
{
public:
    // The old value is read in the initializer list, which runs before the body overwrites the
    // variable.
    explicit CacheHome(const QByteArray& folder) : m_old(qgetenv("XDG_CACHE_HOME"))
    {
        qputenv("XDG_CACHE_HOME", folder);
    }
    // A null value means that the variable was not set at all. It is then removed again, because
    // setting it to an empty string would not be the same state.
    ~CacheHome() { m_old.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", m_old); }
    Q_DISABLE_COPY_MOVE(CacheHome)

private:
    QByteArray m_old;
};

// Descriptors of this process open on files in a folder, deleted or unnamed ones included.
int descriptorsInto(const QByteArray& folder)
{
    int count = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System);
    for (const QString& fd : fds) {
        char target[4096];
        const QByteArray link = "/proc/self/fd/" + fd.toLatin1();
        // readlink() does not end its result with a NUL; n alone says how long it is. It is
        // negative for a descriptor closed since the listing, as the one used for the listing
        // itself may be, and that entry is passed over.
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        // The added slash keeps a sibling such as "cache2" from being counted for "cache".
        if (n > 0 && QByteArray(target, n).startsWith(folder + '/'))
            ++count;
    }
    return count;
}

// What the writer keeps in memory while the prompt is open before the rest goes to disk.
constexpr qsizetype HeldInMemory = 4 << 20;

const QString HtmlQuestion = QStringLiteral("File appears to be an HTML/Text,\r\n do you wish to view it?");

} // namespace

void tst_Reception::initTestCase()
{
    testSettings::useTemporaryHome();
}

void tst_Reception::init()
{
    m_peer = std::make_unique<TestPeer>(QString::fromLatin1(Address));
    // A failure here makes QTest skip the test function, so no test runs against a peer that is
    // not listening.
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    // Some tests leave a remembered save folder behind. Without this the next one would be offered
    // that folder in front of the name, where for example bodyInChunksLandsInFile() expects the
    // name alone.
    testSettings::clear();
}

void tst_Reception::cleanup()
{
    // Must come before m_out is reset: a folder that is or contains a mount point cannot be
    // removed, so the temporary folder would stay behind. MNT_DETACH takes the mount out of the
    // tree even while something still has a file open on it.
    if (!m_mountPoint.isEmpty())
        ::umount2(m_mountPoint.constData(), MNT_DETACH);
    m_mountPoint.clear();
    m_peer.reset();
    m_out.reset();
}

bool tst_Reception::begin(FakeView& win, const QByteArray& suggestedName)
{
    // Set before the start, so that the dialog has its answer whenever it opens. A test that wants
    // another path replaces it after begin() and before it delivers the header.
    win.dialog.chosenPath = chosenPath();
    win.start(Url, suggestedName);
    return m_peer->waitForRequest();
}

bool tst_Reception::deliver(FakeView& win, const QByteArray& chunk)
{
    // The count is taken before the send, so the handling of this chunk cannot be missed.
    // qWaitFor() runs the event loop, in which peer, download and fake all make their progress; on
    // a timeout it returns false and the caller's QVERIFY ends the test.
    const int before = win.chunksHandled;
    m_peer->send(chunk);
    // The file is whole once the writer has put it in place: that is waited for too.
    return QTest::qWaitFor([&] {
        return win.chunksHandled > before && !answerPending(win) &&
               win.download.state() != Download::State::Finishing;
    });
}

QByteArray tst_Reception::saved() const
{
    QFile file(QFile::decodeName(chosenPath()));
    // The marker text keeps a missing file apart from an empty one, which is a valid result for a
    // download of size 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// Reads what is there at this moment and does not wait. The writer may be behind the bytes already
// received, so tests poll this with QTRY_COMPARE while a download is under way.
QByteArray tst_Reception::partBytes() const
{
    QFile file(QFile::decodeName(chosenPath() + ".part"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_Reception::bodyInChunksLandsInFile()
{
    const QByteArray body = binary(300);
    FakeView win;
    QVERIFY(begin(win));

    // Header and the first third of the body come in one chunk: the body bytes behind the blank
    // line must be counted and saved like those of later chunks.
    QVERIFY(deliver(win, header(300) + body.first(100)));
    QCOMPARE(win.dialog.shows, 1);
    QCOMPARE(win.dialog.offeredName, QByteArray("song.mp3"));
    QCOMPARE(win.dialog.filter, QStringLiteral("MP3 (*.mp3)|*.mp3|All File (*.*)|*.*"));
    QCOMPARE(win.dialog.options,
             AbstractSaveDialog::Option::OverwritePrompt | AbstractSaveDialog::Option::PathMustExist);
    QCOMPARE(win.sizeCaption, QStringLiteral("300"));
    QCOMPARE(win.barMax, 300.0f);
    QCOMPARE(win.barValue, 100.0f);
    QVERIFY(win.meterEnabled);
    // Stays off until the file is whole; it is checked again after the second chunk and is on only
    // after the third.
    QVERIFY(!win.gotoEnabled);
    QCOMPARE(win.download.state(), Download::State::Transferring);
    QCOMPARE(win.captions, QStringList{QStringLiteral("33%  song.mp3")});

    QVERIFY(deliver(win, body.sliced(100, 100)));
    QCOMPARE(win.downCaption, QStringLiteral("200"));
    // The percentage is rounded, not cut: 200 of 300 is 66.7 and shows as 67, while 100 of 300 is
    // 33.3 and shows as 33.
    QCOMPARE(win.lastCaption(), QStringLiteral("67%  song.mp3"));
    QVERIFY(!win.gotoEnabled);
    // Until the last byte the file has only its .part name.
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3.part")});

    QVERIFY(deliver(win, body.sliced(200)));
    QCOMPARE(win.captions, (QStringList{QStringLiteral("33%  song.mp3"), QStringLiteral("67%  song.mp3"),
                                        QStringLiteral("100%  song.mp3")}));
    QCOMPARE(win.downCaption, QStringLiteral("300"));
    QCOMPARE(win.barValue, 300.0f);
    QVERIFY(win.gotoEnabled);
    QVERIFY(win.openEnabled);
    QVERIFY(!win.meterEnabled);
    // The test never asks the peer to close, so the download must end the connection by itself
    // when the announced 300 bytes are in.
    QVERIFY(win.download.sock().isClosed());
    QCOMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(win.download.chosenPath(), chosenPath());
    // Completion leaves the window open, since the user can still use the buttons enabled above.
    QCOMPARE(win.unloads, 0);
    QCOMPARE(saved(), body);
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
}

void tst_Reception::chunksDuringPromptAreHeld_data()
{
    QTest::addColumn<QByteArray>("firstBody");
    QTest::addColumn<QByteArrayList>("held");
    QTest::addColumn<QByteArrayList>("later");

    QTest::newRow("body in the first chunk, two held, one later")
        << QByteArray("abcd") << QByteArrayList{"HELD1", "HELD22"} << QByteArrayList{"later77"};
    // Here the whole file arrives while the prompt is open, so the answer alone has to complete
    // the download; no later chunk comes to trigger it.
    QTest::newRow("header-only first chunk, held chunks complete the file")
        << QByteArray() << QByteArrayList{"HELD1", binary(5000)} << QByteArrayList{};
}

// The save prompt's answer comes after several chunks were held: they wait, counted but unwritten, and go
// to the file behind the first chunk's body, in order.
void tst_Reception::chunksDuringPromptAreHeld()
{
    QFETCH(QByteArray, firstBody);
    QFETCH(QByteArrayList, held);
    QFETCH(QByteArrayList, later);
    // The announced size covers all three groups. In the first row that is 4 + 11 + 7 = 22 bytes,
    // of which 15 are in when the prompt is answered.
    const QByteArray body = firstBody + held.join() + later.join();

    FakeView win;
    // Leaves the prompt open across the deliveries below until respond() is called.
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + firstBody));
    for (const QByteArray& chunk : std::as_const(held))
        QVERIFY(deliver(win, chunk));
    QVERIFY(win.dialog.showing);
    QVERIFY(outFiles().isEmpty());
    QCOMPARE(win.download.bytesReceived(), firstBody.size() + held.join().size());
    // One caption for each held chunk and none for the chunk that opened the prompt: two in the
    // first row. The answer adds a third when the download goes on to transfer.
    QCOMPARE(win.captions.size(), held.size());

    win.dialog.respond();
    // Putting the file in place takes a while after the last byte. Waiting until Finishing is over
    // makes the state checks below meaningful in both rows.
    QTRY_VERIFY(win.download.state() != Download::State::Finishing);
    if (later.isEmpty()) {
        QCOMPARE(win.download.state(), Download::State::Complete);
    } else {
        QCOMPARE(win.download.state(), Download::State::Transferring);
        QCOMPARE(win.captions.size(), held.size() + 1);
        // Shows the order on disk before anything later arrives: the first chunk's body, then the
        // held chunks as they came.
        QTRY_COMPARE(partBytes(), firstBody + held.join());
    }
    for (const QByteArray& chunk : std::as_const(later))
        QVERIFY(deliver(win, chunk));

    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QCOMPARE(win.download.bytesReceived(), body.size());
    QCOMPARE(saved(), body);
}

void tst_Reception::splitHeaderIsGathered_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QByteArray>("body");

    const QByteArray whole = header(6) + "abcdef";
    // Position of the line end of the last field. The body starts at blank + 4, and the rows below
    // cut the four bytes in between at different places.
    const qsizetype blank = whole.indexOf("\r\n\r\n");
    QTest::newRow("split inside the status line")
        << QByteArrayList{whole.first(3), whole.sliced(3)} << 6 << QByteArray("abcdef");
    // After the first chunk the value reads 1. A size taken before the header is complete would be
    // 1 instead of 12.
    QTest::newRow("split inside the size value")
        << QByteArrayList{Ok + "Content-Length: 1", "2\r\n\r\nabcdef", "ghijkl"} << 12
        << QByteArray("abcdefghijkl");
    // The first chunk ends in "\r\n\r", so the end of the header can be recognised only from the
    // old and the new bytes together.
    QTest::newRow("split inside the blank line")
        << QByteArrayList{whole.first(blank + 3), whole.sliced(blank + 3)} << 6 << QByteArray("abcdef");
    // The second chunk is five bytes, the "\r\n" of the blank line and "abc"; the third is "def".
    // The end of the header and the start of the body thus share a chunk.
    QTest::newRow("split between the two line ends, body after")
        << QByteArrayList{whole.first(blank + 2), whole.sliced(blank + 2, 5), whole.sliced(blank + 7)} << 6
        << QByteArray("abcdef");
    QTest::newRow("header in three pieces, then the body")
        << QByteArrayList{whole.first(10), whole.sliced(10, 20), whole.sliced(30, blank + 4 - 30), "abcdef"}
        << 6 << QByteArray("abcdef");
    const QByteArray pad = "X-Pad: " + QByteArray(20000, 'p') + "\r\n";
    QTest::newRow("long header over several chunks")
        << QByteArrayList{Ok + "Content-Length: 3\r\n" + pad.first(9000), pad.sliced(9000), "\r\nxyz"} << 3
        << QByteArray("xyz");
    // A bare LF counts as a line end too: the first chunk's last LF and the second chunk's first
    // make the blank line.
    QTest::newRow("lines ending in LF alone, split inside the blank line")
        << QByteArrayList{"HTTP/1.0 200 OK\nContent-Length: 6\n", "\nabcdef"} << 6 << QByteArray("abcdef");
    // Close to 200 kB and so still under the 256 KiB limit that endlessHeaderIsTooLong() crosses.
    // A long header within the limit has to be gathered, not refused.
    const QByteArray cookie = "Set-Cookie: " + QByteArray(200000, 'c') + "\r\n";
    QTest::newRow("a 200 kB cookie before the size, over several chunks")
        << QByteArrayList{Ok + cookie.first(70000), cookie.sliced(70000, 70000), cookie.sliced(140000),
                          "Content-Length: 3\r\n\r\nxyz"}
        << 3 << QByteArray("xyz");
}

void tst_Reception::splitHeaderIsGathered()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, fileSize);
    QFETCH(QByteArray, body);

    FakeView win;
    QVERIFY(begin(win));
    for (const QByteArray& chunk : std::as_const(chunks)) {
        QVERIFY(deliver(win, chunk));
        // No prompt has been shown yet, so the header is still incomplete. Until then its bytes
        // must not count as received, nor may a caption appear.
        if (win.dialog.shows == 0) {
            QVERIFY(win.captions.isEmpty());
            QCOMPARE(win.download.bytesReceived(), 0);
        }
    }
    QCOMPARE(win.download.fileSize(), fileSize);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QCOMPARE(saved(), body);
}

// Past 256 KiB a header is refused before its end has come.
void tst_Reception::endlessHeaderIsTooLong()
{
    FakeView win;
    QVERIFY(begin(win));
    // The padding alone is 256 KiB, so with the fields before it the limit is passed, and no blank
    // line ever comes. It is sent directly and not through deliver(), because the refusal may come
    // only after several reads.
    m_peer->send(Ok + "Content-Length: 3\r\nX-Pad: " + QByteArray(256 * 1024, 'p'));
    QTRY_COMPARE(win.captions, QStringList{QStringLiteral("Error The answer's header is too long")});
    QVERIFY(win.download.sock().isClosed());
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.unloads, 0);
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::htmlMarker_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<bool>("html");
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<QByteArray>("body"); // saved when not HTML

    QTest::newRow("mixed-case marker, answered Yes")
        << QByteArrayList{Ok + "Content-type: TEXT/HTML\r\nContent-Length: 4\r\n\r\nbody"} << true << true
        << QByteArray();
    QTest::newRow("marker with a character set, answered No")
        << QByteArrayList{Ok + "Content-Type: text/html; charset=iso-8859-1\r\nContent-Length: 4\r\n\r\nbody"}
        << true << false << QByteArray();
    // The HTML question comes before the check for a missing length: the same answer with an audio
    // type ends in the error that noSizeLine() expects.
    QTest::newRow("marker without a Content-Length field, answered Yes")
        << QByteArrayList{Ok + "Content-Type: text/html\r\n\r\n<html>"} << true << true << QByteArray();
    QTest::newRow("no blank after the colon, answered No")
        << QByteArrayList{Ok + "Content-Type:text/html\r\nContent-Length: 4\r\n\r\nbody"} << true << false
        << QByteArray();
    // The marker counts only in the header. Here it is the first line of the body, 25 bytes with
    // its line end, and has to be saved as content.
    QTest::newRow("a mailbox whose first message is HTML is saved")
        << QByteArrayList{Ok + "Content-Type: application/mbox\r\nContent-Length: 25\r\n\r\n"
                               "Content-Type: text/html\r\n"}
        << false << true << QByteArray("Content-Type: text/html\r\n");
    QTest::newRow("the marker in the body with no type at all is saved")
        << QByteArrayList{header(23) + "Content-Type: text/html"} << false << true
        << QByteArray("Content-Type: text/html");
    // Field names are compared whole; a longer name that merely ends in Content-Type says nothing
    // about the type.
    QTest::newRow("the marker in another field is not HTML")
        << QByteArrayList{Ok + "X-Content-Type: text/html\r\nContent-Length: 4\r\n\r\nbody"} << false << true
        << QByteArray("body");
    // The 404 does not show as an error caption here, as it does for the plain text body in
    // statusLine(): the question about HTML is put first.
    QTest::newRow("an error page that announces HTML is asked about first")
        << QByteArrayList{"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>"} << true << false
        << QByteArray();
    // 4 + 23 = 27 bytes of body. The second chunk looks like a header line but comes after the
    // blank line, so it is file content.
    QTest::newRow("marker in a later chunk is not looked for")
        << QByteArrayList{header(27) + "body", "Content-Type: text/html"} << false << true
        << QByteArray("bodyContent-Type: text/html");
}

void tst_Reception::htmlMarker()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(bool, html);
    QFETCH(bool, answerYes);
    QFETCH(QByteArray, body);

    FakeView win;
    win.autoAnswer = false; // the question is answered once the test has seen it open
    QVERIFY(begin(win));
    for (const QByteArray& chunk : std::as_const(chunks))
        QVERIFY(deliver(win, chunk));

    if (html) {
        QCOMPARE(win.questions, QStringList{HtmlQuestion});
        QVERIFY(win.download.promptOpen());
        // The download is not over while the question is open although its connection is already
        // closed. Only the answer ends it and makes the window go.
        QVERIFY(!win.download.hasEnded());
        QCOMPARE(win.unloads, 0);
        QVERIFY(win.download.sock().isClosed());
        win.answerQuestion(answerYes);
        // Yes hands the download's URL to the shell; No hands over nothing. In both cases the
        // window goes once and no save prompt is shown.
        QCOMPARE(win.shellUrls, answerYes ? QList<QByteArray>{Url} : QList<QByteArray>{});
        QCOMPARE(win.unloads, 1);
        QCOMPARE(win.dialog.shows, 0);
        QVERIFY(win.captions.isEmpty());
        QVERIFY(win.download.sock().isClosed());
        QVERIFY(outFiles().isEmpty());
    } else {
        QVERIFY(win.questions.isEmpty());
        QVERIFY(win.shellUrls.isEmpty());
        QCOMPARE(win.unloads, 0);
        QVERIFY(win.gotoEnabled);
        QCOMPARE(saved(), body);
    }
}

void tst_Reception::sizeLine_data()
{
    QTest::addColumn<QByteArray>("sizeLine");
    QTest::addColumn<int>("fileSize");

    QTest::newRow("no blank after the colon") << QByteArray("Content-Length:4000") << 4000;
    // Taking the first line that contains the name would give 5; the name has to match from the
    // start of the line.
    QTest::newRow("a longer name ending in the name comes first")
        << QByteArray("X-Original-Content-Length: 5\r\nContent-Length: 4000") << 4000;
    QTest::newRow("a 40 kB cookie before it")
        << "Set-Cookie: " + QByteArray(40000, 'c') + "\r\nContent-Length: 4000" << 4000;
    // Repeated fields are accepted as long as they agree, whatever the case of their names.
    // unusableSizeValue() covers two that differ.
    QTest::newRow("twice the same") << QByteArray("Content-Length: 12\r\ncontent-length: 12") << 12;
    QTest::newRow("blanks around the value") << QByteArray("Content-Length:   12  ") << 12;
    QTest::newRow("name in lower case") << QByteArray("content-length: 5") << 5;
    // With size 0 the download is complete as soon as the header has been read and the prompt
    // answered, and an empty file must still be created.
    QTest::newRow("size 0: an empty file") << QByteArray("Content-Length: 0") << 0;
}

void tst_Reception::sizeLine()
{
    QFETCH(QByteArray, sizeLine);
    QFETCH(int, fileSize);
    const QByteArray body = binary(fileSize);

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + sizeLine + "\r\n\r\n" + body));
    QCOMPARE(win.download.fileSize(), fileSize);
    QCOMPARE(win.sizeCaption, QString::number(fileSize));
    QCOMPARE(win.barMax, float(fileSize));
    QCOMPARE(win.barValue, float(fileSize));
    // A percentage of zero bytes would need a division by zero, so an empty file shows the name
    // without a number, the two blanks in front of it remaining.
    QCOMPARE(win.lastCaption(), fileSize ? QStringLiteral("100%  song.mp3") : QStringLiteral("  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.meterEnabled);
    QCOMPARE(saved(), body);
}

void tst_Reception::unusableSizeValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("caption");

    const QString unreadable = QStringLiteral("Error The answer's length is not readable");
    QTest::newRow("not a number") << QByteArray("abc") << unreadable;
    QTest::newRow("a fraction") << QByteArray("12.5") << unreadable;
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold. Read carelessly
    // it would wrap to a negative size.
    QTest::newRow("one beyond 64 bits") << QByteArray("9223372036854775808") << unreadable;
    QTest::newRow("far beyond 64 bits") << QByteArray("99999999999999999999") << unreadable;
    QTest::newRow("negative") << QByteArray("-5") << unreadable;
    QTest::newRow("empty") << QByteArray() << unreadable;
    // The value carries its own line end and so puts a second Content-Length field into the header
    // the test builds.
    QTest::newRow("two that differ") << QByteArray("4\r\nContent-Length: 5") << unreadable;
    // Two lengths that contradict each other are refused before the HTML question, unlike a
    // missing length, which gives way to it.
    QTest::newRow("an HTML page with two that differ")
        << QByteArray("4\r\nContent-Length: 5\r\nContent-Type: text/html") << unreadable;
}

void tst_Reception::unusableSizeValue()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, caption);

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + "Content-Length: " + value + "\r\n\r\nbody"));
    QCOMPARE(win.captions, QStringList{caption});
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.unloads, 0);
    // A header with an unusable size ends the download before any prompt, and the body bytes in
    // the same chunk are not written anywhere.
    QVERIFY(!win.gotoEnabled);
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::noSizeLine_data()
{
    QTest::addColumn<QByteArrayList>("chunks");

    const QByteArray head = Ok + "Content-Type: audio/mpeg\r\n\r\n";
    // The error is due as soon as the header is complete; the download must not wait for a body
    // whose end it could not recognise.
    QTest::newRow("header alone, the body to come later") << QByteArrayList{head};
    // 200 bytes of body come along with the header, yet none of them may be counted:
    // bytesReceived() stays 0 in each of these rows.
    QTest::newRow("header and a body longer than the bar's Max")
        << QByteArrayList{head + QByteArray(200, 'b')};
    QTest::newRow("the size only in another field")
        << QByteArrayList{Ok + "X-Original-Content-Length: 2\r\n\r\nab"};
    // The cut falls between the CR and the LF of the last field, so the first chunk must cause no
    // caption. The error then appears once, after the second.
    QTest::newRow("header in two chunks") << QByteArrayList{Ok + "Server: t\r", "\n\r\nbody"};
}

// Without a size the end of the body cannot be told: the user is told so, and nothing is saved.
void tst_Reception::noSizeLine()
{
    QFETCH(QByteArrayList, chunks);

    FakeView win;
    QVERIFY(begin(win));
    for (const QByteArray& chunk : std::as_const(chunks))
        QVERIFY(deliver(win, chunk));
    QCOMPARE(win.captions, QStringList{QStringLiteral("Error The server did not say how long the file is")});
    QCOMPARE(win.download.bytesReceived(), 0);
    QVERIFY(!win.gotoEnabled);
    QVERIFY(!win.openEnabled);
    QVERIFY(!win.meterEnabled);
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.unloads, 0);
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::statusLine_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("caption"); // empty: the body is saved

    // Starts with the line end of the status line that is put in front of it, and announces the 9
    // bytes of "not found". A refused answer is thus refused for its status and not for a broken
    // header.
    const QByteArray sized = "\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
    QTest::newRow("404 with a plain text body")
        << "HTTP/1.0 404 Not Found" + sized << QStringLiteral("Error 404 Not Found");
    // A redirect that names no usable target cannot be followed, so its status is reported like
    // any other error. The same holds below for a target of a scheme other than HTTP.
    QTest::newRow("301 without a Location")
        << QByteArray("HTTP/1.0 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n")
        << QStringLiteral("Error 301 Moved Permanently");
    QTest::newRow("302 to another scheme")
        << QByteArray("HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.20/a\r\n\r\n")
        << QStringLiteral("Error 302 Found");
    // The status is judged before the length: the user sees the server's error and not the message
    // about the missing size.
    QTest::newRow("500 without a Content-Length field")
        << QByteArray("HTTP/1.1 500 Internal Server Error\r\n\r\n")
        << QStringLiteral("Error 500 Internal Server Error");
    QTest::newRow("reason as the server sent it")
        << "http/1.1 403 nein, danke" + sized << QStringLiteral("Error 403 nein, danke");
    // Without a reason the caption ends after the code, with no blank left over.
    QTest::newRow("no reason") << "HTTP/1.0 404" + sized << QStringLiteral("Error 404");
    QTest::newRow("a code that is not three digits")
        << "HTTP/1.0 2000 OK" + sized << QStringLiteral("Error 2000 OK");
    QTest::newRow("a version that cannot be read")
        << "HTTP/one 200 OK" + sized << QStringLiteral("Error 200 OK");
    QTest::newRow("no status at all") << "HTTP/1.0" + sized << QStringLiteral("Error HTTP/1.0");
    // A 206 whose range covers all 9 of 9 bytes is as good as a 200. partToPlainRequest() covers
    // parts that do not.
    QTest::newRow("206 of the whole file is a success")
        << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-8/9" + sized << QString();
    QTest::newRow("200 without a reason is a success") << "HTTP/1.0 200" + sized << QString();
    // A first line that does not start with HTTP is not read as a status, so the 404 in it does
    // not stop the download.
    QTest::newRow("a first line of another kind is not judged") << "ICY 404 Not Found" + sized << QString();
}

// An answer other than a success is never a file: no prompt, the file of the same name is left alone.
void tst_Reception::statusLine()
{
    QFETCH(QByteArray, response);
    QFETCH(QString, caption);
    {
        QFile old(QFile::decodeName(chosenPath()));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // An earlier file under the chosen name. The error rows must leave it untouched, while the
        // success rows replace it with the 9 bytes of the answer.
        QCOMPARE(old.write("good file"), 9);
    }

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, response));
    if (caption.isEmpty()) {
        QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
        QCOMPARE(saved(), QByteArray("not found"));
        return;
    }
    QCOMPARE(win.captions, QStringList{caption});
    QCOMPARE(win.dialog.shows, 0);
    QVERIFY(win.questions.isEmpty());
    QCOMPARE(win.unloads, 0);
    QVERIFY(!win.gotoEnabled);
    // Only a server's own failure may be over on another try.
    const bool serverFailed = caption.startsWith(QStringLiteral("Error 5"));
    // True only for the 500 row. For the others another request would bring the same answer, so
    // neither a retry nor Open is offered.
    QCOMPARE(win.openEnabled, serverFailed);
    QCOMPARE(win.retryOffered, serverFailed);
    QVERIFY(!win.meterEnabled);
    QVERIFY(win.sizeCaption.isEmpty());
    QVERIFY(win.download.sock().isClosed());
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
    QCOMPARE(saved(), QByteArray("good file"));
}

void tst_Reception::cancelledPrompt()
{
    testSettings::setLastSaveDir("/previous/");
    FakeView win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(10) + "0123456789"));
    // Cancel makes the window go at once, without a caption and without a message.
    QCOMPARE(win.unloads, 1);
    QVERIFY(win.captions.isEmpty());
    QCOMPARE(win.dialog.offeredName, QByteArray("/previous/song.mp3"));
    // Cancelling leaves the remembered folder as it was. A blank name, by contrast, replaces it
    // with an empty one, as blankName() checks.
    QCOMPARE(testSettings::lastSaveDir(), QVariant(QStringLiteral("/previous/")));
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(outFiles().isEmpty());
}

// A blank name ends the download at once; the window goes only when the message is closed.
void tst_Reception::blankName()
{
    testSettings::setLastSaveDir("/previous/");
    FakeView win;
    win.dialog.answer = FakeDialog::Answer::Blank;
    // Both switches are off: the dialog waits for respond(), and the message that follows waits
    // for closeMessage(), so the state between the two can be looked at.
    win.dialog.autoAnswer = false;
    win.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(20) + "0123456789"));
    QVERIFY(deliver(win, "held bytes"));
    // Taken after the held chunk, which may have added captions of its own. The blank answer must
    // not add another.
    const QStringList captions = win.captions;

    win.dialog.respond();
    QCOMPARE(win.messages, QStringList{QStringLiteral("Shit")});
    QCOMPARE(win.unloads, 0);
    QVERIFY(win.download.promptOpen());
    QCOMPARE(win.captions, captions);
    QCOMPARE(testSettings::lastSaveDir(), QVariant(QString()));
    // The download is already cancelled and its socket closed while the message is still open;
    // closing the message only makes the window go.
    QCOMPARE(win.download.state(), Download::State::Cancelled);
    QVERIFY(win.download.sock().isClosed());

    win.closeMessage();
    QCOMPARE(win.unloads, 1);
    QVERIFY(!win.download.promptOpen());
    QCOMPARE(win.messages.size(), 1);
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::rememberedFolder_data()
{
    QTest::addColumn<QByteArray>("stored"); // "-" for nothing stored
    QTest::addColumn<QByteArray>("suggested");
    QTest::addColumn<QByteArray>("offered");

    QTest::newRow("first prompt ever: the name alone")
        << QByteArray("-") << QByteArray("a.mp3") << QByteArray("a.mp3");
    QTest::newRow("empty folder stored: the name alone")
        << QByteArray("") << QByteArray("a.mp3") << QByteArray("a.mp3");
    QTest::newRow("stored folder in front")
        << QByteArray("/music/") << QByteArray("a.mp3") << QByteArray("/music/a.mp3");
    QTest::newRow("parent steps in the name are dropped")
        << QByteArray("/music/") << QByteArray("../../x.mp3") << QByteArray("/music/x.mp3");
    QTest::newRow("an absolute name is reduced to its last part")
        << QByteArray("/music/") << QByteArray("/etc/x") << QByteArray("/music/x");
    // Once the parent step is dropped no file name remains, so the dialog is offered the bare
    // folder.
    QTest::newRow("a name ending in a parent step names no file")
        << QByteArray("/music/") << QByteArray("a/..") << QByteArray("/music/");
    // The store is not rewritten (nor synced to the disk) for the folder it already holds.
    QTest::newRow("the chosen folder stored already")
        << QByteArray("=") << QByteArray("a.mp3") << QByteArray("=");
}

void tst_Reception::rememberedFolder()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, suggested);
    QFETCH(QByteArray, offered);
    // The folder is stored with its closing slash, so that the file name can be put directly
    // behind it.
    const QByteArray folder = QFile::encodeName(m_out->filePath(QStringLiteral("sub"))) + '/';
    // The temporary folder's path differs from run to run and is not known when the rows are
    // built, so "=" is resolved here for the stored and the offered value alike.
    if (stored == "=") {
        stored = folder;
        offered = folder + suggested;
    }
    if (stored != "-")
        testSettings::setLastSaveDir(stored);
    QVERIFY(QDir(m_out->path()).mkdir(QStringLiteral("sub")));
    struct stat before
    {
    }; // st_ino 0 where there is no file yet
    ::stat(QFile::encodeName(testSettings::filePath()).constData(), &before);

    FakeView win;
    QVERIFY(begin(win, suggested));
    // begin() has just set the path to the output folder itself. It is replaced before the header
    // is delivered, because the header opens the dialog.
    win.dialog.chosenPath = QFile::encodeName(m_out->filePath(QStringLiteral("sub/b.mp3")));
    QVERIFY(deliver(win, header(3) + "abc"));
    QCOMPARE(win.dialog.offeredName, offered);

    QCOMPARE(testSettings::lastSaveDir(), QVariant(QString::fromUtf8(folder)));
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(testSettings::filePath()).constData(), &after), 0);
    // A rewrite replaces the file (a new inode); an unchanged folder leaves it alone.
    QCOMPARE(after.st_ino == before.st_ino, stored == folder);
    // The caption follows the name chosen in the dialog, not the one suggested at the start.
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  b.mp3"));
    QFile file(m_out->filePath(QStringLiteral("sub/b.mp3")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("abc"));
}

void tst_Reception::moreBodyThanAnnounced_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("answerAfter"); // the save prompt is answered once this many chunks have come

    // 10 bytes are announced; 6 are in when the second chunk brings 8 more, which makes 14. The
    // other two rows reach the same 14 bytes by another split.
    QTest::newRow("crossing in a later chunk") << QByteArrayList{header(10) + "012345", "6789abcd"} << 1;
    QTest::newRow("crossing in the first chunk") << QByteArrayList{header(10) + "0123456789abcd"} << 1;
    QTest::newRow("crossing in a chunk held while the prompt is open")
        << QByteArrayList{header(10) + "012", "3456789abcd"} << 2;
}

// The crossing chunk is kept whole in the .part before the count is refused; held bytes are not lost to the
// refusal, and nothing takes the chosen name.
void tst_Reception::moreBodyThanAnnounced()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, answerAfter);

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        QVERIFY(deliver(win, chunks[i]));
        // In the third row the surplus arrives while the prompt is open, so the refusal must still
        // let the held bytes reach the .part once the prompt is answered.
        if (i + 1 == answerAfter) {
            QVERIFY(win.dialog.showing);
            win.dialog.respond();
        }
    }
    QCOMPARE(win.lastCaption(), QStringLiteral("Error Invalid property value"));
    QCOMPARE(win.download.state(), Download::State::Failed);
    // All bytes that came are counted, including the 4 beyond the announced size.
    QCOMPARE(win.download.bytesReceived(), 14);
    QVERIFY(!win.openEnabled);
    QVERIFY(!win.meterEnabled);
    QVERIFY(win.download.sock().isClosed());
    QTRY_COMPARE(partBytes(), QByteArray("0123456789abcd"));
    // The file must not appear under its chosen name, even though its first 10 bytes have the
    // announced length.
    QCOMPARE(saved(), QByteArray("<no file>"));
}

enum class DropAt { BeforeHeader, InHeader, InPrompt, AfterAnswer, AfterLastByte };
// Close and Reset end the connection from the peer's side, Error is reported on the client's side
// alone, and Stall is silence on a connection that stays open.
enum class Drop { Close, Reset, Error, Stall };

void tst_Reception::dropsAtEveryPhase_data()
{
    QTest::addColumn<DropAt>("dropAt");
    QTest::addColumn<Drop>("drop");

    const std::pair<const char*, DropAt> phases[] = {{"before the header", DropAt::BeforeHeader},
                                                     {"during the header", DropAt::InHeader},
                                                     {"while the prompt is open", DropAt::InPrompt},
                                                     {"half-way through the body", DropAt::AfterAnswer},
                                                     {"right after the last byte", DropAt::AfterLastByte}};
    const std::pair<const char*, Drop> drops[] = {{"close", Drop::Close},
                                                  {"reset", Drop::Reset},
                                                  {"socket error", Drop::Error},
                                                  {"stall", Drop::Stall}};
    // Each of the five phases meets each of the four drops, which makes 20 rows named after both.
    for (const auto& [phaseName, phase] : phases)
        for (const auto& [dropName, drop] : drops)
            QTest::addRow("%s, %s", phaseName, dropName) << phase << drop;
}

// A connection that ends before the whole file is made again and asked for the rest; the file is whole under
// its chosen name only at the end, and the bytes held while the prompt was open count as received. Before
// the first answer has said how long the file is, nothing can be continued: that is an error at once.
void tst_Reception::dropsAtEveryPhase()
{
    QFETCH(DropAt, dropAt);
    QFETCH(Drop, drop);
    const QByteArray body = binary(4000, 3);
    const QByteArray head = Ok + "ETag: \"v1\"\r\nContent-Length: 4000\r\n\r\n";
    // The number of body bytes received when the connection ends, and so the position from which
    // the next try has to ask. With the prompt open that is 1000 from the first chunk and 500 held
    // ones.
    const qsizetype cut = dropAt == DropAt::AfterLastByte ? 4000 : dropAt == DropAt::InPrompt ? 1500 : 2000;

    FakeView win;
    win.dialog.autoAnswer = false;
    // Lowered only for the stall rows, which have to sit the limit out. In the other rows a limit
    // this short could end a try that the test is not yet done with.
    if (drop == Drop::Stall)
        win.download.setStallTimeout(300);
    QVERIFY(begin(win));
    const auto dropNow = [&] {
        switch (drop) {
        case Drop::Close:
            m_peer->closeConnection();
            break;
        case Drop::Reset:
            m_peer->abortConnection();
            break;
        case Drop::Error:
            // Emits the signal on the download's own socket while the peer keeps its connection.
            // The download has to leave that try by itself and open a new one.
            emit win.download.sock().errorOccurred(failures::SocketErrorBase + QAbstractSocket::NetworkError,
                                                   QStringLiteral("Network unreachable"));
            break;
        case Drop::Stall:
            break; // nothing more is sent: the stall limit ends the try
        }
    };
    if (dropAt == DropAt::BeforeHeader || dropAt == DropAt::InHeader) {
        if (dropAt == DropAt::InHeader)
            QVERIFY(deliver(win, head.first(head.size() / 2)));
        dropNow();
        QTRY_COMPARE(win.download.state(), Download::State::Failed);
        QVERIFY(win.lastCaption().startsWith(QStringLiteral("Error ")));
        QCOMPARE(win.dialog.shows, 0);
        // Without a length there is nothing to continue, so no second connection is made on its
        // own; the user is offered Retry instead.
        QCOMPARE(m_peer->connectionCount(), 1);
        QVERIFY(outFiles().isEmpty());
        QVERIFY(!win.gotoEnabled);
        // Open is Retry: the connection may well be made next time.
        QVERIFY(win.retryOffered);
        QVERIFY(win.openEnabled);
        return;
    }

    QVERIFY(deliver(win, head + body.first(1000)));
    QVERIFY(win.dialog.showing);
    if (dropAt == DropAt::InPrompt) {
        // These bytes are held, not written. The Range checked further down starts behind them,
        // which shows that held bytes count although the file does not exist yet.
        QVERIFY(deliver(win, body.sliced(1000, cut - 1000)));
        dropNow();
        // The try after the drop asks for the rest of what is held, while the prompt is still open.
        QTRY_COMPARE(m_peer->connectionCount(), 2);
        QVERIFY(win.dialog.showing);
        win.dialog.respond();
    } else {
        win.dialog.respond();
        // The first 1000 bytes reach the .part before more is sent, so the drop that follows hits
        // a download that is already writing.
        QTRY_COMPARE(partBytes(), body.first(1000));
        QVERIFY(deliver(win, body.sliced(1000, cut - 1000)));
        if (dropAt == DropAt::AfterLastByte) {
            // The drop is made only after the file is complete. It must change nothing: no new
            // connection is waited for, and the checks at the end are the same as for the other
            // rows.
            QTRY_COMPARE(win.download.state(), Download::State::Complete);
            dropNow();
        } else {
            QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3.part")});
            dropNow();
            QTRY_COMPARE(m_peer->connectionCount(), 2);
        }
    }
    if (dropAt != DropAt::AfterLastByte) {
        QVERIFY(m_peer->waitForRequest());
        const QByteArray request = m_peer->received();
        QVERIFY2(request.contains("\r\nRange: bytes=" + QByteArray::number(cut) + "-\r\n"),
                 request.constData());
        // If-Range makes the server send the rest only if the file still has this ETag; otherwise
        // it answers with the whole new file. That keeps two versions from being joined.
        QVERIFY(request.contains("\r\nIf-Range: \"v1\"\r\n"));
        QVERIFY(win.lastCaption().startsWith(QStringLiteral("Reconnecting ")));
        m_peer->send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes " +
                     QByteArray::number(cut) + "-3999/4000\r\nContent-Length: " +
                     QByteArray::number(4000 - cut) + "\r\n\r\n" + body.sliced(cut));
    }
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(win.openEnabled);
    QVERIFY(!win.meterEnabled);
    QCOMPARE(win.download.bytesReceived(), 4000);
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
    QCOMPARE(saved(), body);
    QCOMPARE(win.unloads, 0);
}

void tst_Reception::busyServerIsAskedAgain_data()
{
    QTest::addColumn<bool>("later");             // the answers come to the try after a drop at 1000 bytes
    QTest::addColumn<QByteArrayList>("answers"); // to the requests, one after the other
    QTest::addColumn<QString>("waitCaption");    // empty: no wait
    QTest::addColumn<QString>("caption");        // empty: the file is saved

    const QByteArray body = binary(4000, 5);
    // The answer is labelled text/html, and still the file has to follow: the wait is decided
    // before the HTML question would be asked.
    const QByteArray busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nRetry-After: 1\r\n"
        "Content-Length: 4\r\n\r\nbusy";
    const QByteArray whole = Ok + "ETag: \"v1\"\r\nContent-Length: 4000\r\n\r\n" + body;
    const QByteArray rest =
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 1000-3999/4000\r\n"
        "Content-Length: 3000\r\n\r\n" +
        body.sliced(1000);
    // The wait is the difference between the answer's own two dates, 2 seconds. Measured against
    // the local clock it would depend on the day the test runs.
    const QByteArray slowDown = "HTTP/1.1 429 Too Many Requests\r\nDate: Tue, 01 Dec 2026 10:00:00 GMT\r\n"
                                "Retry-After: Tue, 01 Dec 2026 10:00:02 GMT\r\nContent-Length: 0\r\n\r\n";
    // One second over the limit of 120. stopWhileWaitingAsAsked() shows that 120 itself is still
    // waited for.
    const QByteArray tooLong =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 121\r\nContent-Length: 0\r\n\r\n";
    const QByteArray plain = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    const QString error = QStringLiteral("Error 503 Service Unavailable");
    const QString lostError = QStringLiteral("Error 503 Service Unavailable after 1000 of 4000 bytes");

    QTest::newRow("a 503 with Retry-After on the first answer, then the file")
        << false << QByteArrayList{busy, whole} << QStringLiteral("Waiting 0%  ") << QString();
    QTest::newRow("a 429 with a date on the first answer, then the file")
        << false << QByteArrayList{slowDown, whole} << QStringLiteral("Waiting 0%  ") << QString();
    QTest::newRow("a 503 asking for more than 120 s ends at once")
        << false << QByteArrayList{tooLong} << QString() << error;
    QTest::newRow("a 503 without Retry-After ends at once")
        << false << QByteArrayList{plain} << QString() << error;
    // The first request and MaxTries further ones are all answered with the 503, hence MaxTries +
    // 1 answers. After the last the status becomes the error.
    QTest::newRow("503s on the first answer until the tries are spent")
        << false << QByteArrayList(Download::MaxTries + 1, busy) << QStringLiteral("Waiting 0%  ") << error;
    // 1000 of 4000 bytes are held, so the waiting caption shows 25% and the chosen name. On the
    // first answer it shows 0% and no name, because no prompt has been answered yet.
    QTest::newRow("a 503 with Retry-After on a later try, then the rest")
        << true << QByteArrayList{busy, rest} << QStringLiteral("Waiting 25%  song.mp3") << QString();
    QTest::newRow("a 429 with a date on a later try, then the rest")
        << true << QByteArrayList{slowDown, rest} << QStringLiteral("Waiting 25%  song.mp3") << QString();
    // As any other error on a later try: a failed try, and the tries go on as after a drop.
    QTest::newRow("a 503 asking for more than 120 s on a later try is a failed try")
        << true << QByteArrayList(Download::MaxTries, tooLong) << QString() << lostError;
    // The drop before them was a try already.
    QTest::newRow("503s on later tries until the tries are spent")
        << true << QByteArrayList(Download::MaxTries, busy) << QStringLiteral("Waiting 25%  song.mp3")
        << lostError;
}

// A server that is busy, or asks this client to slow down, and says when to come back within 120 s is asked
// again after that wait, the same way, each wait a try; without that, or later than that, its status is
// taken as any other error's: the end on the first answer, a failed try on a later one.
void tst_Reception::busyServerIsAskedAgain()
{
    QFETCH(bool, later);
    QFETCH(QByteArrayList, answers);
    QFETCH(QString, waitCaption);
    QFETCH(QString, caption);
    const QByteArray body = binary(4000, 5);

    FakeView win;
    // Without a delay between the tries, the rows that use all of them up finish quickly.
    win.download.setRetryDelays({0, 0, 0, 0, 0});
    win.download.setRetryAfterUnit(10);
    QVERIFY(begin(win));
    int connections = 1;
    // Sets up a download that has lost its connection at 1000 bytes, so that the row's answers go
    // to tries that continue a file and not to its first request.
    if (later) {
        QVERIFY(deliver(win, Ok + "ETag: \"v1\"\r\nContent-Length: 4000\r\n\r\n" + body.first(1000)));
        QTRY_COMPARE(partBytes(), body.first(1000));
        m_peer->closeConnection();
        ++connections;
        QTRY_COMPARE(m_peer->connectionCount(), connections);
        QVERIFY(m_peer->waitForRequest());
    }
    for (qsizetype i = 0; i < answers.size(); ++i) {
        // For the first answer the request has already been waited for, by begin() or after the
        // drop above; each further answer needs a new connection first.
        if (i > 0) {
            ++connections;
            QTRY_COMPARE(m_peer->connectionCount(), connections);
            QVERIFY(m_peer->waitForRequest());
        }
        // Asked again as before: the rest after a drop, the whole file before the size was known.
        QCOMPARE(m_peer->received().contains("\r\nRange: bytes=1000-\r\nIf-Range: \"v1\"\r\n"), later);
        m_peer->send(answers[i]);
    }

    const Download::State end = caption.isEmpty() ? Download::State::Complete : Download::State::Failed;
    QTRY_COMPARE(win.download.state(), end);
    // Also shows that the download stopped asking: one connection more than the row has answers
    // for would be a try too many.
    QCOMPARE(m_peer->connectionCount(), connections);
    if (waitCaption.isEmpty()) {
        // These rows must go straight to the error or the next try, so a waiting caption at any
        // moment would be wrong, not just at the end.
        for (const QString& shown : std::as_const(win.captions))
            QVERIFY2(!shown.startsWith(QStringLiteral("Waiting")), qPrintable(shown));
    } else {
        QVERIFY2(win.captions.contains(waitCaption), qPrintable(win.captions.join(u'|')));
    }
    if (end == Download::State::Complete) {
        QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
        QCOMPARE(saved(), body);
    } else {
        QCOMPARE(win.lastCaption(), caption);
        // Six characters are cut off, "Error " with its blank: failureText() gives the reason
        // without the caption's prefix.
        QCOMPARE(win.download.failureText(), caption.sliced(6));
        // After a drop the bytes already fetched stay in the .part. A download that never got a
        // size has not written anything.
        QCOMPARE(outFiles(), later ? QStringList{QStringLiteral("song.mp3.part")} : QStringList());
    }
}

// Stop during the wait the server asked for ends the download there: no further request, nothing left.
void tst_Reception::stopWhileWaitingAsAsked()
{
    FakeView win;
    QVERIFY(begin(win));
    // The longest wait the download accepts, so the stop is sure to fall into it.
    m_peer->send("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n");
    QTRY_COMPARE(win.download.state(), Download::State::WaitingToRetry);
    QCOMPARE(win.lastCaption(), QStringLiteral("Waiting 0%  "));
    win.download.stop();
    QCOMPARE(win.download.state(), Download::State::Cancelled);
    QVERIFY(win.download.hasEnded());
    QCOMPARE(win.unloads, 1);
    // Only the first request was ever made, so the stop has also put an end to the try that was
    // due.
    QCOMPARE(m_peer->connectionCount(), 1);
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::answersToContinue_data()
{
    QTest::addColumn<QByteArray>("firstHeaders"); // the first answer's validators
    QTest::addColumn<QByteArray>("askedIfRange"); // null: the try asks for the whole file again
    QTest::addColumn<QByteArray>("answer");       // to that try; "@" stands for the rest of the body
    QTest::addColumn<bool>("plainRetry");         // a further try, without Range, gets the whole new file
    QTest::addColumn<char>("version");            // 'a': the first file whole; 'b': the changed file whole

    const QByteArray etag = "ETag: \"e1\"\r\n";
    const QByteArray date = "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n";
    // The range is still open at the end: each row appends its own positions and the rest of the
    // header.
    const QByteArray part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ";
    QTest::newRow("206 from the byte asked for")
        << etag << QByteArray("\"e1\"") << part + "1000-3999/4000\r\n" + etag + "\r\n@" << false << 'a';
    // The range fits, but the answer does not say which version it is from, so the bytes cannot be
    // trusted to belong to the first 1000 and the file is asked for whole.
    QTest::newRow("206 from the byte asked for without a validator")
        << etag << QByteArray("\"e1\"") << part + "1000-3999/4000\r\n\r\n"
        << true << 'b';
    QTest::newRow("206 from another byte") << etag << QByteArray("\"e1\"") << part + "0-3999/4000\r\n\r\n"
                                           << true << 'b';
    // Start and total fit, but the ETag differs from the one asked for. Appending would join the
    // beginning of one version to the end of another.
    QTest::newRow("206 of another version")
        << etag << QByteArray("\"e1\"") << part + "1000-3999/4000\r\nETag: \"e2\"\r\n\r\n"
        << true << 'b';
    QTest::newRow("206 of another total") << etag << QByteArray("\"e1\"") << part + "1000-4999/5000\r\n\r\n"
                                          << true << 'b';
    // The "*" stands for the whole changed file. A 200 already carries the file anew, so it is
    // used as it comes and no third connection is needed.
    QTest::newRow("200: the file changed")
        << etag << QByteArray("\"e1\"") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4100\r\n\r\n*")
        << false << 'b';
    QTest::newRow("416") << etag << QByteArray("\"e1\"")
                         << QByteArray("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")
                         << true << 'b';
    // A new file without a length cannot be saved. Instead of failing here, the download makes one
    // more request without a Range.
    QTest::newRow("200 without a size")
        << etag << QByteArray("\"e1\"") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << true << 'b';
    QTest::newRow("no validator: starts over")
        << QByteArray() << QByteArray() << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4100\r\n\r\n*")
        << false << 'b';
    // A weak ETag does not promise equal bytes and may not be used for a Range. The date stands in
    // for it, and the request must send the date.
    QTest::newRow("weak ETag and Last-Modified: the date")
        << "ETag: W/\"w1\"\r\n" + date << QByteArray("Tue, 01 Dec 2026 10:00:00 GMT")
        << part + "1000-3999/4000\r\n" + date + "\r\n@" << false << 'a';
    // With neither a strong ETag nor a date there is nothing to prove the version by, so the try
    // asks for the whole file at once.
    QTest::newRow("weak ETag alone: starts over")
        << QByteArray("ETag: W/\"w1\"\r\n") << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4100\r\n\r\n*") << false << 'b';
    QTest::newRow("Last-Modified only") << date << QByteArray("Tue, 01 Dec 2026 10:00:00 GMT")
                                        << part + "1000-3999/4000\r\n" + date + "\r\n@" << false << 'a';
}

// The answers to a try that continues a file: only a part that starts where the file stopped, of the same
// total and naming the same version, is appended; a 200 is the file anew; anything else is not appended and
// the file is asked for whole once more. The file is always one version of the server's bytes, never a mix.
void tst_Reception::answersToContinue()
{
    QFETCH(QByteArray, firstHeaders);
    QFETCH(QByteArray, askedIfRange);
    QFETCH(QByteArray, answer);
    QFETCH(bool, plainRetry);
    QFETCH(char, version);
    const QByteArray first = binary(4000, 5);
    // Longer by 100 bytes and from another seed: both the length and each byte tell which version
    // was saved.
    const QByteArray changed = binary(4100, 9);

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + firstHeaders + "Content-Length: 4000\r\n\r\n" + first.first(1000)));
    QTRY_COMPARE(partBytes(), first.first(1000));
    m_peer->closeConnection();

    QTRY_COMPARE(m_peer->connectionCount(), 2);
    QVERIFY(m_peer->waitForRequest());
    QByteArray request = m_peer->received();
    // A null array, not just an empty one, marks the rows in which no Range may be sent.
    if (askedIfRange.isNull()) {
        QVERIFY(!request.contains("Range:"));
    } else {
        QVERIFY2(request.contains("\r\nRange: bytes=1000-\r\n"), request.constData());
        QVERIFY2(request.contains("\r\nIf-Range: " + askedIfRange + "\r\n"), request.constData());
    }
    // The markers stand at the end of the answer's text, before any bytes of a body.
    if (answer.endsWith('@'))
        answer = answer.chopped(1) + first.sliced(1000);
    else if (answer.endsWith('*'))
        answer = answer.chopped(1) + changed;
    m_peer->send(answer);
    // The continuation was not usable. The next request has to come without a Range, or the same
    // refusal could repeat.
    if (plainRetry) {
        QTRY_COMPARE(m_peer->connectionCount(), 3);
        QVERIFY(m_peer->waitForRequest());
        QVERIFY(!m_peer->received().contains("Range:"));
        m_peer->send("HTTP/1.1 200 OK\r\nContent-Length: 4100\r\n\r\n" + changed);
    }
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    const QByteArray expected = version == 'a' ? first : changed;
    QCOMPARE(saved(), expected);
    // When the file has changed, the size shown must change from 4000 to 4100 as well; the first
    // answer's size no longer holds.
    QCOMPARE(win.download.fileSize(), expected.size());
    QCOMPARE(win.sizeCaption, QString::number(expected.size()));
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
}

void tst_Reception::partToPlainRequest_data()
{
    QTest::addColumn<QByteArrayList>("answers"); // one per connection, in order
    QTest::addColumn<bool>("saved");             // else the download ends in the error

    const QByteArray body = binary(4000, 3);
    // The part is consistent in itself: bytes 1500 to 3999 are 2500 bytes, as Content-Length says.
    // It is refused only because it does not start at 0.
    const QByteArray middle = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1500-3999/4000\r\n"
                              "Content-Length: 2500\r\n\r\n" +
                              body.sliced(1500);
    const QByteArray whole = header(4000) + body;
    QTest::newRow("a part from the middle, twice") << QByteArrayList{middle, middle} << false;
    QTest::newRow("a part, then the whole") << QByteArrayList{middle, whole} << true;
    // All 4000 bytes are there, but without a Content-Range nothing says which part they are, so
    // the answer is not taken as the file.
    QTest::newRow("a part without a range, twice")
        << QByteArrayList{"HTTP/1.1 206 Partial Content\r\nContent-Length: 4000\r\n\r\n" + body,
                          "HTTP/1.1 206 Partial Content\r\nContent-Length: 4000\r\n\r\n" + body}
        << false;
    QTest::newRow("a part that covers the whole file is the file")
        << QByteArrayList{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3999/4000\r\n"
                          "Content-Length: 4000\r\n\r\n" +
                          body}
        << true;
    // The range promises 4000 bytes and the length 3999. An answer that contradicts itself is
    // treated as a part, and the whole is asked for again.
    QTest::newRow("a whole range with another length, then the whole")
        << QByteArrayList{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3999/4000\r\n"
                          "Content-Length: 3999\r\n\r\n" +
                              body.first(3999),
                          whole}
        << true;
}

// A request without Range answered by a part: the part is never saved as the file. The whole is asked for
// once more; a second part ends the download.
void tst_Reception::partToPlainRequest()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(bool, saved);

    FakeView win;
    QVERIFY(begin(win));
    for (qsizetype i = 0; i < answers.size(); ++i) {
        // begin() has already waited for the first request. From the second answer on, a new
        // connection has to appear: answer 1 goes to connection 2.
        if (i > 0) {
            QTRY_COMPARE(m_peer->connectionCount(), i + 1);
            QVERIFY(m_peer->waitForRequest());
        }
        QVERIFY(!m_peer->received().contains("Range:"));
        m_peer->send(answers[i]);
    }
    QTRY_VERIFY(win.download.state() == Download::State::Complete ||
                win.download.state() == Download::State::Failed);
    QCOMPARE(m_peer->connectionCount(), answers.size());
    if (saved) {
        QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
        // The column's variable saved hides the method of the same name inside this function,
        // hence this->.
        QCOMPARE(this->saved(), binary(4000, 3));
        QCOMPARE(win.download.fileSize(), 4000);
    } else {
        // This is the only caption of the run, so the first part caused no message of its own.
        QCOMPARE(win.captions, QStringList{QStringLiteral(
                                   "Error The server sent part of the file when the whole was asked")});
        QCOMPARE(win.dialog.shows, 0);
        QVERIFY(outFiles().isEmpty());
    }
}

void tst_Reception::partToLaterPlainRequest_data()
{
    QTest::addColumn<QByteArray>("firstHeaders"); // the first answer's validators
    QTest::addColumn<QByteArrayList>("answers");  // one per connection after the drop, in order
    QTest::addColumn<bool>("saved");              // else the download ends in the error

    const QByteArray body = binary(4000, 7);
    const QByteArray middle = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1500-3999/4000\r\n"
                              "Content-Length: 2500\r\n\r\n" +
                              body.sliced(1500);
    const QByteArray whole = header(4000) + body;
    const QByteArray refused = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
    const QByteArray etag = "ETag: \"e1\"\r\n";
    QTest::newRow("no validator: a part, twice") << QByteArray() << QByteArrayList{middle, middle} << false;
    QTest::newRow("no validator: a part, then the whole")
        << QByteArray() << QByteArrayList{middle, whole} << true;
    // The 416 uses up the continuation. The two parts after it answer plain requests, of which the
    // first may be repeated once, so the download ends at the third answer.
    QTest::newRow("continuation refused, then a part, twice")
        << etag << QByteArrayList{refused, middle, middle} << false;
    QTest::newRow("continuation refused, then a part, then the whole")
        << etag << QByteArrayList{refused, middle, whole} << true;
}

// A try after a drop that asks for the whole file (no validator to continue with, or the plain request after
// a refused continuation) and gets a part: as on the first answer, the whole is asked for once more and a
// second part ends the download; the .part keeps what it held and nothing is appended.
void tst_Reception::partToLaterPlainRequest()
{
    QFETCH(QByteArray, firstHeaders);
    QFETCH(QByteArrayList, answers);
    QFETCH(bool, saved);
    const QByteArray body = binary(4000, 7);

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + firstHeaders + "Content-Length: 4000\r\n\r\n" + body.first(1000)));
    QTRY_COMPARE(partBytes(), body.first(1000));
    m_peer->closeConnection();
    for (qsizetype i = 0; i < answers.size(); ++i) {
        // Connection 1 was made before the drop, so answer 0 belongs to connection 2. For the same
        // reason the total at the end is one more than the number of answers.
        QTRY_COMPARE(m_peer->connectionCount(), i + 2);
        QVERIFY(m_peer->waitForRequest());
        // Only the first try of a file with a validator asks for the rest.
        QCOMPARE(m_peer->received().contains("Range:"), i == 0 && !firstHeaders.isEmpty());
        m_peer->send(answers[i]);
    }
    QTRY_VERIFY(win.download.state() == Download::State::Complete ||
                win.download.state() == Download::State::Failed);
    QCOMPARE(m_peer->connectionCount(), answers.size() + 1);
    if (saved) {
        QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
        QCOMPARE(this->saved(), body);
        QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
    } else {
        QCOMPARE(win.lastCaption(),
                 QStringLiteral("Error The server sent part of the file when the whole was asked"));
        // The 1000 bytes from before the drop are still there unchanged: neither part was appended
        // to them, nor were they thrown away with the failure.
        QTRY_COMPARE(partBytes(), body.first(1000));
        QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3.part")});
    }
}

void tst_Reception::leftPartIsContinuedOnlyWhenSame_data()
{
    QTest::addColumn<QByteArray>("storedTotal");     // null: none recorded
    QTest::addColumn<QByteArray>("storedValidator"); // as the .part's attribute holds it
    QTest::addColumn<QByteArray>("validators");      // the lines of the new answer
    QTest::addColumn<bool>("continued");

    const QByteArray etag = "ETag: \"e1\"\r\n";
    const QByteArray date = "Tue, 01 Dec 2026 10:00:00 GMT";
    const QByteArray dateLine = "Last-Modified: " + date + "\r\n";
    QTest::newRow("same total and ETag: continued")
        << QByteArray("4000") << QByteArray("\"e1\"") << etag << true;
    QTest::newRow("same total and date: continued") << QByteArray("4000") << date << dateLine << true;
    QTest::newRow("same date, another total: started over")
        << QByteArray("3000") << date << dateLine << false;
    QTest::newRow("same total, another ETag: started over")
        << QByteArray("4000") << QByteArray("\"e0\"") << etag << false;
    QTest::newRow("no total recorded: started over") << QByteArray() << QByteArray("\"e1\"") << etag << false;
    // Put into If-Range as it stands, this value would end the line early and add a field of its
    // own to the request. It may be used neither for the comparison nor in a request.
    QTest::newRow("a validator with CR LF: ignored, never sent")
        << QByteArray("4000") << QByteArray("\"e1\"\r\nX-Planted: 1") << etag << false;
    // Both sides carry the same weak ETag, and that still does not count as proof that the bytes
    // are the same.
    QTest::newRow("a weak ETag proves nothing: started over")
        << QByteArray("4000") << QByteArray("W/\"w1\"") << QByteArray("ETag: W/\"w1\"\r\n") << false;
}

// A .part left at the chosen path is continued only when it is proven a part of this same file; otherwise the
// file starts over in its place, and the result is never a mix of two files.
void tst_Reception::leftPartIsContinuedOnlyWhenSame()
{
    QFETCH(QByteArray, storedTotal);
    QFETCH(QByteArray, storedValidator);
    QFETCH(QByteArray, validators);
    QFETCH(bool, continued);

    const QByteArray body = binary(4000, 11);
    const QByteArray part = chosenPath() + ".part";
    {
        QFile left(QFile::decodeName(part));
        QVERIFY(left.open(QIODevice::WriteOnly));
        // Of this file when it is to be continued, of another file otherwise.
        QCOMPARE(left.write(continued ? body.first(1500) : binary(1500, 99)), 1500);
    }
    // The length is passed explicitly and no closing NUL is stored. The call fails on a file
    // system without user attributes, and then the test fails here.
    QCOMPARE(::setxattr(part.constData(), "user.tarnwick.validator", storedValidator.constData(),
                        static_cast<size_t>(storedValidator.size()), 0),
             0);
    // A null total leaves the attribute out altogether, which is a different case from an
    // attribute with a wrong number.
    if (!storedTotal.isNull())
        QCOMPARE(::setxattr(part.constData(), "user.tarnwick.size", storedTotal.constData(),
                            static_cast<size_t>(storedTotal.size()), 0),
                 0);

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + validators + "Content-Length: 4000\r\n\r\n" + body.first(500)));
    // The .part already holds 1500 bytes, more than the 500 of the new answer. The download
    // therefore gives up this connection and asks in a second one for what follows byte 1500.
    if (continued) {
        QTRY_COMPARE(m_peer->connectionCount(), 2);
        QVERIFY(m_peer->waitForRequest());
        const QByteArray request = m_peer->received();
        QVERIFY2(request.contains("\r\nRange: bytes=1500-\r\nIf-Range: " + storedValidator + "\r\n"),
                 request.constData());
        m_peer->send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1500-3999/4000\r\n" + validators +
                     "\r\n" + body.sliced(1500));
    } else {
        QVERIFY(!m_peer->received().contains("X-Planted"));
        // Starting over means using the answer that is already coming: the remaining 3500 bytes
        // are sent on the same connection, and the count below stays at 1.
        m_peer->send(body.sliced(500));
    }
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(m_peer->connectionCount(), continued ? 2 : 1);
    QCOMPARE(saved(), body);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
}

void tst_Reception::existingFileIsReplaced_data()
{
    QTest::addColumn<bool>("undeletable");

    QTest::newRow("old file replaced in one step") << false;
    QTest::newRow("old file that cannot be replaced stays as it was") << true;
}

void tst_Reception::existingFileIsReplaced()
{
    QFETCH(bool, undeletable);
    const QByteArray old(1000, 'X');
    {
        QFile file(QFile::decodeName(chosenPath()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(old), old.size());
    }
    if (undeletable) {
        // A mount point cannot be renamed over: the rename fails, the download says so and the old file
        // keeps its content, the new bytes waiting in the .part.
        if (qgetenv("TARNWICK_IN_PRIVATE_NET") != "1")
            QSKIP("needs the mount namespace of scripts/private-net.sh");
        // A copy of the old file serves as the source of the mount, so the chosen path still reads
        // as the old content. It lies in the output folder too, which is why the folder's list is
        // not compared in this case.
        const QByteArray source = QFile::encodeName(m_out->filePath(QStringLiteral("source")));
        QVERIFY(QFile::copy(QFile::decodeName(chosenPath()), QFile::decodeName(source)));
        if (::mount(source.constData(), chosenPath().constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP("cannot bind-mount a file here");
        // Recorded only after the mount has succeeded; cleanup() then unmounts it before the
        // folder is removed.
        m_mountPoint = chosenPath();
    }

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(8) + "new body"));
    QTRY_VERIFY(win.download.hasEnded());
    if (!undeletable) {
        QVERIFY(win.gotoEnabled);
        QCOMPARE(saved(), QByteArray("new body"));
        QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
        return;
    }
    QCOMPARE(win.download.state(), Download::State::Failed);
    // rename() onto a mount point fails with EBUSY, and the caption shows the system's own text
    // for it. The text is built the same way here, so it matches in any locale.
    QCOMPARE(win.lastCaption(), QStringLiteral("Error ") + QString::fromLocal8Bit(std::strerror(EBUSY)));
    QVERIFY(!win.openEnabled);
    QCOMPARE(saved(), old);
    // The download failed only at the last step, so all the new bytes are there and can still be
    // recovered from the .part.
    QCOMPARE(partBytes(), QByteArray("new body"));
}

// Held data past the memory limit go to an unnamed file in the cache folder, and from there to the output
// file after the prompt, in order.
void tst_Reception::redirectsAreFollowed_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("otherHost");

    // nginx labels its redirect pages text/html: the redirect is followed before the HTML test.
    QTest::newRow("301 relative, page announced as HTML")
        << QByteArray("301 Moved Permanently") << QByteArray("/real/song.mp3") << QByteArray("/real/song.mp3")
        << false;
    QTest::newRow("302 relative to the folder")
        << QByteArray("302 Found") << QByteArray("other.mp3") << QByteArray("/dir/other.mp3") << false;
    // The query and its escape have to arrive as they were written: %41 must not be turned into
    // the letter A on the way.
    QTest::newRow("303 absolute to another host")
        << QByteArray("303 See Other") << QByteArray("http://127.0.0.21/x/y.mp3?k=%41")
        << QByteArray("/x/y.mp3?k=%41") << true;
    QTest::newRow("307 with escapes kept")
        << QByteArray("307 Temporary Redirect") << QByteArray("/a%41b") << QByteArray("/a%41b") << false;
    // Only the host and the path are given; the scheme is taken over from the request that was
    // redirected.
    QTest::newRow("308 scheme-relative") << QByteArray("308 Permanent Redirect")
                                         << QByteArray("//127.0.0.21/z.mp3") << QByteArray("/z.mp3") << true;
}

// The same request goes, in a new connection, to where the answer points; the save prompt comes once, at
// the file, with the caller's suggested name, and the caller's URL stays the download's.
void tst_Reception::redirectsAreFollowed()
{
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, target);
    QFETCH(bool, otherHost);

    TestPeer other(QStringLiteral("127.0.0.21"));
    QVERIFY2(other.isListening(), qPrintable(other.errorString()));
    // The peer that has to get the second request. The other one listens in all rows, so a request
    // sent to the wrong host would connect and not just be refused.
    TestPeer& next = otherHost ? other : *m_peer;
    FakeView win;
    QVERIFY(begin(win));
    m_peer->send("HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nLocation: " + location +
                 "\r\nContent-Length: 5\r\n\r\n<a/>");
    // On the same host the redirect is the second connection of that peer; on the other host it is
    // its first.
    QTRY_COMPARE(next.connectionCount(), otherHost ? 1 : 2);
    QVERIFY(next.waitForRequest());
    const QByteArray hostLine = otherHost ? "127.0.0.21" : "127.0.0.20";
    // The request is compared as a whole. Apart from the path, only the Host line may follow the
    // redirect, and no field may be added or lost.
    QCOMPARE(next.received(),
             "GET " + target +
                 " HTTP/1.0\r\nConnection: Keep -Alive\r\nUser-Agent: Tarnwick [en] (Win98; U)\r\n"
                 "Host: " +
                 hostLine +
                 "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nAccept-Language: en\r\n"
                 "Accept-Charset: iso-8859-1,*,utf-8\r\n\r\n");
    // The redirect page was announced as HTML, but neither its type nor its 5 bytes of body may
    // lead to a question or a prompt.
    QVERIFY(win.questions.isEmpty());
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.download.state(), Download::State::AwaitingAnswer);

    const QByteArray body = binary(40);
    next.send(header(40) + body);
    QTRY_VERIFY(win.gotoEnabled);
    QCOMPARE(win.dialog.shows, 1);
    QCOMPARE(win.dialog.offeredName, QByteArray("song.mp3"));
    QCOMPARE(saved(), body);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(win.download.url(), QByteArray(Url));
}

// Ten redirects are followed; the eleventh answer that redirects ends the download.
void tst_Reception::redirectLoopEnds()
{
    // Set before the start, so that each connection is answered without further help from the
    // test. The target is the URL itself, which makes the chain endless.
    m_peer->setAutoReply({QByteArrayLiteral("HTTP/1.0 302 Found\r\nLocation: /dir/song.mp3\r\n\r\n")}, false);
    FakeView win;
    win.start(Url);
    QTRY_COMPARE(win.captions, QStringList{QStringLiteral("Error Too many redirects")});
    // The first request and the ten redirects followed make 11 connections. The answer to the last
    // one is refused and not followed.
    QCOMPARE(m_peer->connectionCount(), 11);
    QCOMPARE(win.dialog.shows, 0);
    QVERIFY(win.download.hasEnded());
}

void tst_Reception::heldDataPastTheMemoryLimitWaitOnDisk()
{
    const QByteArray cache = QFile::encodeName(m_out->filePath(QStringLiteral("cache")));
    // Declared before the view, so it is destroyed after it: the download has the changed cache
    // folder for its whole life.
    const CacheHome home(cache);
    constexpr qsizetype FirstBody = 1000;
    constexpr qsizetype Piece = 256 << 10;
    // 3 MiB more than may stay in memory, so the limit is crossed well before the body is
    // complete.
    const QByteArray body = binary(HeldInMemory + (3 << 20), 3);

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + body.first(FirstBody)));
    for (qsizetype at = FirstBody; at < body.size(); at += Piece) {
        m_peer->send(body.mid(at, Piece));
        // The last piece is shorter. The first 1000 bytes shift all the others, so 27 full pieces
        // and one of 261144 bytes make up the 7 MiB.
        const qint64 expected = qMin(at + Piece, body.size());
        QTRY_COMPARE(win.download.bytesReceived(), expected);
    }
    // Exactly one file serves all the pieces past the limit; a new one for each piece would show
    // here as a higher count.
    QTRY_COMPARE(descriptorsInto(cache), 1);
    // Nobody can open it by name.
    QCOMPARE(QDir(QFile::decodeName(cache)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    win.dialog.respond();
    QTRY_VERIFY(win.gotoEnabled);
    QCOMPARE(win.download.bytesReceived(), body.size());
    QVERIFY(saved() == body);
    // The descriptor is closed once the data have moved to the output file. As the file has no
    // name, closing it is also what frees its space.
    QTRY_COMPARE(descriptorsInto(cache), 0);
}

// The cache folder is full: the chunk that does not fit takes its error path, and nothing stays behind
// once the prompt is cancelled.
void tst_Reception::fullDiskWhileHolding()
{
    if (qgetenv("TARNWICK_IN_PRIVATE_NET") != "1")
        QSKIP("needs the mount namespace of scripts/private-net.sh");
    const QByteArray cache = QFile::encodeName(m_out->filePath(QStringLiteral("cache")));
    QVERIFY(QDir().mkpath(QFile::decodeName(cache)));
    // 64 KiB is less than a single piece, so the first write past the memory limit already fails
    // for lack of space.
    if (::mount("tarnwick-test", cache.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("cannot mount a small tmpfs here");
    m_mountPoint = cache;
    const CacheHome home(cache);
    constexpr qsizetype Piece = 256 << 10;
    const QByteArray body = binary(HeldInMemory + (2 << 20), 9);
    // Built from the system's own text for ENOSPC, which is what the caption is expected to show
    // after the prefix.
    const QString error = QStringLiteral("Error ") + QString::fromLocal8Bit(std::strerror(ENOSPC));

    FakeView win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size())));
    const auto failed = [&] { return win.lastCaption().startsWith(QStringLiteral("Error ")); };
    // Stops sending at the first error: the connection is closed then, and the count would never
    // reach the next expected value.
    for (qsizetype at = 0; at < body.size() && !failed(); at += Piece) {
        m_peer->send(body.mid(at, Piece));
        const qint64 expected = qMin(at + Piece, body.size());
        // Either outcome ends the wait, because it is not fixed here which piece will be the one
        // that fails.
        QTRY_VERIFY(win.download.bytesReceived() == expected || failed());
    }
    QTRY_COMPARE(win.lastCaption(), error);
    // The failure does not take the save prompt away. The user still has to answer it, and the
    // window goes only after that.
    QVERIFY(win.dialog.showing);
    QVERIFY(win.download.sock().isClosed());

    win.dialog.respond();
    QCOMPARE(win.unloads, 1);
    QTRY_COMPARE(descriptorsInto(cache), 0);
    struct statvfs fs
    {
    };
    QCOMPARE(::statvfs(cache.constData(), &fs), 0);
    // An unnamed file does not show up in a listing, so free space is the proof that it is gone:
    // all blocks of the small file system are free again.
    QCOMPARE(fs.f_bfree, fs.f_blocks);
    QCOMPARE(QDir(QFile::decodeName(cache)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(outFiles(), QStringList());
}

// Sockets, timers and qWaitFor() need an application object with an event loop, but no window is
// ever opened, so the variant without a GUI is enough.
QTEST_GUILESS_MAIN(tst_Reception)
#include "tst_reception.moc"
