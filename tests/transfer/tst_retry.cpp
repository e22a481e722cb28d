/*
 * Drives a download to a failure or to its save prompt, then checks whether it can go on and
 * whether the bytes on disk are right. Each test takes a peer and an output folder made anew by
 * init(), starts a FakeView on the one address, and plays the server by hand or by an automatic
 * reply. The tests follow the download through its state, the view's record of what was offered,
 * the requests the peer received and the saved file. Steps that depend on the event loop are
 * waited for before the next one is forced, since the order of events decides which case is
 * tested.
 */
#include "failure.h"
#include "fakeview.h"
#include "filewriter.h"
#include "testpeer.h"

#include <QAbstractSocket>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/xattr.h>
#include <unistd.h>

// Retry after a failure, and the save prompt that offers a .part an earlier download of the same address
// left: through the real socket and a loopback peer that sends what the test says.
class tst_Retry final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void whichFailuresOfferRetry_data();
    void whichFailuresOfferRetry();
    void socketFailuresOfferRetry_data();
    void socketFailuresOfferRetry();
    void retryContinuesThePart_data();
    void retryContinuesThePart();
    void retryWithoutAPathPromptsAgain();
    void promptOffersALeftPart_data();
    void promptOffersALeftPart();

private:
    QByteArray outPath(const char* name) const
    {
        return QFile::encodeName(m_out->filePath(QLatin1String(name)));
    }
    // A file that can't be opened gives "<no file>", so a missing file never compares equal to an
    // empty one.
    QByteArray fileBytes(const QByteArray& path) const;

    static constexpr const char* Address = "127.0.0.21";
    static constexpr const char* Url = "http://127.0.0.21/dir/song.mp3";
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
};

namespace {

// Byte i is (i * 7 + seed) mod 256. As 7 is odd, the pattern repeats only every 256 bytes, so data
// written at a wrong offset, such as 1500 too early, differs from what is expected. Two seeds less
// than 256 apart differ at every position.
QByteArray binary(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return bytes;
}

// Promises 4000 bytes whatever follows. Tests append fewer and close the connection to make a body
// that is cut short.
const QByteArray Head4000 = "HTTP/1.0 200 OK\r\nETag: \"e1\"\r\nContent-Length: 4000\r\n\r\n";

// Sets the attribute on the path itself, without following a link. Flags of 0 create the attribute
// or replace it, and the value is stored without a terminating zero.
bool setAttribute(const QByteArray& path, const char* name, const QByteArray& value)
{
    return ::lsetxattr(path.constData(), name, value.constData(), static_cast<size_t>(value.size()), 0) == 0;
}

} // namespace

void tst_Retry::initTestCase()
{
    testSettings::useTemporaryHome();
}

// Qt Test runs this before every data row, so connection counts start from zero and no .part is
// left over from the row before. A check that fails here keeps the row from running.
void tst_Retry::init()
{
    m_peer = std::make_unique<TestPeer>(QString::fromLatin1(Address));
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    testSettings::clear();
}

// Runs after the test function has returned, so its local FakeView is gone before the peer and the
// folder are.
void tst_Retry::cleanup()
{
    m_peer.reset();
    m_out.reset();
}

QByteArray tst_Retry::fileBytes(const QByteArray& path) const
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_Retry::whichFailuresOfferRetry_data()
{
    QTest::addColumn<QByteArray>("answer"); // sent on every connection, which the peer then closes
    QTest::addColumn<bool>("reset");        // the connection is reset instead of closed
    QTest::addColumn<bool>("offered");

    QTest::newRow("500") << QByteArray("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
                         << false << true;
    QTest::newRow("502") << QByteArray("HTTP/1.0 502 Bad Gateway\r\n\r\n") << false << true;
    QTest::newRow("503 with no wait asked")
        << QByteArray("HTTP/1.0 503 Service Unavailable\r\n\r\n") << false << true;
    QTest::newRow("503 asked again until the tries are spent")
        << QByteArray("HTTP/1.0 503 Service Unavailable\r\nRetry-After: 0\r\n\r\n") << false << true;
    QTest::newRow("closed before the header") << QByteArray() << false << true;
    QTest::newRow("reset in the header") << QByteArray("HTTP/1.0 200 OK\r\nContent-Le") << true << true;
    // 100 of the 4000 promised bytes arrive on each connection, so the end of the connection can't
    // be taken for the end of the file.
    QTest::newRow("closed mid-body after every try") << Head4000 + binary(100) << false << true;
    QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n") << false
                         << false;
    QTest::newRow("403") << QByteArray("HTTP/1.0 403 Forbidden\r\n\r\n") << false << false;
    QTest::newRow("429 with no wait asked")
        << QByteArray("HTTP/1.0 429 Too Many Requests\r\n\r\n") << false << false;
    QTest::newRow("no length") << QByteArray("HTTP/1.0 200 OK\r\n\r\nabc") << false << false;
    QTest::newRow("unreadable length")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n") << false << false;
    QTest::newRow("more than announced")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabc") << false << false;
    // The first request carries no Range, yet the answer starts at byte 5 of 10, so bytes 0-4
    // would be missing from the file.
    QTest::newRow("a part where the whole was asked, twice")
        << QByteArray("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n\r\nabcde") << false
        << false;
}

// A failure offers Retry only when another try may end otherwise; Open is then Retry, and enabled.
void tst_Retry::whichFailuresOfferRetry()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, reset);
    QFETCH(bool, offered);

    FakeView win;
    win.download.setRetryAfterUnit(0);
    win.dialog.chosenPath = outPath("song.mp3");
    // The automatic reply ends in an orderly close. A reset needs the answer sent and the
    // connection aborted by hand, on each request, with the answer copied into the lambda because
    // it runs later, from the event loop.
    if (reset) {
        connect(m_peer.get(), &TestPeer::requestReceived, this, [this, answer] {
            m_peer->send(answer);
            m_peer->abortConnection();
        });
    } else {
        m_peer->setAutoReply({answer}, true);
    }
    win.start(Url);
    // Waits for any ending rather than for Failed, so a download that ends in another way is
    // reported at once by the next line instead of after a timeout.
    QTRY_VERIFY(!win.download.isLive());
    QCOMPARE(win.download.state(), Download::State::Failed);
    QCOMPARE(win.download.retryable(), offered);
    QCOMPARE(win.retryOffered, offered);
    QCOMPARE(win.openEnabled, offered);
    QVERIFY(win.lastCaption().startsWith(QStringLiteral("Error ")));
    QCOMPARE(win.unloads, 0);
}

void tst_Retry::socketFailuresOfferRetry_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("offered");
    QTest::newRow("name lookup failed") << int(QAbstractSocket::HostNotFoundError) << true;
    QTest::newRow("refused") << int(QAbstractSocket::ConnectionRefusedError) << true;
    QTest::newRow("proxy not reached") << int(QAbstractSocket::ProxyConnectionRefusedError) << true;
    QTest::newRow("proxy failed") << int(QAbstractSocket::ProxyProtocolError) << true;
    QTest::newRow("network down") << int(QAbstractSocket::NetworkError) << true;
    QTest::newRow("certificate refused") << int(QAbstractSocket::SslHandshakeFailedError) << false;
    QTest::newRow("proxy wants credentials")
        << int(QAbstractSocket::ProxyAuthenticationRequiredError) << false;
}

// What the socket reports before the first answer (the peer here never answers; the socket's report is the
// one a name lookup, a proxy or a TLS handshake would make).
void tst_Retry::socketFailuresOfferRetry()
{
    QFETCH(int, error);
    QFETCH(bool, offered);
    FakeView win;
    win.start(Url);
    // The request must have arrived first: this puts the failure after connecting and before any
    // answer.
    QVERIFY(m_peer->waitForRequest());
    // The code is the Qt socket error added to a base: HostNotFoundError is 2, so that row reports
    // SocketErrorBase + 2. The state is compared without waiting, so the failure must be handled
    // within the emit.
    emit win.download.sock().errorOccurred(failures::SocketErrorBase + error, QStringLiteral("It failed"));
    QCOMPARE(win.download.state(), Download::State::Failed);
    QCOMPARE(win.lastCaption(), QStringLiteral("Error It failed"));
    QCOMPARE(win.retryOffered, offered);
}

void tst_Retry::retryContinuesThePart_data()
{
    QTest::addColumn<bool>("atOnce"); // from the failure's own report, before the .part is closed
    QTest::addColumn<bool>("sameFile");
    QTest::newRow("pressed later") << false << true;
    QTest::newRow("pressed at once") << true << true;
    QTest::newRow("the server has another version") << false << false;
}

// Retry after the tries are spent: the same path, no prompt, the rest asked for under the validator; a
// server that sends another version starts the file over in the same place. The window's Open reads Open
// again and is disabled until the file is whole.
void tst_Retry::retryContinuesThePart()
{
    QFETCH(bool, atOnce);
    QFETCH(bool, sameFile);
    const QByteArray body = binary(4000, 3);
    const QByteArray path = outPath("song.mp3");

    FakeView win;
    // With no delays there are no automatic tries: the first drop is final, and the second
    // connection can only come from Retry.
    win.download.setRetryDelays({});
    win.dialog.chosenPath = path;
    win.start(Url);
    QVERIFY(m_peer->waitForRequest());
    const quint64 run = win.download.run();
    // Connected before the peer closes, so retry() is called from inside the report of the
    // failure. The Failed state may then be over before a polling wait could see it, which is why
    // only the other rows wait for it below.
    if (atOnce)
        connect(&win.download, &Download::stateChanged, this, [&win](Download::State state) {
            if (state == Download::State::Failed)
                QVERIFY(win.download.retry());
        });
    m_peer->send(Head4000 + body.first(1500));
    // All 1500 bytes must be in before the close, or the Range expected later would start
    // elsewhere.
    QTRY_COMPARE(win.download.bytesReceived(), 1500);
    // The prompt must also have been answered by then: without a chosen path, a retry would start
    // over and prompt again.
    QTRY_COMPARE(win.dialog.shows, 1);
    QTRY_VERIFY(!win.dialog.showing);
    m_peer->closeConnection();
    if (!atOnce) {
        QTRY_COMPARE(win.download.state(), Download::State::Failed);
        QVERIFY(win.retryOffered);
        QTRY_COMPARE(fileBytes(path + ".part"), body.first(1500));
        win.download.openFile(); // the window's Retry
    }
    QTRY_COMPARE(m_peer->connectionCount(), 2);
    QVERIFY(m_peer->waitForRequest());
    QCOMPARE(win.download.run(), run + 1);
    QVERIFY(win.download.isLive());
    QVERIFY(!win.retryOffered);
    QVERIFY(!win.openEnabled);
    const QByteArray request = m_peer->received();
    // One string holds both lines, so they must be adjacent and in this order. If-Range makes the
    // server send the rest only if the version is still "e1", and the whole file otherwise.
    QVERIFY2(request.contains("\r\nRange: bytes=1500-\r\nIf-Range: \"e1\"\r\n"), request.constData());
    // The 1500 bytes held are 0-1499, so the rest is 1500-3999, which is 2500 bytes.
    if (sameFile) {
        m_peer->send("HTTP/1.0 206 Partial Content\r\nETag: \"e1\"\r\nContent-Range: bytes 1500-3999/4000\r\n"
                     "Content-Length: 2500\r\n\r\n" +
                     body.sliced(1500));
    } else {
        // Seed 8 differs from seed 3 at every byte, so anything left of the first 1500 bytes would
        // show in the comparison.
        m_peer->send("HTTP/1.0 200 OK\r\nETag: \"e2\"\r\nContent-Length: 4000\r\n\r\n" + binary(4000, 8));
    }
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(fileBytes(path), sameFile ? body : binary(4000, 8));
    QVERIFY(!QFile::exists(QFile::decodeName(path + ".part")));
    QCOMPARE(win.dialog.shows, 1);
    QVERIFY(win.openEnabled);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(m_peer->connectionCount(), 2);
}

// A failure before any answer has chosen no path yet: Retry starts the download as the call did.
void tst_Retry::retryWithoutAPathPromptsAgain()
{
    FakeView win;
    win.dialog.chosenPath = outPath("song.mp3");
    m_peer->setAutoReply({"HTTP/1.0 500 Internal Server Error\r\n\r\n"}, true);
    win.start(Url);
    QTRY_COMPARE(win.download.state(), Download::State::Failed);
    QVERIFY(win.retryOffered);
    // Turned off before the retry, so that the second connection waits for the answer sent by hand
    // below instead of getting another 500.
    m_peer->setAutoReply({}, false);
    QVERIFY(win.download.retry());
    QVERIFY(!win.retryOffered);
    QTRY_COMPARE(m_peer->connectionCount(), 2);
    QVERIFY(m_peer->waitForRequest());
    m_peer->send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    // The one prompt belongs to the second answer, as the 500 ended the first run before a path
    // was needed.
    QCOMPARE(win.dialog.shows, 1);
    QCOMPARE(fileBytes(outPath("song.mp3")), QByteArray("abc"));
    // Complete: nothing to retry.
    QVERIFY(!win.download.retry());
}

void tst_Retry::promptOffersALeftPart_data()
{
    QTest::addColumn<QByteArray>("origin"); // recorded on left.mp3.part
    QTest::addColumn<bool>("link");         // left.mp3.part is a link to such a file
    QTest::addColumn<QByteArray>("offered");

    const QByteArray redirected = "http://127.0.0.21/mirror/song.mp3";
    QTest::newRow("the caller's address") << QByteArray(Url) << false << QByteArray("left.mp3");
    QTest::newRow("the address redirected to") << redirected << false << QByteArray("left.mp3");
    QTest::newRow("another address") << QByteArray("http://127.0.0.21/other.mp3") << false
                                     << QByteArray("song.mp3");
    // The attributes are on the target and the link has none of its own. Following the link would
    // find a matching origin and offer left.mp3.
    QTest::newRow("a link is not followed") << QByteArray(Url) << true << QByteArray("song.mp3");
}

// The prompt opens in the remembered folder; a .part there whose origin is this download's address (before
// or after its redirect) is offered by its name, and accepting it continues it.
void tst_Retry::promptOffersALeftPart()
{
    QFETCH(QByteArray, origin);
    QFETCH(bool, link);
    QFETCH(QByteArray, offered);
    const QByteArray folder = QFile::encodeName(m_out->path()) + '/';
    const QByteArray body = binary(4000, 5);
    const QByteArray real = link ? outPath("elsewhere") : outPath("left.mp3.part");
    {
        // The inner scope closes the file, so its 1000 bytes are written out before the download
        // looks at it.
        QFile left(QFile::decodeName(real));
        QVERIFY(left.open(QIODevice::WriteOnly));
        QCOMPARE(left.write(body.first(1000)), 1000);
    }
    QVERIFY(setAttribute(real, "user.xdg.origin.url", origin));
    // Validator and size agree with Head4000, which leaves the origin and the link as all that
    // differs between rows.
    QVERIFY(setAttribute(real, "user.tarnwick.validator", "\"e1\""));
    QVERIFY(setAttribute(real, "user.tarnwick.size", "4000"));
    if (link)
        QCOMPARE(::symlink(real.constData(), outPath("left.mp3.part").constData()), 0);
    // Another file's part beside it, and a bare ".part", are never offered.
    QFile(m_out->filePath(QStringLiteral(".part"))).open(QIODevice::WriteOnly);
    testSettings::setLastSaveDir(folder);

    FakeView win;
    // Keeps the prompt open, so the offered name can be read and then accepted by hand.
    win.dialog.autoAnswer = false;
    win.start(Url);
    QVERIFY(m_peer->waitForRequest());
    m_peer->send("HTTP/1.0 302 Found\r\nLocation: /mirror/song.mp3\r\nContent-Length: 0\r\n\r\n");
    QTRY_COMPARE(m_peer->connectionCount(), 2);
    QVERIFY(m_peer->waitForRequest());
    m_peer->send(Head4000 + body.first(10));
    QTRY_VERIFY(win.dialog.showing);
    QCOMPARE(win.dialog.offeredName, folder + offered);
    // The other rows end here, with the prompt unanswered: they check only that the left .part is
    // not offered.
    if (offered != "left.mp3")
        return;
    win.dialog.chosenPath = win.dialog.offeredName;
    win.dialog.respond();
    // The answer under way began at byte 0, so the part is continued on a third connection, after
    // the first address and the redirect. It asks from byte 1000, the length of the left file.
    QTRY_COMPARE(m_peer->connectionCount(), 3);
    QVERIFY(m_peer->waitForRequest());
    QVERIFY2(m_peer->received().contains("\r\nRange: bytes=1000-\r\n"), m_peer->received().constData());
    m_peer->send(
        "HTTP/1.0 206 Partial Content\r\nETag: \"e1\"\r\nContent-Range: bytes 1000-3999/4000\r\n\r\n" +
        body.sliced(1000));
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    // Bytes 0-999 come from the left file and 1000-3999 from the last answer, so equality shows
    // that the two were joined at the right place.
    QCOMPARE(fileBytes(outPath("left.mp3")), body);
}

QTEST_GUILESS_MAIN(tst_Retry)
#include "tst_retry.moc"
