#include "fakewindow.h"
#include "testpeer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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
    void peerClosesRightAfterLastBytes_data();
    void peerClosesRightAfterLastBytes();
    void existingFileIsReplaced_data();
    void existingFileIsReplaced();
    void manySmallChunksNeverNest();
    void heldDataPastTheMemoryLimitWaitOnDisk();
    void fullDiskWhileHolding();

private:
    // Starts the download of song.mp3 and waits for its request; the dialog will choose it in the out folder.
    bool begin(FakeWindow& win);
    // Sends one chunk and waits until the window has handled it.
    bool deliver(FakeWindow& win, const QByteArray& chunk);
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

enum class CloseWhen { DuringPrompt, AfterPrompt, DuringLetEvents };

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

bool tst_Reception::begin(FakeWindow& win)
{
    win.rec().fileURL = Url;
    win.rec().destFile = "song.mp3";
    win.dialog.chosenPath = chosenPath();
    win.engine.StartConnect();
    return m_peer->waitForRequest();
}

bool tst_Reception::deliver(FakeWindow& win, const QByteArray& chunk)
{
    const int before = win.dataHandled;
    m_peer->send(chunk);
    return QTest::qWaitFor([&] { return win.dataHandled > before; });
}

QByteArray tst_Reception::saved() const
{
    QFile file(QFile::decodeName(chosenPath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_Reception::bodyInChunksLandsInFile()
{
    const QByteArray body = binary(300);
    FakeWindow win;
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
    QVERIFY(win.engine.outputFileOpen());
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
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!win.engine.outputFileOpen());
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

void tst_Reception::chunksDuringPromptAreHeld()
{
    QFETCH(QByteArray, firstBody);
    QFETCH(QByteArrayList, held);
    QFETCH(QByteArrayList, later);
    const QByteArray body = firstBody + held.join() + later.join();

    FakeWindow win;
    QByteArray heldSeen;
    win.dialog.whileOpen = [&] {
        for (qsizetype i = 0; i < held.size(); ++i) {
            m_peer->send(held[i]);
            QVERIFY(QTest::qWaitFor([&] { return win.dataHandled == i + 1; }));
        }
        QCOMPARE(win.rec().recvState, RecvState::Holding);
        QVERIFY(!win.engine.outputFileOpen());
        heldSeen = win.rec().pendingData.readAll();
        QCOMPARE(win.rec().bytesReceived, held.join().size());
    };
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + firstBody));
    QCOMPARE(heldSeen, held.join());
    QVERIFY(win.rec().pendingData.isEmpty());
    QCOMPARE(win.captions.size(), held.size() + 1);
    for (const QByteArray& chunk : std::as_const(later))
        QVERIFY(deliver(win, chunk));

    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.engine.outputFileOpen());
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

    FakeWindow win;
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
    FakeWindow win;
    QVERIFY(begin(win));
    m_peer->send(Ok + "Content-Length: 3\r\nX-Pad: " + QByteArray(32768, 'p'));
    QTRY_COMPARE(win.captions, QStringList{QStringLiteral("Error Overflow")});
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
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

    FakeWindow win;
    win.answerYes = answerYes;
    QVERIFY(begin(win));
    for (const QByteArray& chunk : std::as_const(chunks))
        QVERIFY(deliver(win, chunk));

    if (html) {
        QCOMPARE(win.questions, QStringList{HtmlQuestion});
        QCOMPARE(win.shellUrls, answerYes ? QList<QByteArray>{Url} : QList<QByteArray>{});
        QCOMPARE(win.unloads, 1);
        QCOMPARE(win.dialog.shows, 0);
        QVERIFY(win.captions.isEmpty());
        QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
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

    FakeWindow win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + sizeLine + "\r\n\r\n" + body));
    QCOMPARE(win.rec().fileSize, fileSize);
    QCOMPARE(win.sizeCaption, QString::number(fileSize));
    QCOMPARE(win.barMax, float(fileSize));
    QCOMPARE(win.barValue, float(fileSize));
    QCOMPARE(win.lastCaption(), fileSize ? QStringLiteral("100%  song.mp3") : QStringLiteral("  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.meterEnabled);
    QVERIFY(!win.engine.outputFileOpen());
    QCOMPARE(saved(), body);
}

void tst_Reception::unusableSizeValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("caption");

    QTest::newRow("not a number") << QByteArray("abc") << QStringLiteral("Error Type mismatch");
    QTest::newRow("a fraction") << QByteArray("12.5") << QStringLiteral("Error Type mismatch");
    QTest::newRow("one beyond 32 bits") << QByteArray("2147483648") << QStringLiteral("Error Overflow");
    QTest::newRow("far beyond 32 bits")
        << QByteArray("99999999999999999999") << QStringLiteral("Error Overflow");
    QTest::newRow("negative: the bar refuses the Max")
        << QByteArray("-5") << QStringLiteral("Error Invalid property value");
}

void tst_Reception::unusableSizeValue()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, caption);

    FakeWindow win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, Ok + "Content-Length: " + value + "\r\n\r\nbody"));
    QCOMPARE(win.captions, QStringList{caption});
    QCOMPARE(win.dialog.shows, 0);
    QCOMPARE(win.unloads, 0);
    QVERIFY(!win.gotoEnabled);
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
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

    FakeWindow win;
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
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::statusLine_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("caption"); // empty: the body is saved

    const QByteArray sized = "\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
    QTest::newRow("404 with a plain text body")
        << "HTTP/1.0 404 Not Found" + sized << QStringLiteral("Error 404 Not Found");
    QTest::newRow("301 with an empty body")
        << QByteArray("HTTP/1.0 301 Moved Permanently\r\nLocation: /dir/\r\nContent-Length: 0\r\n\r\n")
        << QStringLiteral("Error 301 Moved Permanently");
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

    FakeWindow win;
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
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(outFiles(), QStringList{QStringLiteral("song.mp3")});
    QCOMPARE(saved(), QByteArray("good file"));
}

void tst_Reception::cancelledPrompt()
{
    testSettings::setLastSaveDir("/previous/");
    FakeWindow win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(10) + "0123456789"));
    QCOMPARE(win.unloads, 1);
    QVERIFY(win.captions.isEmpty());
    QCOMPARE(win.dialog.offeredName, QByteArray("/previous/song.mp3"));
    QCOMPARE(win.rec().destFile, QByteArray("/previous/song.mp3"));
    QCOMPARE(testSettings::lastSaveDir(), QVariant(QStringLiteral("/previous/")));
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
    QVERIFY(outFiles().isEmpty());
}

void tst_Reception::blankName()
{
    testSettings::setLastSaveDir("/previous/");
    FakeWindow win;
    win.dialog.answer = FakeDialog::Answer::Blank;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(10) + "0123456789"));
    QCOMPARE(win.messages, QStringList{QStringLiteral("Shit")});
    QCOMPARE(win.unloads, 1);
    QVERIFY(win.captions.isEmpty());
    QCOMPARE(testSettings::lastSaveDir(), QVariant(QString()));
    QVERIFY(!win.engine.outputFileOpen());
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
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

    FakeWindow win;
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

    QTest::newRow("crossing in a later chunk") << QByteArrayList{header(10) + "012345", "6789abcd"};
    QTest::newRow("crossing in the first chunk") << QByteArrayList{header(10) + "0123456789abcd"};
}

// The crossing chunk is written whole before the bar refuses the count.
void tst_Reception::moreBodyThanAnnounced()
{
    QFETCH(QByteArrayList, chunks);

    FakeWindow win;
    QVERIFY(begin(win));
    for (const QByteArray& chunk : std::as_const(chunks))
        QVERIFY(deliver(win, chunk));
    QCOMPARE(win.lastCaption(), QStringLiteral("Error Invalid property value"));
    QCOMPARE(win.rec().bytesReceived, 14);
    QVERIFY(!win.gotoEnabled);
    QVERIFY(win.meterEnabled); // the error path leaves the meter running
    QCOMPARE(win.lastSock().state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!win.engine.outputFileOpen());
    QCOMPARE(saved(), QByteArray("0123456789abcd"));
}

void tst_Reception::peerClosesRightAfterLastBytes_data()
{
    QTest::addColumn<int>("when");

    QTest::newRow("peer closes while the prompt is open") << int(CloseWhen::DuringPrompt);
    QTest::newRow("peer closes after the prompt") << int(CloseWhen::AfterPrompt);
    QTest::newRow("last bytes and close come while a chunk lets events run")
        << int(CloseWhen::DuringLetEvents);
}

void tst_Reception::peerClosesRightAfterLastBytes()
{
    QFETCH(int, when);
    const QByteArray body = binary(60000, 3);
    auto sendRestAndClose = [&] {
        m_peer->send(body.sliced(20000, 20000));
        m_peer->send(body.sliced(40000));
        m_peer->closeConnection();
    };

    FakeWindow win;
    if (when == int(CloseWhen::DuringPrompt)) {
        win.dialog.whileOpen = [&] {
            sendRestAndClose();
            QVERIFY(QTest::qWaitFor([&] { return win.events.contains('X'); }));
        };
    } else if (when == int(CloseWhen::DuringLetEvents)) {
        // The handler of the first chunk is still on the stack while the rest and the close come in.
        win.nextLetEvents = [&] {
            sendRestAndClose();
            QVERIFY(
                QTest::qWaitFor([&] { return win.lastSock().state() == QAbstractSocket::UnconnectedState; }));
        };
    }
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + body.first(20000)));
    if (when == int(CloseWhen::AfterPrompt))
        sendRestAndClose();
    QTRY_COMPARE(win.rec().bytesReceived, body.size());

    const qsizetype closedAt = win.events.indexOf('X');
    QVERIFY2(closedAt < 0 || win.events.lastIndexOf('D') < closedAt, win.events.constData());
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.gotoEnabled);
    QVERIFY(!win.engine.outputFileOpen());
    QCOMPARE(saved(), body);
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

    FakeWindow win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(8) + "new body"));
    QVERIFY(win.gotoEnabled);
    QCOMPARE(saved(), QByteArray("new body"));
}

// A fast peer: the next chunk arrives while the previous one lets events run. It must wait its turn
// instead of being handled one level deeper each time.
void tst_Reception::manySmallChunksNeverNest()
{
    constexpr int Writes = 2000;
    constexpr int Piece = 100;
    const QByteArray body = binary(Writes * Piece, 5);

    FakeWindow win;
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size())));

    int sent = 0;
    QTimer pump;
    pump.setInterval(0);
    connect(&pump, &QTimer::timeout, &pump, [&] {
        if (sent == Writes) {
            pump.stop();
            return;
        }
        m_peer->send(body.sliced(qsizetype(sent) * Piece, Piece));
        ++sent;
    });
    pump.start();
    QTRY_VERIFY_WITH_TIMEOUT(win.gotoEnabled, 60000);

    QCOMPARE(win.maxDataDepth, 1);
    QVERIFY2(win.dataHandled > 20, "the peer's writes were not delivered as many chunks");
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(saved(), body);
}

// Held data past the memory limit go to an unnamed file in the cache folder, and from there to the output
// file after the prompt, in order.
void tst_Reception::heldDataPastTheMemoryLimitWaitOnDisk()
{
    const QByteArray cache = QFile::encodeName(m_out->filePath(QStringLiteral("cache")));
    const CacheHome home(cache);
    constexpr qsizetype FirstBody = 1000;
    constexpr qsizetype Piece = 256 << 10;
    const QByteArray body = binary(HeldData::DefaultMemoryLimit + (3 << 20), 3);

    FakeWindow win;
    qint64 held = 0;
    qsizetype inMemory = -1;
    int openInCache = -1;
    QStringList namedInCache;
    win.dialog.whileOpen = [&] {
        for (qsizetype at = FirstBody; at < body.size(); at += Piece) {
            m_peer->send(body.mid(at, Piece));
            const qint64 expected = qMin(at + Piece, body.size()) - FirstBody;
            QVERIFY(QTest::qWaitFor([&] { return win.rec().bytesReceived == expected; }));
        }
        held = win.rec().pendingData.size();
        inMemory = win.rec().pendingData.inMemory();
        openInCache = descriptorsInto(cache);
        namedInCache =
            QDir(QFile::decodeName(cache)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size()) + body.first(FirstBody)));

    QCOMPARE(held, body.size() - FirstBody);
    QVERIFY2(inMemory < HeldData::DefaultMemoryLimit, "the held bytes stayed in memory");
    QCOMPARE(openInCache, 1);
    QCOMPARE(namedInCache, QStringList()); // nobody can open it by name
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

    FakeWindow win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    QString captionInPrompt;
    win.dialog.whileOpen = [&] {
        for (qsizetype at = 0; at < body.size() && !win.lastCaption().startsWith(QStringLiteral("Error "));
             at += Piece) {
            m_peer->send(body.mid(at, Piece));
            const qint64 expected = qMin(at + Piece, body.size());
            QVERIFY(QTest::qWaitFor([&] {
                return win.rec().bytesReceived == expected ||
                       win.lastCaption().startsWith(QStringLiteral("Error "));
            }));
        }
        captionInPrompt = win.lastCaption();
    };
    QVERIFY(begin(win));
    QVERIFY(deliver(win, header(body.size())));

    QCOMPARE(captionInPrompt, error);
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
