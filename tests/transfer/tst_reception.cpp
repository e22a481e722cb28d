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
#include <unistd.h>

// The reading of the response: header, save prompt, held data and the body in the file, through the real
// socket and a loopback peer that sends its chunks when the test says.
class tst_Reception final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bodyInChunksLandsInFile();
    void chunksDuringPromptAreHeld_data();
    void chunksDuringPromptAreHeld();
    void splitHeaderIsGathered_data();
    void splitHeaderIsGathered();
    void endlessHeaderOverflows();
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
    void peerClosesAtEveryPhase_data();
    void peerClosesAtEveryPhase();
    void socketError_data();
    void socketError();
    void existingFileIsReplaced_data();
    void existingFileIsReplaced();
    void redirectsAreFollowed_data();
    void redirectsAreFollowed();
    void redirectLoopEnds();
    void heldDataPastTheMemoryLimitWaitOnDisk();
    void fullDiskWhileHolding();

private:
    // Starts the download of song.mp3 and waits for its request; the dialog will choose it in the out folder.
    bool begin(FakeView& win);
    // Sends one chunk and waits until the download has handled it and a prompt it opened that the fake
    // answers by itself has been answered.
    bool deliver(FakeView& win, const QByteArray& chunk);
    QByteArray chosenPath() const { return QFile::encodeName(m_out->filePath(QStringLiteral("song.mp3"))); }
    QByteArray saved() const;
    QStringList outFiles() const { return QDir(m_out->path()).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    static constexpr const char* Address = "127.0.0.20";
    static constexpr const char* Url = "http://127.0.0.20/dir/song.mp3";
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
    QByteArray m_mountPoint;
};

namespace {

const QByteArray Ok = QByteArrayLiteral("HTTP/1.0 200 OK\r\n");

QByteArray header(qint64 size)
{
    return Ok + "Server: loopback\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
}

// Every byte value, NUL, CR and LF among them.
QByteArray binary(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return bytes;
}

// A prompt of the download is open that the fake answers by itself at the next turn of the event loop.
bool answerPending(FakeView& win)
{
    if (!win.download.promptOpen())
        return false;
    return win.dialog.open ? win.dialog.autoAnswer : win.autoAnswer;
}

// Points the user's cache folder somewhere else for one test.
class CacheHome final
{
public:
    explicit CacheHome(const QByteArray& folder) : m_old(qgetenv("XDG_CACHE_HOME"))
    {
        qputenv("XDG_CACHE_HOME", folder);
    }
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
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, n).startsWith(folder + '/'))
            ++count;
    }
    return count;
}

const QString HtmlQuestion = QStringLiteral("File appears to be an HTML/Text,\r\n do you wish to view it?");

} // namespace

void tst_Reception::initTestCase()
{
    testSettings::useTemporaryHome();
}

void tst_Reception::init()
{
    m_peer = std::make_unique<TestPeer>(QString::fromLatin1(Address));
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    testSettings::clear();
}

void tst_Reception::cleanup()
{
    if (!m_mountPoint.isEmpty())
        ::umount2(m_mountPoint.constData(), MNT_DETACH);
    m_mountPoint.clear();
    m_peer.reset();
    m_out.reset();
}

bool tst_Reception::begin(FakeView& win)
{
    win.rec().fileURL = Url;
    win.rec().destFile = "song.mp3";
    win.dialog.chosenPath = chosenPath();
    win.download.StartConnect();
    return m_peer->waitForRequest();
}

bool tst_Reception::deliver(FakeView& win, const QByteArray& chunk)
{
    const int before = win.chunksHandled;
    m_peer->send(chunk);
    return QTest::qWaitFor([&] { return win.chunksHandled > before && !answerPending(win); });
}

QByteArray tst_Reception::saved() const
{
    QFile file(QFile::decodeName(chosenPath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_Reception::bodyInChunksLandsInFile()
{
    const QByteArray body = binary(300);
    FakeView win;
    QVERIFY(begin(win));

    QVERIFY(deliver(win, header(300) + body.first(100)));
    QCOMPARE(win.dialog.shows, 1);
    QCOMPARE(win.dialog.offeredName, QByteArray("song.mp3"));
    QCOMPARE(win.dialog.filter, QStringLiteral("MP3 (*.mp3)|*.mp3|All File (*.*)|*.*"));
    QVERIFY(win.dialog.cancelError);
    QCOMPARE(win.dialog.flags, 0x80802);
    QCOMPARE(win.sizeCaption, QStringLiteral("300"));
    QCOMPARE(win.barMax, 300.0f);
    QCOMPARE(win.barValue, 100.0f);
    QVERIFY(win.meterEnabled);
    QVERIFY(!win.gotoEnabled);
    QVERIFY(win.download.outputFileOpen());
    QCOMPARE(win.rec().recvState, RecvState::Writing);
    QCOMPARE(win.captions, QStringList{QStringLiteral("33%  song.mp3")});

    QVERIFY(deliver(win, body.sliced(100, 100)));
    QCOMPARE(win.downCaption, QStringLiteral("200"));
    QCOMPARE(win.lastCaption(), QStringLiteral("67%  song.mp3"));
    QVERIFY(!win.gotoEnabled);

    QVERIFY(deliver(win, body.sliced(200)));
    QCOMPARE(win.captions, (QStringList{QStringLiteral("33%  song.mp3"), QStringLiteral("67%  song.mp3"),
                                        QStringLiteral("100%  song.mp3")}));
    QCOMPARE(win.downCaption, QStringLiteral("300"));
    QCOMPARE(win.barValue, 300.0f);
    QVERIFY(win.gotoEnabled);
    QVERIFY(win.openEnabled);
    QVERIFY(!win.meterEnabled);
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(!win.download.outputFileOpen());
    QCOMPARE(win.rec().destFile, chosenPath());
    QCOMPARE(win.unloads, 0);
    QCOMPARE(saved(), body);
}

void tst_Reception::chunksDuringPromptAreHeld_data()
{
    QTest::addColumn<QByteArray>("firstBody");
    QTest::addColumn<QByteArrayList>("held");
    QTest::addColumn<QByteArrayList>("later");

    QTest::newRow("body in the first chunk, two held, one later")
        << QByteArray("abcd") << QByteArrayList{"HELD1", "HELD22"} << QByteArrayList{"later77"};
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
    const QByteArray body = firstBody + held.join() + later.join();

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + firstBody));
    for (const QByteArray& chunk : std::as_const(held))
        QVERIFY(deliver(win, chunk));
    QVERIFY(win.dialog.open);
    QCOMPARE(win.rec().recvState, RecvState::Holding);
    QVERIFY(!win.download.outputFileOpen());
    QVERIFY(outFiles().isEmpty());
    QCOMPARE(win.rec().pendingData.readAll(), held.join());
    QCOMPARE(win.rec().bytesReceived, held.join().size());
    QCOMPARE(win.captions.size(), held.size());

    win.dialog.respond();
    QCOMPARE(win.rec().recvState, RecvState::Writing);
    QVERIFY(win.rec().pendingData.isEmpty());
    QCOMPARE(win.captions.size(), held.size() + 1);
    QCOMPARE(saved(), firstBody + held.join());
    for (const QByteArray& chunk : std::as_const(later))
        QVERIFY(deliver(win, chunk));

    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.download.outputFileOpen());
    QCOMPARE(win.rec().bytesReceived, body.size());
    QCOMPARE(saved(), body);
}

void tst_Reception::splitHeaderIsGathered_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QByteArray>("body");

    const QByteArray whole = header(6) + "abcdef";
    const qsizetype blank = whole.indexOf("\r\n\r\n");
    QTest::newRow("split inside the status line")
        << QByteArrayList{whole.first(3), whole.sliced(3)} << 6 << QByteArray("abcdef");
    QTest::newRow("split inside the size value")
        << QByteArrayList{Ok + "Content-Length: 1", "2\r\n\r\nabcdef", "ghijkl"} << 12
        << QByteArray("abcdefghijkl");
    QTest::newRow("split inside the blank line")
        << QByteArrayList{whole.first(blank + 3), whole.sliced(blank + 3)} << 6 << QByteArray("abcdef");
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
        if (win.dialog.shows == 0) {
            QVERIFY(win.captions.isEmpty());
            QCOMPARE(win.rec().bytesReceived, 0);
        }
    }
    QCOMPARE(win.rec().fileSize, fileSize);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QCOMPARE(saved(), body);
}

void tst_Reception::endlessHeaderOverflows()
{
    FakeView win;
    QVERIFY(begin(win));
    m_peer->send(Ok + "Content-Length: 3\r\nX-Pad: " + QByteArray(32768, 'p'));
    QTRY_COMPARE(win.captions, QStringList{QStringLiteral("Error Overflow")});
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
    QTest::newRow("marker without a size line, answered Yes")
        << QByteArrayList{Ok + "Content-Type: text/html\r\n\r\n<html>"} << true << true << QByteArray();
    QTest::newRow("marker in the first chunk's body, answered No")
        << QByteArrayList{header(27) + "Content-Type: text/html ok"} << true << false << QByteArray();
    QTest::newRow("no blank after the colon is not HTML")
        << QByteArrayList{Ok + "Content-Type:text/html\r\nContent-Length: 4\r\n\r\nbody"} << false << true
        << QByteArray("body");
    QTest::newRow("an error page that announces HTML is asked about first")
        << QByteArrayList{"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>"} << true << false
        << QByteArray();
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
        QVERIFY(!win.download.ended());
        QCOMPARE(win.unloads, 0);
        QVERIFY(win.download.sock().isClosed());
        win.answerQuestion(answerYes);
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

    QTest::newRow("no blank after the colon: the first digit is skipped")
        << QByteArray("Content-Length:987") << 87;
    QTest::newRow("blanks around the value") << QByteArray("Content-Length:   12  ") << 12;
    QTest::newRow("name in lower case") << QByteArray("content-length: 5") << 5;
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
    QCOMPARE(win.rec().fileSize, fileSize);
    QCOMPARE(win.sizeCaption, QString::number(fileSize));
    QCOMPARE(win.barMax, float(fileSize));
    QCOMPARE(win.barValue, float(fileSize));
    QCOMPARE(win.lastCaption(), fileSize ? QStringLiteral("100%  song.mp3") : QStringLiteral("  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.meterEnabled);
    QVERIFY(!win.download.outputFileOpen());
    QCOMPARE(saved(), body);
}

void tst_Reception::unusableSizeValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("caption");

    QTest::newRow("not a number") << QByteArray("abc") << QStringLiteral("Error Type mismatch");
    QTest::newRow("a fraction") << QByteArray("12.5") << QStringLiteral("Error Type mismatch");
    QTest::newRow("one beyond 64 bits")
        << QByteArray("9223372036854775808") << QStringLiteral("Error Overflow");
    QTest::newRow("far beyond 64 bits")
        << QByteArray("99999999999999999999") << QStringLiteral("Error Overflow");
    QTest::newRow("negative: the bar refuses the Max")
        << QByteArray("-5") << QStringLiteral("Error Invalid property value");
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
    QVERIFY(!win.gotoEnabled);
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::noSizeLine_data()
{
    QTest::addColumn<QByteArrayList>("chunks");

    const QByteArray head = Ok + "Content-Type: audio/mpeg\r\n\r\n";
    QTest::newRow("header alone, the body to come later") << QByteArrayList{head};
    QTest::newRow("header and a body longer than the bar's Max")
        << QByteArrayList{head + QByteArray(200, 'b')};
    QTest::newRow("empty size value") << QByteArrayList{Ok + "Content-Length:\r\n\r\nab"};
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
    QCOMPARE(win.rec().bytesReceived, 0);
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

    const QByteArray sized = "\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
    QTest::newRow("404 with a plain text body")
        << "HTTP/1.0 404 Not Found" + sized << QStringLiteral("Error 404 Not Found");
    QTest::newRow("301 without a Location")
        << QByteArray("HTTP/1.0 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n")
        << QStringLiteral("Error 301 Moved Permanently");
    QTest::newRow("302 to another scheme")
        << QByteArray("HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.20/a\r\n\r\n")
        << QStringLiteral("Error 302 Found");
    QTest::newRow("500 without a size line") << QByteArray("HTTP/1.1 500 Internal Server Error\r\n\r\n")
                                             << QStringLiteral("Error 500 Internal Server Error");
    QTest::newRow("reason as the server sent it")
        << "http/1.1 403 nein, danke" + sized << QStringLiteral("Error 403 nein, danke");
    QTest::newRow("no reason") << "HTTP/1.0 404" + sized << QStringLiteral("Error 404");
    QTest::newRow("a code that is not three digits")
        << "HTTP/1.0 2000 OK" + sized << QStringLiteral("Error 2000 OK");
    QTest::newRow("a version that cannot be read")
        << "HTTP/one 200 OK" + sized << QStringLiteral("Error 200 OK");
    QTest::newRow("no status at all") << "HTTP/1.0" + sized << QStringLiteral("Error HTTP/1.0");
    QTest::newRow("206 is a success") << "HTTP/1.1 206 Partial Content" + sized << QString();
    QTest::newRow("200 without a reason is a success") << "HTTP/1.0 200" + sized << QString();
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
    QVERIFY(!win.openEnabled);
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
    QCOMPARE(win.unloads, 1);
    QVERIFY(win.captions.isEmpty());
    QCOMPARE(win.dialog.offeredName, QByteArray("/previous/song.mp3"));
    QCOMPARE(win.rec().destFile, QByteArray("/previous/song.mp3"));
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
    win.dialog.autoAnswer = false;
    win.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(20) + "0123456789"));
    QVERIFY(deliver(win, "held bytes"));
    const QStringList captions = win.captions;

    win.dialog.respond();
    QCOMPARE(win.messages, QStringList{QStringLiteral("Shit")});
    QCOMPARE(win.unloads, 0);
    QVERIFY(win.download.promptOpen());
    QCOMPARE(win.captions, captions);
    QCOMPARE(testSettings::lastSaveDir(), QVariant(QString()));
    QVERIFY(win.rec().pendingData.isEmpty());
    QVERIFY(!win.download.outputFileOpen());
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
    const QByteArray folder = QFile::encodeName(m_out->filePath(QStringLiteral("sub"))) + '/';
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
    QVERIFY(begin(win));
    win.rec().destFile = suggested;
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
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  b.mp3"));
    QFile file(m_out->filePath(QStringLiteral("sub/b.mp3")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("abc"));
}

void tst_Reception::moreBodyThanAnnounced_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("answerAfter"); // the save prompt is answered once this many chunks have come

    QTest::newRow("crossing in a later chunk") << QByteArrayList{header(10) + "012345", "6789abcd"} << 1;
    QTest::newRow("crossing in the first chunk") << QByteArrayList{header(10) + "0123456789abcd"} << 1;
    QTest::newRow("crossing in a chunk held while the prompt is open")
        << QByteArrayList{header(10) + "012", "3456789abcd"} << 2;
}

// The crossing chunk is written whole before the count is refused; held bytes are not lost to the refusal.
void tst_Reception::moreBodyThanAnnounced()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, answerAfter);

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        QVERIFY(deliver(win, chunks[i]));
        if (i + 1 == answerAfter) {
            QVERIFY(win.dialog.open);
            win.dialog.respond();
        }
    }
    QCOMPARE(win.lastCaption(), QStringLiteral("Error Invalid property value"));
    QCOMPARE(win.rec().bytesReceived, 14);
    QVERIFY(!win.gotoEnabled);
    QVERIFY(win.meterEnabled); // the error path leaves the meter running
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(!win.download.outputFileOpen());
    QVERIFY(win.rec().pendingData.isEmpty());
    QCOMPARE(saved(), QByteArray("0123456789abcd"));
}

enum class CloseAt { BeforePrompt, InPrompt, AfterAnswer };

void tst_Reception::peerClosesAtEveryPhase_data()
{
    const QByteArray body = binary(4000, 3);
    const QByteArray head = header(body.size());
    QTest::addColumn<QByteArray>("beforePrompt"); // sent before the save prompt is open (the header first)
    QTest::addColumn<QByteArray>("inPrompt");     // sent while it is open
    QTest::addColumn<QByteArray>("afterAnswer");  // sent once it is answered
    QTest::addColumn<CloseAt>("closeAt");
    QTest::addColumn<bool>("closeSeen");    // false: the download ended the connection first
    QTest::addColumn<QString>("caption");   // the last one; empty: none was ever set
    QTest::addColumn<QByteArray>("file");   // null: no file
    QTest::addColumn<bool>("fileLeftOpen"); // an incomplete file stays open until the window goes

    const QString half = QStringLiteral("50%  song.mp3");
    const QString full = QStringLiteral("100%  song.mp3");
    QTest::newRow("before the header") << QByteArray() << QByteArray() << QByteArray()
                                       << CloseAt::BeforePrompt << true << QString() << QByteArray() << false;
    QTest::newRow("during the header") << head.first(head.size() / 2) << QByteArray() << QByteArray()
                                       << CloseAt::BeforePrompt << true << QString() << QByteArray() << false;
    QTest::newRow("while the prompt is open, before any body")
        << head << QByteArray() << QByteArray() << CloseAt::InPrompt << true << QStringLiteral("0%  song.mp3")
        << QByteArray("") << true;
    QTest::newRow("while the prompt is open with held data")
        << head + body.first(1000) << body.sliced(1000, 1000) << QByteArray() << CloseAt::InPrompt << true
        << half << body.first(2000) << true;
    // The held bytes are counted without the first chunk's body, so the size is reached only by the answer.
    QTest::newRow("while the prompt is open, the last byte held")
        << head + body.first(1000) << body.sliced(1000) << QByteArray() << CloseAt::InPrompt << true << full
        << body << false;
    QTest::newRow("while the prompt is open, the held bytes reaching the size")
        << head << body << QByteArray() << CloseAt::InPrompt << false << full << body << false;
    QTest::newRow("half-way through the body")
        << head + body.first(1000) << QByteArray() << body.sliced(1000, 1000) << CloseAt::AfterAnswer << true
        << half << body.first(2000) << false;
    QTest::newRow("right after the last byte") << head + body.first(1000) << QByteArray() << body.sliced(1000)
                                               << CloseAt::AfterAnswer << false << full << body << false;
}

// The peer's close ends the transfer in the window: Goto and Open enabled, the meter stopped, the caption
// left as the last chunk set it, the connection and the file closed. While the prompt is open there is no
// file yet: the answer still writes the first chunk's body and what was held.
void tst_Reception::peerClosesAtEveryPhase()
{
    QFETCH(QByteArray, beforePrompt);
    QFETCH(QByteArray, inPrompt);
    QFETCH(QByteArray, afterAnswer);
    QFETCH(CloseAt, closeAt);
    QFETCH(bool, closeSeen);
    QFETCH(QString, caption);
    QFETCH(QByteArray, file);
    QFETCH(bool, fileLeftOpen);
    const bool prompted = closeAt != CloseAt::BeforePrompt;

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    if (!beforePrompt.isEmpty())
        QVERIFY(deliver(win, beforePrompt));
    QCOMPARE(win.dialog.open, prompted);
    if (!inPrompt.isEmpty()) {
        m_peer->send(inPrompt);
        QTRY_COMPARE(win.rec().bytesReceived, inPrompt.size());
    }
    if (closeAt == CloseAt::InPrompt) {
        const QStringList captions = win.captions;
        m_peer->closeConnection();
        QTRY_VERIFY(win.gotoEnabled);
        QCOMPARE(win.events.endsWith('X'), closeSeen);
        QVERIFY(win.openEnabled);
        QVERIFY(!win.meterEnabled);
        QCOMPARE(win.captions, captions);
        QVERIFY(win.dialog.open);
        QVERIFY(!win.download.ended());
        QVERIFY(outFiles().isEmpty());
        QCOMPARE(win.rec().pendingData.size(), inPrompt.size());
    }
    if (prompted)
        win.dialog.respond();
    if (!afterAnswer.isEmpty())
        m_peer->send(afterAnswer);
    if (closeAt != CloseAt::InPrompt)
        m_peer->closeConnection();
    QTRY_VERIFY(win.gotoEnabled);

    QCOMPARE(win.events.contains('X'), closeSeen);
    if (closeSeen)
        QCOMPARE(win.events.indexOf('X'), win.events.size() - 1);
    QVERIFY(win.openEnabled);
    QVERIFY(!win.meterEnabled);
    QCOMPARE(win.lastCaption(), caption);
    QCOMPARE(win.dialog.shows, prompted ? 1 : 0);
    QCOMPARE(win.unloads, 0);
    QVERIFY(win.download.ended());
    QVERIFY(win.rec().pendingData.isEmpty());
    if (file.isNull()) {
        QVERIFY(outFiles().isEmpty());
        QCOMPARE(win.rec().bytesReceived, 0);
        return;
    }
    QCOMPARE(win.rec().bytesReceived, file.size());
    QCOMPARE(win.download.outputFileOpen(), fileLeftOpen);
    QCOMPARE(saved(), file);
    win.unload();
    QVERIFY(!win.download.outputFileOpen());
    QCOMPARE(saved(), file);
}

enum class ErrorAt { Connecting, InPrompt, HalfWay };

void tst_Reception::socketError_data()
{
    QTest::addColumn<ErrorAt>("errorAt");
    QTest::addColumn<QString>("errorCaption");
    QTest::addColumn<QString>("caption"); // the last one at the end
    QTest::addColumn<QByteArray>("file"); // null: no file
    QTest::addColumn<bool>("fileLeftOpen");

    const QByteArray body = binary(4000, 5);
    const QString lost = QStringLiteral("Error Network unreachable");
    QTest::newRow("connection refused")
        << ErrorAt::Connecting << QStringLiteral("Error Connection refused")
        << QStringLiteral("Error Connection refused") << QByteArray() << false;
    // The answer still writes what came before the error, and its count replaces the error's caption.
    QTest::newRow("error while the prompt is open")
        << ErrorAt::InPrompt << lost << QStringLiteral("50%  song.mp3") << body.first(2000) << true;
    QTest::newRow("error half-way through the body")
        << ErrorAt::HalfWay << lost << lost << body.first(2000) << false;
}

// The socket's error sets the caption and closes the connection and the file; the buttons stay off and the
// meter keeps ticking with the count frozen. A connected loopback socket cannot be made to fail on demand,
// so past the connection the error is raised on the download's real socket by the test.
void tst_Reception::socketError()
{
    QFETCH(ErrorAt, errorAt);
    QFETCH(QString, errorCaption);
    QFETCH(QString, caption);
    QFETCH(QByteArray, file);
    QFETCH(bool, fileLeftOpen);
    const QByteArray body = binary(4000, 5);
    auto raise = [](FakeView& view) {
        emit view.download.sock().Error(
            static_cast<qint16>(failures::SocketErrorBase + QAbstractSocket::NetworkError),
            QStringLiteral("Network unreachable"));
    };

    FakeView win;
    win.dialog.autoAnswer = false;
    if (errorAt == ErrorAt::Connecting) {
        m_peer.reset(); // nothing listens on the address any more
        win.rec().fileURL = Url;
        win.download.StartConnect();
        QTRY_COMPARE(win.captions, QStringList{errorCaption});
        QCOMPARE(win.events, QByteArray("E"));
        QCOMPARE(win.rec().recvState, RecvState::AwaitingHeader);
    } else {
        QVERIFY(begin(win));
        QVERIFY(deliver(win, header(body.size()) + body.first(1000)));
        QVERIFY(win.dialog.open);
        QVERIFY(deliver(win, body.sliced(1000, 1000)));
        if (errorAt == ErrorAt::HalfWay)
            win.dialog.respond();
        raise(win);
        QCOMPARE(win.lastCaption(), errorCaption);
        QVERIFY(win.download.sock().isClosed());
        QVERIFY(!win.download.outputFileOpen());
        if (errorAt == ErrorAt::InPrompt) {
            QVERIFY(win.dialog.open);
            QVERIFY(!win.download.ended());
            QCOMPARE(win.rec().pendingData.size(), 1000);
            QVERIFY(outFiles().isEmpty());
            win.dialog.respond();
        }
    }

    QCOMPARE(win.lastCaption(), caption);
    QVERIFY(!win.gotoEnabled);
    QVERIFY(!win.openEnabled);
    QCOMPARE(win.meterEnabled, errorAt != ErrorAt::Connecting);
    QVERIFY(win.download.sock().isClosed());
    QVERIFY(win.download.ended());
    QCOMPARE(win.unloads, 0);
    QVERIFY(win.rec().pendingData.isEmpty());
    if (file.isNull()) {
        QCOMPARE(win.dialog.shows, 0);
        QVERIFY(outFiles().isEmpty());
        return;
    }
    QCOMPARE(win.rec().bytesReceived, file.size());
    QCOMPARE(win.download.outputFileOpen(), fileLeftOpen);
    QCOMPARE(saved(), file);
}

void tst_Reception::existingFileIsReplaced_data()
{
    QTest::addColumn<bool>("undeletable");

    QTest::newRow("old file deleted first") << false;
    QTest::newRow("old file that cannot be deleted is truncated") << true;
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
        // A mount point cannot be deleted but can be opened: the engine's delete fails and it must write
        // over the old content.
        if (qgetenv("TARNWICK_IN_PRIVATE_NET") != "1")
            QSKIP("needs the mount namespace of scripts/private-net.sh");
        const QByteArray source = QFile::encodeName(m_out->filePath(QStringLiteral("source")));
        QVERIFY(QFile::copy(QFile::decodeName(chosenPath()), QFile::decodeName(source)));
        if (::mount(source.constData(), chosenPath().constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP("cannot bind-mount a file here");
        m_mountPoint = chosenPath();
    }

    FakeView win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(8) + "new body"));
    QVERIFY(win.gotoEnabled);
    QCOMPARE(saved(), QByteArray("new body"));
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
    QTest::newRow("303 absolute to another host")
        << QByteArray("303 See Other") << QByteArray("http://127.0.0.21/x/y.mp3?k=%41")
        << QByteArray("/x/y.mp3?k=%41") << true;
    QTest::newRow("307 with escapes kept")
        << QByteArray("307 Temporary Redirect") << QByteArray("/a%41b") << QByteArray("/a%41b") << false;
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
    TestPeer& next = otherHost ? other : *m_peer;
    FakeView win;
    QVERIFY(begin(win));
    m_peer->send("HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nLocation: " + location +
                 "\r\nContent-Length: 5\r\n\r\n<a/>");
    QTRY_COMPARE(next.connectionCount(), otherHost ? 1 : 2);
    QVERIFY(next.waitForRequest());
    const QByteArray hostLine = otherHost ? "127.0.0.21" : "127.0.0.20";
    QCOMPARE(next.received(),
             "GET " + target +
                 " HTTP/1.0\r\nConnection: Keep -Alive\r\nUser-Agent: Tarnwick [en] (Win98; U)\r\n"
                 "Host: " +
                 hostLine +
                 "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nAccept-Language: en\r\n"
                 "Accept-Charset: iso-8859-1,*,utf-8\r\n\r\n");
    QVERIFY(win.questions.isEmpty());
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.rec().recvState, RecvState::AwaitingHeader);

    const QByteArray body = binary(40);
    next.send(header(40) + body);
    QTRY_VERIFY(win.gotoEnabled);
    QCOMPARE(win.dialog.shows, 1);
    QCOMPARE(win.dialog.offeredName, QByteArray("song.mp3"));
    QCOMPARE(saved(), body);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(win.rec().fileURL, QByteArray(Url));
}

// Ten redirects are followed; the eleventh answer that redirects ends the download.
void tst_Reception::redirectLoopEnds()
{
    m_peer->setAutoReply({QByteArrayLiteral("HTTP/1.0 302 Found\r\nLocation: /dir/song.mp3\r\n\r\n")}, false);
    FakeView win;
    win.rec().fileURL = Url;
    win.download.StartConnect();
    QTRY_COMPARE(win.captions, QStringList{QStringLiteral("Error Too many redirects")});
    QCOMPARE(m_peer->connectionCount(), 11);
    QCOMPARE(win.dialog.shows, 0);
    QVERIFY(win.download.ended());
}

void tst_Reception::heldDataPastTheMemoryLimitWaitOnDisk()
{
    const QByteArray cache = QFile::encodeName(m_out->filePath(QStringLiteral("cache")));
    const CacheHome home(cache);
    constexpr qsizetype FirstBody = 1000;
    constexpr qsizetype Piece = 256 << 10;
    const QByteArray body = binary(HeldData::DefaultMemoryLimit + (3 << 20), 3);

    FakeView win;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + body.first(FirstBody)));
    for (qsizetype at = FirstBody; at < body.size(); at += Piece) {
        m_peer->send(body.mid(at, Piece));
        const qint64 expected = qMin(at + Piece, body.size()) - FirstBody;
        QTRY_COMPARE(win.rec().bytesReceived, expected);
    }
    QCOMPARE(win.rec().pendingData.size(), body.size() - FirstBody);
    QVERIFY2(win.rec().pendingData.inMemory() < HeldData::DefaultMemoryLimit,
             "the held bytes stayed in memory");
    QCOMPARE(descriptorsInto(cache), 1);
    // Nobody can open it by name.
    QCOMPARE(QDir(QFile::decodeName(cache)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    win.dialog.respond();
    QVERIFY(win.gotoEnabled);
    QCOMPARE(win.rec().bytesReceived, body.size());
    QVERIFY(saved() == body);
    QVERIFY(win.rec().pendingData.isEmpty());
    QCOMPARE(descriptorsInto(cache), 0);
}

// The cache folder is full: the chunk that does not fit takes its error path, and nothing stays behind
// once the prompt is cancelled.
void tst_Reception::fullDiskWhileHolding()
{
    if (qgetenv("TARNWICK_IN_PRIVATE_NET") != "1")
        QSKIP("needs the mount namespace of scripts/private-net.sh");
    const QByteArray cache = QFile::encodeName(m_out->filePath(QStringLiteral("cache")));
    QVERIFY(QDir().mkpath(QFile::decodeName(cache)));
    if (::mount("tarnwick-test", cache.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("cannot mount a small tmpfs here");
    m_mountPoint = cache;
    const CacheHome home(cache);
    constexpr qsizetype Piece = 256 << 10;
    const QByteArray body = binary(HeldData::DefaultMemoryLimit + (2 << 20), 9);
    const QString error = QStringLiteral("Error ") + QString::fromLocal8Bit(std::strerror(ENOSPC));

    FakeView win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    win.dialog.autoAnswer = false;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size())));
    const auto failed = [&] { return win.lastCaption().startsWith(QStringLiteral("Error ")); };
    for (qsizetype at = 0; at < body.size() && !failed(); at += Piece) {
        m_peer->send(body.mid(at, Piece));
        const qint64 expected = qMin(at + Piece, body.size());
        QTRY_VERIFY(win.rec().bytesReceived == expected || failed());
    }
    QCOMPARE(win.lastCaption(), error);
    QVERIFY(win.dialog.open);
    QVERIFY(win.download.sock().isClosed());

    win.dialog.respond();
    QCOMPARE(win.unloads, 1);
    QVERIFY(win.rec().pendingData.isEmpty());
    QCOMPARE(descriptorsInto(cache), 0);
    struct statvfs fs
    {
    };
    QCOMPARE(::statvfs(cache.constData(), &fs), 0);
    QCOMPARE(fs.f_bfree, fs.f_blocks);
    QCOMPARE(QDir(QFile::decodeName(cache)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(outFiles(), QStringList());
}

QTEST_GUILESS_MAIN(tst_Reception)
#include "tst_reception.moc"
