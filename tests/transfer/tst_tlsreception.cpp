// An https body on the network socket: read by the socket's own thread into the writer once the header has
// been read, never by the download's thread; held back while the writer is behind; and, when the connection
// ends early or the user stops, the .part holds exactly the bytes the download counted.
#include "countedsock.h"
#include "fakeview.h"
#include "filewriter.h"

#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace {

const char Host[] = "127.0.0.31";
constexpr quint16 Port = 4431;
const QByteArray Url = "https://127.0.0.31:4431/file.bin";
// Past the few chunks that come with the header, whatever the download's thread reads of the body shows.
constexpr qint64 BodySize = 16 << 20;

QByteArray readData(const char* name)
{
    QFile file(QStringLiteral(TARNWICK_TEST_DATA "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return bytes;
}

// An https origin for 127.0.0.31, under a certificate of the test authority. It answers every request with
// the body (206 from the asked byte when a range is asked for), as fast as its socket takes it. The first
// answer may stop at byte `cutAt` and then close, reset, or go quiet. Offering ranges, it says so and answers
// a range's last byte too; each answer may stop feeding after `holdAfter` bytes of its body.
class TlsOrigin final : public QTcpServer
{
public:
    enum class Cut { None, Close, Reset, Quiet };
    QByteArray body;
    qint64 cutAt = -1;
    Cut cut = Cut::None;
    bool offerRanges = false;
    qint64 holdAfter = -1;
    int connections = 0;
    // The first byte each answer started from, and each Range asked for ("" for none).
    QList<qint64> starts;
    QByteArrayList ranges;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const bool first = connections++ == 0;
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(QSslCertificate(readData("loopback.pem")));
        socket->setPrivateKey(QSslKey(readData("loopback.key"), QSsl::Ec));
        auto answer = std::make_shared<Answer>();
        answer->cuts = first && cut != Cut::None;
        answer->end = answer->cuts ? cutAt : body.size();
        connect(socket, &QSslSocket::readyRead, this,
                [this, socket, answer] { onRequest(*socket, *answer); });
        connect(socket, &QSslSocket::encryptedBytesWritten, this,
                [this, socket, answer] { feed(*socket, *answer); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    struct Answer
    {
        QByteArray request;
        qint64 next = -1;
        qint64 end = 0;
        bool cuts = false;
        bool cutDone = false;
    };

    void onRequest(QSslSocket& socket, Answer& answer)
    {
        answer.request += socket.readAll();
        if (answer.next >= 0 || !answer.request.contains("\r\n\r\n"))
            return;
        const qsizetype range = answer.request.indexOf("\r\nRange: bytes=");
        const QByteArrayList ends = range < 0
                                        ? QByteArrayList{"0", ""}
                                        : answer.request.mid(range + 15).split('\r').value(0).split('-');
        const qint64 from = ends.value(0).toLongLong();
        const qint64 to =
            offerRanges && !ends.value(1).isEmpty() ? ends.value(1).toLongLong() + 1 : body.size();
        const QByteArray total = QByteArray::number(body.size());
        QByteArray head = range < 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
        head += "Content-Type: application/octet-stream\r\nETag: \"v1\"\r\nContent-Length: " +
                QByteArray::number(to - from) + "\r\n";
        if (offerRanges)
            head += "Accept-Ranges: bytes\r\n";
        if (range >= 0)
            head += "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(to - 1) +
                    '/' + total + "\r\n";
        socket.write(head + "\r\n");
        starts.append(from);
        ranges.append(range < 0 ? QByteArray() : ends.join('-'));
        answer.next = from;
        answer.end = qMin(qMax(answer.end, from), to);
        if (holdAfter >= 0)
            answer.end = qMin(answer.end, from + holdAfter);
        feed(socket, answer);
    }

    // A little ahead of what the connection has taken, so that the test's own thread stays free.
    void feed(QSslSocket& socket, Answer& answer)
    {
        if (answer.next < 0)
            return;
        while (answer.next < answer.end &&
               socket.encryptedBytesToWrite() + socket.bytesToWrite() < (512 << 10)) {
            const qint64 step = qMin<qint64>(64 << 10, answer.end - answer.next);
            socket.write(body.constData() + answer.next, step);
            answer.next += step;
        }
        if (answer.next < answer.end || !answer.cuts || answer.cutDone)
            return;
        answer.cutDone = true;
        if (cut == Cut::Close) {
            socket.disconnectFromHost();
        } else if (cut == Cut::Reset) {
            const linger reset{1, 0};
            ::setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                         sizeof reset);
            socket.abort();
        }
    }
};

// A writer slower than the network: each write waits, and the most it has had queued is kept.
std::atomic<const FileWriter*> watchedWriter{nullptr};
std::atomic<qint64> mostQueued{0};
void slowWrite()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (const FileWriter* writer = watchedWriter.load()) {
        const qint64 queued = writer->queuedBytes();
        qint64 most = mostQueued.load();
        while (queued > most && !mostQueued.compare_exchange_weak(most, queued)) {
        }
    }
}

} // namespace

class tst_TlsReception final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void bodyPassesTheDownloadsThread_data();
    void bodyPassesTheDownloadsThread();
    void endingEarlyKeepsWhatWasCounted_data();
    void endingEarlyKeepsWhatWasCounted();
    void closeAfterTheLastByteEndsNothing_data();
    void closeAfterTheLastByteEndsNothing();
    void rangesPassTheDownloadsThread_data();
    void rangesPassTheDownloadsThread();
    void stoppedRangesAreRecordedTrue();

private:
    QByteArray chosenPath() const { return QFile::encodeName(m_out->filePath(QStringLiteral("file.bin"))); }
    QByteArray fileBytes(const QByteArray& path) const;

    std::unique_ptr<TlsOrigin> m_origin;
    std::unique_ptr<QTemporaryDir> m_out;
};

void tst_TlsReception::initTestCase()
{
    testSettings::useTemporaryHome();
    // Trusted in this process only, as the system's store would trust it.
    const QList<QSslCertificate> authority =
        QSslCertificate::fromPath(QStringLiteral(TARNWICK_TEST_DATA "/loopback-ca.pem"));
    QCOMPARE(authority.size(), 1);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(config);
}

void tst_TlsReception::init()
{
    m_origin = std::make_unique<TlsOrigin>();
    m_origin->body = pattern(BodySize);
    QVERIFY2(m_origin->listen(QHostAddress(QString::fromLatin1(Host)), Port),
             qPrintable(m_origin->errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    testSettings::clear();
}

void tst_TlsReception::cleanup()
{
    FileWriter::setWriteHook(nullptr);
    watchedWriter.store(nullptr);
    m_origin.reset();
    m_out.reset();
}

void tst_TlsReception::cleanupTestCase()
{
    QVERIFY(FileWriter::waitForAll(10000));
}

QByteArray tst_TlsReception::fileBytes(const QByteArray& path) const
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_TlsReception::bodyPassesTheDownloadsThread_data()
{
    QTest::addColumn<TlsOrigin::Cut>("cut");
    QTest::addColumn<bool>("slowWriter");
    QTest::addColumn<int>("connections");
    QTest::newRow("the whole body on one connection") << TlsOrigin::Cut::None << false << 1;
    QTest::newRow("the peer closes half-way, the rest is asked for") << TlsOrigin::Cut::Close << false << 2;
    QTest::newRow("the peer resets half-way, the rest is asked for") << TlsOrigin::Cut::Reset << false << 2;
    QTest::newRow("the peer goes quiet half-way, the stall ends it") << TlsOrigin::Cut::Quiet << false << 2;
    QTest::newRow("a slow writer holds the connection back") << TlsOrigin::Cut::None << true << 1;
}

// Whatever happens to the connection, the download's thread reads the header and what came with it, and the
// socket's thread the rest; the file is the body, and a slow writer never has much more than its high water
// waiting.
void tst_TlsReception::bodyPassesTheDownloadsThread()
{
    QFETCH(TlsOrigin::Cut, cut);
    QFETCH(bool, slowWriter);
    QFETCH(int, connections);
    m_origin->cut = cut;
    m_origin->cutAt = BodySize / 2;

    auto counted = std::make_unique<CountedSock>();
    CountedSock& sock = *counted;
    FakeView win(std::move(counted));
    win.download.setRetryDelays({10, 10, 10, 10, 10});
    win.download.setStallTimeout(cut == TlsOrigin::Cut::Quiet ? 2000 : 10000);
    win.dialog.chosenPath = chosenPath();
    win.start(Url, "file.bin");
    if (slowWriter) {
        mostQueued.store(0);
        watchedWriter.store(&win.download.writer());
        FileWriter::setWriteHook(&slowWrite);
    }

    QTRY_COMPARE_WITH_TIMEOUT(win.download.state(), Download::State::Complete, 60000);
    FileWriter::setWriteHook(nullptr);
    watchedWriter.store(nullptr);
    QCOMPARE(m_origin->connections, connections);
    QCOMPARE(sock.handOvers, connections);
    QVERIFY2(sock.readByDownload < (1 << 20),
             qPrintable(QStringLiteral("the download's thread read %1 bytes").arg(sock.readByDownload)));
    if (connections > 1)
        QVERIFY(m_origin->starts.value(1) > 0);
    if (slowWriter)
        QVERIFY2(mostQueued.load() <= 2 * FileWriter::HighWater,
                 qPrintable(QStringLiteral("%1 bytes waited for the writer").arg(mostQueued.load())));
    const QByteArray saved = fileBytes(chosenPath());
    QCOMPARE(saved.size(), BodySize);
    QVERIFY(saved == m_origin->body);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  file.bin"));
}

void tst_TlsReception::endingEarlyKeepsWhatWasCounted_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("stopped while the body flows") << true;
    QTest::newRow("closed by the peer with no try left") << false;
}

// The socket's thread may have appended more than the download has been told of; what ends the receive
// counts it, so that the .part, the count and the caption agree.
void tst_TlsReception::endingEarlyKeepsWhatWasCounted()
{
    QFETCH(bool, stop);
    // Stopped: the peer never sends the whole, and the user stops past 4 MiB at a turn where the socket's
    // thread has appended bytes that the download has not been told of yet (or, should no turn find one,
    // once the peer has gone quiet).
    m_origin->cut = stop ? TlsOrigin::Cut::Quiet : TlsOrigin::Cut::Close;
    m_origin->cutAt = BodySize / 2 + 12345;
    FakeView win;
    win.download.setRetryDelays({});
    win.dialog.chosenPath = chosenPath();
    win.start(Url, "file.bin");
    QSignalSpy closed(&win.download.writer(), &FileWriter::closed);

    if (stop) {
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, &win.download, [this, &win] {
            const FileWriter& writer = win.download.writer();
            const qint64 counted = win.download.bytesReceived();
            if (counted >= 4 << 20 && win.download.isLive() &&
                (writer.writtenBytes() + writer.queuedBytes() > counted || counted == m_origin->cutAt))
                win.download.stop();
        });
        user.start(0);
        QTRY_COMPARE_WITH_TIMEOUT(win.download.state(), Download::State::Cancelled, 30000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(win.download.state(), Download::State::Failed, 30000);
        QCOMPARE(win.lastCaption(), QStringLiteral("Error The connection closed after %1 of %2 bytes")
                                        .arg(win.download.bytesReceived())
                                        .arg(BodySize));
        QCOMPARE(win.download.bytesReceived(), m_origin->cutAt);
    }
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    const qint64 counted = win.download.bytesReceived();
    QVERIFY(counted > 0 && counted < BodySize);
    const QByteArray part = fileBytes(chosenPath() + ".part");
    QCOMPARE(part.size(), counted);
    QVERIFY(part == m_origin->body.first(counted));
}

void tst_TlsReception::closeAfterTheLastByteEndsNothing_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("a body that comes with the header") << qint64(1000);
    QTest::newRow("a body a little past the first chunks") << qint64(300 << 10);
    QTest::newRow("a body of a few chunks more") << qint64(1 << 20);
}

// The peer closes as soon as it has sent the last byte: whether the close comes before the body is handed
// over or after, the file is whole, on one connection.
void tst_TlsReception::closeAfterTheLastByteEndsNothing()
{
    QFETCH(qint64, size);
    m_origin->body = pattern(size);
    m_origin->cut = TlsOrigin::Cut::Close;
    m_origin->cutAt = size;
    FakeView win;
    win.dialog.chosenPath = chosenPath();
    win.start(Url, "file.bin");
    QTRY_COMPARE_WITH_TIMEOUT(win.download.state(), Download::State::Complete, 30000);
    QCOMPARE(m_origin->connections, 1);
    QVERIFY(fileBytes(chosenPath()) == m_origin->body);
}

void tst_TlsReception::rangesPassTheDownloadsThread_data()
{
    QTest::addColumn<TlsOrigin::Cut>("cut");
    QTest::newRow("four connections, each range on its socket's thread") << TlsOrigin::Cut::None;
    QTest::newRow("the first goes quiet, another takes half of its range") << TlsOrigin::Cut::Quiet;
}

// Over https the first connection and the extra ones each write their range at its place from their socket's
// thread: the download's thread reads only the headers and what came with them, and the file is whole. When
// the first connection goes quiet, the others finish and one takes the second half of its range, which
// lowers the limit its socket's thread writes to; the retry asks for what is left below it.
void tst_TlsReception::rangesPassTheDownloadsThread()
{
    QFETCH(TlsOrigin::Cut, cut);
    m_origin->offerRanges = true;
    m_origin->cut = cut;
    m_origin->cutAt = 1 << 20;

    qint64 readByDownload = 0;
    auto counted = std::make_unique<CountedSock>();
    counted->alsoReadByDownload = &readByDownload;
    FakeView win(std::move(counted));
    win.download.setSocketFactory([&readByDownload] {
        auto extra = std::make_unique<CountedSock>();
        extra->alsoReadByDownload = &readByDownload;
        return extra;
    });
    win.download.setRetryDelays({10, 10, 10, 10, 10});
    win.download.setStallTimeout(cut == TlsOrigin::Cut::Quiet ? 2000 : 10000);
    win.dialog.chosenPath = chosenPath();
    win.start(Url, "file.bin");

    QTRY_COMPARE_WITH_TIMEOUT(win.download.state(), Download::State::Complete, 60000);
    QVERIFY2(m_origin->connections >= 4, m_origin->ranges.join(' '));
    // Each connection's header and what came with it, before the socket's thread knew where the body began:
    // about what its inbox holds.
    QVERIFY2(readByDownload < m_origin->connections * (512 << 10),
             qPrintable(QStringLiteral("the download's thread read %1 bytes over %2 connections")
                            .arg(readByDownload)
                            .arg(m_origin->connections)));
    if (cut == TlsOrigin::Cut::Quiet) {
        // The retry asks from where the quiet answer stopped to where the range was cut.
        const QByteArray retry = m_origin->ranges.value(m_origin->starts.indexOf(m_origin->cutAt));
        QVERIFY2(retry.startsWith(QByteArray::number(m_origin->cutAt) + '-') &&
                     retry.sliced(retry.indexOf('-') + 1).toLongLong() < BodySize / 4 - 1,
                 m_origin->ranges.join(' '));
    }
    const QByteArray saved = fileBytes(chosenPath());
    QCOMPARE(saved.size(), BodySize);
    QVERIFY(saved == m_origin->body);
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  file.bin"));
}

// Stopped while four https ranges flow (each answer holds back all but its first MiB): the .part's record
// names exactly the bytes the socket's threads wrote and the download counted, and they are right.
void tst_TlsReception::stoppedRangesAreRecordedTrue()
{
    constexpr qint64 MiB = 1 << 20;
    m_origin->offerRanges = true;
    m_origin->holdAfter = MiB;
    FakeView win;
    win.download.setStallTimeout(30000);
    win.dialog.chosenPath = chosenPath();
    win.start(Url, "file.bin");
    QSignalSpy closed(&win.download.writer(), &FileWriter::closed);
    QTRY_COMPARE_WITH_TIMEOUT(win.download.bytesReceived(), 4 * MiB, 30000);
    QCOMPARE(m_origin->connections, 4);
    win.download.stop();
    QCOMPARE(win.download.state(), Download::State::Cancelled);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);

    const QByteArray part = chosenPath() + ".part";
    const FileWriter::ResumeInfo info = FileWriter::readResumeInfo(part);
    if (info.validator.isEmpty())
        QSKIP("This file system keeps no user attributes");
    QCOMPARE(info.validator, QByteArray("\"v1\""));
    QCOMPARE(info.totalSize, BodySize);
    QVERIFY(info.ranges);
    const qint64 quarter = BodySize / 4;
    QCOMPARE(info.ranges->toText(), (ByteRanges{{0, MiB},
                                                {quarter, quarter + MiB},
                                                {2 * quarter, 2 * quarter + MiB},
                                                {3 * quarter, 3 * quarter + MiB}})
                                        .toText());
    const QByteArray bytes = fileBytes(part);
    for (const ByteRanges::Range& range : info.ranges->ranges()) {
        QVERIFY2(range.end <= bytes.size(), info.ranges->toText());
        QVERIFY2(bytes.sliced(range.first, range.size()) == m_origin->body.sliced(range.first, range.size()),
                 info.ranges->toText());
    }
}

QTEST_GUILESS_MAIN(tst_TlsReception)
#include "tst_tlsreception.moc"
