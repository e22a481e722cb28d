#include "fakeview.h"
#include "testpeer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A file whose digest is known (from its address or its server) is checked before it takes its name: a match
// completes it and says so, a mismatch fetches it again from its first byte, a second mismatch fails and
// leaves nothing behind. The peer answers each request with the next body of the row.
class tst_Verification final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void checked_data();
    void checked();

private:
    static constexpr const char* Address = "127.0.0.162";
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
};

namespace {

const QByteArray Url = "http://127.0.0.162/dir/song.mp3";

QByteArray binary(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return bytes;
}

const QByteArray Good = binary(300000, 1);
// The same length, one byte changed far from either end.
const QByteArray Bad = [] {
    QByteArray bytes = Good;
    bytes[150001] = static_cast<char>(bytes[150001] ^ 0x20);
    return bytes;
}();

QByteArray sha256Hex()
{
    return QCryptographicHash::hash(Good, QCryptographicHash::Sha256).toHex();
}

QByteArray sha512Base64()
{
    return QCryptographicHash::hash(Good, QCryptographicHash::Sha512).toBase64();
}

} // namespace

void tst_Verification::initTestCase()
{
    testSettings::useTemporaryHome();
}

void tst_Verification::init()
{
    m_peer = std::make_unique<TestPeer>(QString::fromLatin1(Address));
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    testSettings::clear();
}

void tst_Verification::cleanup()
{
    m_peer.reset();
    m_out.reset();
}

void tst_Verification::checked_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("fields");
    // What each request is answered with, in turn.
    QTest::addColumn<QList<QByteArray>>("bodies");
    // The caption at the end, and the verified text (empty: nothing proved).
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("verified");

    const QByteArray fragment = Url + "#sha256=" + sha256Hex();
    const QByteArray repr = "Repr-Digest: sha-512=:" + sha512Base64() + ":\r\n";
    const QString done = QStringLiteral("100%  song.mp3");
    const QString v256 = QStringLiteral("sha-256 verified");
    const QString v512 = QStringLiteral("sha-512 verified");

    QTest::newRow("fragment, right") << fragment << QByteArray() << QList{Good} << done << v256;
    QTest::newRow("repr-digest, right") << Url << repr << QList{Good} << done << v512;
    QTest::newRow("fragment, wrong then right")
        << fragment << QByteArray() << QList{Bad, Good} << done << v256;
    QTest::newRow("digest field, wrong then right") << Url << "Digest: SHA-512=" + sha512Base64() + "\r\n"
                                                    << QList{Bad, Good} << done << v512;
    QTest::newRow("fragment, wrong twice")
        << fragment << QByteArray() << QList{Bad, Bad}
        << QStringLiteral("Error The file does not match its sha-256") << QString();
    QTest::newRow("repr-digest, wrong twice")
        << Url << repr << QList{Bad, Bad} << QStringLiteral("Error The file does not match its sha-512")
        << QString();
    // Nothing to check against: the file is taken as it comes, nothing is said of it.
    QTest::newRow("no digest") << Url << QByteArray() << QList{Bad} << done << QString();
    QTest::newRow("unreadable digest")
        << Url + "#sha256=abc" << QByteArray() << QList{Bad} << done << QString();
    QTest::newRow("md5 only") << Url << QByteArray("Digest: MD5=kAFQmDzST7DWlj99KOF/cg==\r\n") << QList{Bad}
                              << done << QString();
}

void tst_Verification::checked()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, fields);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QString, caption);
    QFETCH(QString, verified);

    QByteArrayList requests;
    connect(m_peer.get(), &TestPeer::requestReceived, this, [&] {
        requests.append(m_peer->received());
        const QByteArray body = bodies.value(requests.size() - 1, Good);
        m_peer->setAutoReply({"HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nETag: \"v1\"\r\n" + fields + "\r\n",
                              body},
                             true);
    });

    const QByteArray path = QFile::encodeName(m_out->filePath(QStringLiteral("song.mp3")));
    FakeView win;
    win.dialog.chosenPath = path;
    win.start(url);
    QVERIFY(QTest::qWaitFor([&] { return !win.download.isLive(); }, 10000));

    QCOMPARE(win.lastCaption(), caption);
    QCOMPARE(win.verifiedText, verified);
    QCOMPARE(win.download.verifiedText(), verified);
    // The request is the same with a digest as without; one that fetches again starts from the first byte.
    QCOMPARE(requests.size(), bodies.size());
    for (const QByteArray& request : std::as_const(requests)) {
        QVERIFY2(!request.contains("Range:"), request.constData());
        QVERIFY2(!request.contains("Digest"), request.constData());
        QVERIFY2(request.startsWith("GET /dir/song.mp3 HTTP/1.0\r\n"), request.constData());
    }
    const bool checks = !verified.isEmpty() || caption.startsWith(QStringLiteral("Error"));
    QCOMPARE(win.captions.count(QStringLiteral("Verifying  song.mp3")),
             checks ? qsizetype(bodies.size()) : 0);

    const QStringList files = QDir(m_out->path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    if (caption.startsWith(QStringLiteral("Error"))) {
        // Known to be wrong: no .part is kept, and nothing takes the chosen name.
        QCOMPARE(win.download.state(), Download::State::Failed);
        QCOMPARE(files, QStringList());
        QVERIFY(!win.gotoEnabled);
        QVERIFY(!win.openEnabled);
    } else {
        QCOMPARE(win.download.state(), Download::State::Complete);
        QCOMPARE(files, QStringList{QStringLiteral("song.mp3")});
        QFile saved(QFile::decodeName(path));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), bodies.last());
        QVERIFY(win.openEnabled);
    }
}

QTEST_GUILESS_MAIN(tst_Verification)
#include "tst_verification.moc"
