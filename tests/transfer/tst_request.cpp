#include "fakeview.h"
#include "testpeer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Starting a download: where the real socket connects, the exact bytes of the request, and what the start
// does to the record.
class tst_Request final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requestBytes_data();
    void requestBytes();
    void otherPorts_data();
    void otherPorts();
    void unsplittableUrlNeverConnects_data();
    void unsplittableUrlNeverConnects();
    void startResetsRecordAfterCancelledPrompt();
    void startForgetsUnfinishedHeader();
    void connectWhileConnectingIsRefused();

private:
    void finishDownload(FakeView& win, const QByteArray& name);

    static constexpr const char* Address = "127.0.0.10";
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
};

namespace {
// Nine lines, each ending in CR LF, the last one empty.
QByteArray expectedRequest(const QByteArray& target, const QByteArray& host)
{
    // clang-format off
    return "GET " + target + " HTTP/1.0\r\n"
           "Connection: Keep -Alive\r\n"
           "User-Agent: Tarnwick [en] (Win98; U)\r\n"
           "Host: " + host + "\r\n"
           "Accept: */*\r\n"
           "Accept-Encoding: identity\r\n"
           "Accept-Language: en\r\n"
           "Accept-Charset: iso-8859-1,*,utf-8\r\n"
           "\r\n";
    // clang-format on
}
} // namespace

void tst_Request::initTestCase()
{
    testSettings::useTemporaryHome();
}

void tst_Request::init()
{
    m_peer = std::make_unique<TestPeer>(QString::fromLatin1(Address));
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    testSettings::clear();
}

void tst_Request::cleanup()
{
    m_peer.reset();
    m_out.reset();
}

void tst_Request::requestBytes_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("plain path") << QByteArray("http://127.0.0.10/DIR/FILE.mp3")
                                << expectedRequest("/DIR/FILE.mp3", "127.0.0.10");
    QTest::newRow("bare slash") << QByteArray("http://127.0.0.10/") << expectedRequest("/", "127.0.0.10");
    // The fragment belongs to the reader of the page: it is never sent.
    QTest::newRow("query goes unchanged, the fragment stays home")
        << QByteArray("http://127.0.0.10/get.php?A=1&b=%20x#part")
        << expectedRequest("/get.php?A=1&b=%20x", "127.0.0.10");
    QTest::newRow("escapes are sent as given") << QByteArray("http://127.0.0.10/A%41%7e/%2F?q=%41")
                                               << expectedRequest("/A%41%7e/%2F?q=%41", "127.0.0.10");
    QTest::newRow("upper-case scheme")
        << QByteArray("HTTP://127.0.0.10/FILE") << expectedRequest("/FILE", "127.0.0.10");
    QTest::newRow("no path asks for the root")
        << QByteArray("http://127.0.0.10") << expectedRequest("/", "127.0.0.10");
    QTest::newRow("port 80 named") << QByteArray("http://127.0.0.10:80/f")
                                   << expectedRequest("/f", "127.0.0.10");
}

// The peer listens on port 80 only, so every row also shows that port 80 is the one connected to.
void tst_Request::requestBytes()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, request);

    FakeView win;
    win.start(url);
    QVERIFY(m_peer->waitForRequest());
    QCOMPARE(m_peer->received(), request);
    QCOMPARE(m_peer->connectionCount(), 1);
    QCOMPARE(win.events, QByteArray("C"));
    QCOMPARE(win.unloads, 0);
}

void tst_Request::otherPorts_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("a port of its own")
        << QByteArray("http://127.0.0.10:8080/f") << QStringLiteral("127.0.0.10") << quint16(8080)
        << expectedRequest("/f", "127.0.0.10:8080");
    QTest::newRow("IPv6 with a port") << QByteArray("http://[::1]:8081/a?b") << QStringLiteral("::1")
                                      << quint16(8081) << expectedRequest("/a?b", "[::1]:8081");
    QTest::newRow("IPv6 on port 80") << QByteArray("http://[::1]/x") << QStringLiteral("::1") << quint16(80)
                                     << expectedRequest("/x", "[::1]");
}

// The connection goes to the port named, and the Host line names it when it is not the scheme's own.
void tst_Request::otherPorts()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, address);
    QFETCH(quint16, port);
    QFETCH(QByteArray, request);

    TestPeer peer(address, port);
    if (!peer.isListening())
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 port %2: %3")
                             .arg(address)
                             .arg(port)
                             .arg(peer.errorString())));
    FakeView win;
    win.start(url);
    QVERIFY(peer.waitForRequest());
    QCOMPARE(peer.received(), request);
}

void tst_Request::unsplittableUrlNeverConnects_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("caption");

    const QString onlyHttp = QStringLiteral("Error Only http and https addresses can be downloaded");
    QTest::newRow("another scheme") << QByteArray("sftp://127.0.0.10/song.mp3") << onlyHttp;
    QTest::newRow("no scheme") << QByteArray("127.0.0.10/song.mp3") << onlyHttp;
    QTest::newRow("empty") << QByteArray() << QStringLiteral("Error The address cannot be read");
    QTest::newRow("no host") << QByteArray("http:///a.mp3")
                             << QStringLiteral("Error The address names no host");
    QTest::newRow("CR LF in the path") << QByteArray("http://127.0.0.10/a.mp3\r\nX-Added: 1")
                                       << QStringLiteral("Error The address cannot be read");
    QTest::newRow("LF alone in the path")
        << QByteArray("http://127.0.0.10/a\nb") << QStringLiteral("Error The address cannot be read");
    QTest::newRow("a port out of range")
        << QByteArray("http://127.0.0.10:70000/a")
        << QStringLiteral("Error The address names a port that cannot be used");
}

// Nothing reaches the network or the desktop; the window stays and says why.
void tst_Request::unsplittableUrlNeverConnects()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, caption);

    FakeView refused;
    refused.start(url);
    QCOMPARE(refused.unloads, 0);
    QVERIFY(refused.download.sock().isClosed());
    QCOMPARE(refused.captions, QStringList{caption});
    QVERIFY(refused.shellUrls.isEmpty());
    QVERIFY(refused.download.hasEnded());

    // Had the refused start knocked, its connection would have come first.
    FakeView good;
    good.start("http://127.0.0.10/ok");
    QVERIFY(m_peer->waitForRequest());
    QCOMPARE(m_peer->connectionCount(), 1);
    QVERIFY(m_peer->received().startsWith("GET /ok HTTP/1.0\r\n"));
}

// Answers the current request with a 5-byte body and waits for the download to complete.
void tst_Request::finishDownload(FakeView& win, const QByteArray& name)
{
    QTRY_COMPARE(m_peer->connectionCount(), 2);
    QVERIFY(m_peer->waitForRequest());
    QVERIFY(m_peer->received().startsWith("GET /" + name + " HTTP/1.0\r\n"));
    m_peer->send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(win.download.bytesReceived(), 5);
    QCOMPARE(win.lastCaption(), "100%  " + QString::fromLatin1(name));
    QVERIFY(win.gotoEnabled);
    QFile out(m_out->filePath(QString::fromLatin1(name)));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("fresh"));
}

void tst_Request::startResetsRecordAfterCancelledPrompt()
{
    FakeView win;
    win.dialog.answer = FakeDialog::Answer::Cancel;
    win.dialog.autoAnswer = false;
    win.start("http://127.0.0.10/first.mp3", "first.mp3");
    QVERIFY(m_peer->waitForRequest());
    m_peer->send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    QTRY_VERIFY(win.dialog.showing);
    m_peer->send("held bytes");
    QTRY_COMPARE(win.chunksHandled, 2);
    win.dialog.respond();
    QCOMPARE(win.unloads, 1);
    QCOMPARE(win.download.state(), Download::State::Cancelled);
    QCOMPARE(win.download.bytesReceived(), 20);
    QCOMPARE(win.download.fileSize(), 100);
    QVERIFY(win.download.hasEnded());

    win.load();
    win.dialog.answer = FakeDialog::Answer::Choose;
    win.dialog.autoAnswer = true;
    win.dialog.chosenPath = QFile::encodeName(m_out->filePath(QStringLiteral("second.mp3")));
    win.start("http://127.0.0.10/second.mp3", "second.mp3");

    QCOMPARE(win.download.state(), Download::State::Connecting);
    QCOMPARE(win.download.bytesReceived(), 0);
    QCOMPARE(win.download.fileSize(), 0);
    QCOMPARE(win.download.url(), QByteArray("http://127.0.0.10/second.mp3"));
    QCOMPARE(win.download.suggestedName(), QByteArray("second.mp3"));
    QVERIFY(win.download.chosenPath().isEmpty());

    finishDownload(win, "second.mp3");
    // Nothing of the cancelled first download was left behind.
    QCOMPARE(QDir(m_out->path()).entryList(QDir::Files), QStringList{QStringLiteral("second.mp3")});
}

// A header cut off by the peer's close must not be read as the start of the next response.
void tst_Request::startForgetsUnfinishedHeader()
{
    FakeView win;
    win.dialog.chosenPath = QFile::encodeName(m_out->filePath(QStringLiteral("second.mp3")));
    win.start("http://127.0.0.10/first.mp3");
    QVERIFY(m_peer->waitForRequest());
    m_peer->send("HTTP/1.0 200 OK\r\nContent-Length: 999\r\n");
    QTRY_COMPARE(win.chunksHandled, 1);
    m_peer->closeConnection();
    QTRY_VERIFY(win.events.endsWith('X'));
    QCOMPARE(win.dialog.shows, 0);
    // Before the answer has said how long the file is, there is nothing to continue.
    QCOMPARE(win.download.state(), Download::State::Failed);
    QCOMPARE(win.lastCaption(), QStringLiteral("Error The connection closed"));

    win.start("http://127.0.0.10/second.mp3");
    finishDownload(win, "second.mp3");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(win.download.fileSize(), 5);
    QCOMPARE(win.dialog.shows, 1);
}

// A download decides whether it takes a new start: while its connection is being made it refuses one, and
// the first goes on.
void tst_Request::connectWhileConnectingIsRefused()
{
    FakeView win;
    win.start("http://127.0.0.10/a.mp3");
    QVERIFY(!win.download.sock().isClosed());
    QVERIFY(!win.download.start("http://127.0.0.10/b.mp3", "b.mp3"));
    QCOMPARE(win.unloads, 0);
    QVERIFY(m_peer->waitForRequest());
    QVERIFY(m_peer->received().startsWith("GET /a.mp3 HTTP/1.0\r\n"));
    QCOMPARE(m_peer->connectionCount(), 1);
}

QTEST_GUILESS_MAIN(tst_Request)
#include "tst_request.moc"
