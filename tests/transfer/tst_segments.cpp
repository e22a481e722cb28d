#include "fakeview.h"
#include "hostslots.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sys/xattr.h>

namespace {

constexpr qint64 MiB = 1 << 20;
// Big enough for four connections, small enough that no range left is worth halving: which ranges are asked
// for does not depend on which connection is quicker.
constexpr qint64 FileSize = 4 * MiB;
const QByteArray ETag = "\"v1\"";

QByteArray rangeText(qint64 first, qint64 end)
{
    return "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(end - 1);
}

QByteArray fileBytes()
{
    QByteArray bytes(FileSize, Qt::Uninitialized);
    for (qint64 i = 0; i < FileSize; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return bytes;
}

// What the peer does with the first request for one range.
enum class Misdeed {
    None,
    Busy503,
    Busy429,
    Whole200,
    OtherRange,
    OtherVersion,
    Reset,
    CloseHalfway,
    StallHalfway,
    // The range's bytes with one of them changed, under the same version.
    Corrupt
};

} // namespace

// A server of one file on port 80 of a loopback address that answers ranges (206, ETag, If-Range), on as
// many connections as it is given; the test makes it misbehave on the first request for a range.
class RangePeer final : public QObject
{
    Q_OBJECT

public:
    explicit RangePeer(QByteArray body) : m_body(std::move(body))
    {
        connect(&m_server, &QTcpServer::newConnection, this, &RangePeer::onNewConnection);
        m_server.listen(QHostAddress(QStringLiteral("127.0.0.60")), 80);
    }

    QTcpServer m_server;
    QByteArray m_body;
    // Answers without Accept-Ranges, or with another validator line.
    bool offerRanges = true;
    QByteArray validatorLine = "ETag: " + ETag + "\r\n";
    // Answers stop after their header.
    bool gated = false;
    QHash<QByteArray, Misdeed> misdeeds;
    // The Range of every request in order ("" for none), and the most connections open at once.
    QByteArrayList ranges;
    int open = 0;
    int mostOpen = 0;

private:
    void onNewConnection()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            mostOpen = qMax(mostOpen, ++open);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                --open;
                m_requests.remove(socket);
                socket->deleteLater();
            });
        }
    }

    void onReadyRead(QTcpSocket* socket)
    {
        QByteArray& request = m_requests[socket];
        if (request.contains("\r\n\r\n"))
            return;
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        QByteArray range;
        for (const QByteArray& line : request.split('\n'))
            if (line.startsWith("Range: "))
                range = line.mid(7).trimmed();
        ranges << range;
        answer(socket, range, misdeeds.take(range));
    }

    void answer(QTcpSocket* socket, const QByteArray& range, Misdeed misdeed)
    {
        const QByteArray common = (offerRanges ? "Accept-Ranges: bytes\r\n" : "") + validatorLine;
        qint64 first = 0;
        qint64 end = m_body.size();
        if (!range.isEmpty()) {
            const QByteArrayList ends = range.mid(6).split('-');
            first = ends[0].toLongLong();
            end = ends[1].isEmpty() ? end : ends[1].toLongLong() + 1;
        }
        QByteArray head = "HTTP/1.1 206 Partial Content\r\n" + common;
        switch (misdeed) {
        case Misdeed::Busy503:
        case Misdeed::Busy429:
            socket->write(misdeed == Misdeed::Busy503 ? "HTTP/1.1 503 Service Unavailable\r\n\r\n"
                                                      : "HTTP/1.1 429 Too Many Requests\r\n\r\n");
            socket->disconnectFromHost();
            return;
        case Misdeed::Reset:
            m_requests.remove(socket);
            socket->abort();
            return;
        case Misdeed::OtherRange:
            ++first;
            break;
        case Misdeed::OtherVersion:
            head = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nETag: \"v2\"\r\n";
            break;
        default:
            break;
        }
        const bool whole = range.isEmpty() || misdeed == Misdeed::Whole200;
        QByteArray bytes = whole ? m_body : m_body.mid(first, end - first);
        if (misdeed == Misdeed::Corrupt)
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        if (whole)
            head = "HTTP/1.1 200 OK\r\n" + common;
        else
            head += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(end - 1) +
                    '/' + QByteArray::number(m_body.size()) + "\r\n";
        head += "Content-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n";
        if (misdeed == Misdeed::CloseHalfway || misdeed == Misdeed::StallHalfway) {
            socket->write(head + bytes.first(bytes.size() / 2));
            if (misdeed == Misdeed::CloseHalfway)
                socket->disconnectFromHost();
            return;
        }
        if (gated) {
            socket->write(head);
            return;
        }
        socket->write(head + bytes);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket*, QByteArray> m_requests;
};

// A file fetched over several connections at once from the loopback peer.
class tst_Segments final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionsUsed_data();
    void connectionsUsed();
    void extraRefusedIsNotTriedAgain_data();
    void extraRefusedIsNotTriedAgain();
    void extraDroppedIsContinued_data();
    void extraDroppedIsContinued();
    void leftRangesAreContinued();
    void digestOverRanges_data();
    void digestOverRanges();

private:
    void begin(FakeView& win);
    QByteArray chosenPath() const { return QFile::encodeName(m_out->filePath(QStringLiteral("song.mp3"))); }
    QByteArray saved() const;

    static constexpr const char* Url = "http://127.0.0.60/song.mp3";
    const QByteArray m_body = fileBytes();
    std::unique_ptr<RangePeer> m_peer;
    std::unique_ptr<QTemporaryDir> m_out;
};

void tst_Segments::initTestCase()
{
    testSettings::useTemporaryHome();
}

void tst_Segments::init()
{
    m_peer = std::make_unique<RangePeer>(m_body);
    QVERIFY2(m_peer->m_server.isListening(), qPrintable(m_peer->m_server.errorString()));
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
    testSettings::clear();
    qunsetenv("TARNWICK_CONNECTIONS");
}

void tst_Segments::cleanup()
{
    QTRY_COMPARE(HostSlot::inUse("127.0.0.60:80"), 0);
    m_peer.reset();
    m_out.reset();
    qunsetenv("TARNWICK_CONNECTIONS");
}

void tst_Segments::begin(FakeView& win)
{
    win.dialog.chosenPath = chosenPath();
    win.download.setRetryDelays({10, 10, 10, 10, 10});
    win.start(Url);
}

QByteArray tst_Segments::saved() const
{
    QFile file(QFile::decodeName(chosenPath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

void tst_Segments::connectionsUsed_data()
{
    QTest::addColumn<QByteArray>("connections"); // TARNWICK_CONNECTIONS
    QTest::addColumn<bool>("offerRanges");
    QTest::addColumn<QByteArray>("validatorLine");
    QTest::addColumn<QByteArrayList>("ranges"); // asked for, in any order

    const QByteArray etag = "ETag: " + ETag + "\r\n";
    const QByteArrayList four{"", rangeText(1 * MiB, 2 * MiB), rangeText(2 * MiB, 3 * MiB),
                              rangeText(3 * MiB, 4 * MiB)};
    QTest::newRow("four by default, in quarters") << QByteArray() << true << etag << four;
    QTest::newRow("one when asked: as ever") << QByteArray("1") << true << etag << QByteArrayList{""};
    QTest::newRow("a server without ranges: one") << QByteArray() << false << etag << QByteArrayList{""};
    QTest::newRow("a weak ETag proves no version: one")
        << QByteArray() << true << QByteArray("ETag: W/\"w\"\r\n") << QByteArrayList{""};
    QTest::newRow("a date is a strong enough validator")
        << QByteArray() << true << QByteArray("Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n") << four;
}

// The file is whole, however many connections fetched it, and never more than four were open at once.
void tst_Segments::connectionsUsed()
{
    QFETCH(QByteArray, connections);
    QFETCH(bool, offerRanges);
    QFETCH(QByteArray, validatorLine);
    QFETCH(QByteArrayList, ranges);
    if (!connections.isEmpty())
        qputenv("TARNWICK_CONNECTIONS", connections);
    m_peer->offerRanges = offerRanges;
    m_peer->validatorLine = validatorLine;

    FakeView win;
    begin(win);
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(saved(), m_body);
    QByteArrayList asked = m_peer->ranges;
    std::sort(asked.begin(), asked.end());
    std::sort(ranges.begin(), ranges.end());
    QCOMPARE(asked, ranges);
    QVERIFY(m_peer->mostOpen <= 4);
    QCOMPARE(win.downCaption, QString::number(FileSize));
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
    QVERIFY(win.download.hasEnded());
}

void tst_Segments::digestOverRanges_data()
{
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<QByteArrayList>("ranges"); // asked for, in any order
    const QByteArrayList four{"", rangeText(1 * MiB, 2 * MiB), rangeText(2 * MiB, 3 * MiB),
                              rangeText(3 * MiB, 4 * MiB)};
    QTest::newRow("ranges that make the file") << false << four;
    // The file is fetched again whole, over one connection: ranges of two versions may have met in it.
    QTest::newRow("a range with a wrong byte") << true << four + QByteArrayList{""};
}

// The file written in ranges at their places is checked as a whole once every range is in.
void tst_Segments::digestOverRanges()
{
    QFETCH(bool, corrupt);
    QFETCH(QByteArrayList, ranges);
    if (corrupt)
        m_peer->misdeeds.insert(rangeText(2 * MiB, 3 * MiB), Misdeed::Corrupt);

    FakeView win;
    win.dialog.chosenPath = chosenPath();
    win.download.setRetryDelays({10, 10, 10, 10, 10});
    win.start(QByteArray(Url) +
              "#sha256=" + QCryptographicHash::hash(m_body, QCryptographicHash::Sha256).toHex());
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(saved(), m_body);
    QByteArrayList asked = m_peer->ranges;
    std::sort(asked.begin(), asked.end());
    std::sort(ranges.begin(), ranges.end());
    QCOMPARE(asked.join(' '), ranges.join(' '));
    QCOMPARE(win.verifiedText, QStringLiteral("sha-256 verified"));
    QCOMPARE(win.lastCaption(), QStringLiteral("100%  song.mp3"));
}

void tst_Segments::extraRefusedIsNotTriedAgain_data()
{
    QTest::addColumn<Misdeed>("misdeed");

    QTest::newRow("503") << Misdeed::Busy503;
    QTest::newRow("429") << Misdeed::Busy429;
    QTest::newRow("200 instead of 206") << Misdeed::Whole200;
    QTest::newRow("206 from another byte") << Misdeed::OtherRange;
    QTest::newRow("206 of another version") << Misdeed::OtherVersion;
    QTest::newRow("reset before the answer") << Misdeed::Reset;
}

// The refused connection's range goes to one that works, which asks for it once more; no connection replaces
// the refused one, and the download completes.
void tst_Segments::extraRefusedIsNotTriedAgain()
{
    QFETCH(Misdeed, misdeed);
    const QByteArray refused = rangeText(2 * MiB, 3 * MiB);
    m_peer->misdeeds.insert(refused, misdeed);

    FakeView win;
    begin(win);
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(saved(), m_body);
    QCOMPARE(m_peer->ranges.size(), 5);
    QCOMPARE(m_peer->ranges.count(refused), 2);
}

void tst_Segments::extraDroppedIsContinued_data()
{
    QTest::addColumn<Misdeed>("misdeed");

    QTest::newRow("closed half-way") << Misdeed::CloseHalfway;
    QTest::newRow("stalled half-way") << Misdeed::StallHalfway;
}

// An extra connection that has worked and then drops is made again and asked for the rest of its range.
void tst_Segments::extraDroppedIsContinued()
{
    QFETCH(Misdeed, misdeed);
    m_peer->misdeeds.insert(rangeText(2 * MiB, 3 * MiB), misdeed);

    FakeView win;
    begin(win);
    win.download.setStallTimeout(1000);
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(saved(), m_body);
    QVERIFY2(m_peer->ranges.contains(rangeText(2 * MiB + MiB / 2, 3 * MiB)), m_peer->ranges.join(' '));
}

// A .part that records the ranges it holds is continued with only the missing ones asked for: the first
// missing range by the first connection, the rest by the others.
void tst_Segments::leftRangesAreContinued()
{
    const QByteArray part = chosenPath() + ".part";
    {
        QFile left(QFile::decodeName(part));
        QVERIFY(left.open(QIODevice::WriteOnly));
        QVERIFY(left.resize(3 * MiB));
        QVERIFY(left.write(m_body.first(MiB)) == MiB);
        QVERIFY(left.seek(2 * MiB));
        QVERIFY(left.write(m_body.sliced(2 * MiB, MiB)) == MiB);
    }
    const QByteArray size = QByteArray::number(FileSize);
    const QByteArray ranges = "0-1048575,2097152-3145727";
    if (::setxattr(part.constData(), "user.tarnwick.validator", ETag.constData(), ETag.size(), 0) != 0)
        QSKIP("This file system keeps no user attributes");
    QCOMPARE(::setxattr(part.constData(), "user.tarnwick.size", size.constData(), size.size(), 0), 0);
    QCOMPARE(::setxattr(part.constData(), "user.tarnwick.ranges", ranges.constData(), ranges.size(), 0), 0);

    // Nothing of the body comes before the prompt is answered.
    m_peer->gated = true;
    FakeView win;
    win.dialog.autoAnswer = false;
    begin(win);
    QTRY_COMPARE(m_peer->ranges.size(), 4);
    QTRY_VERIFY(win.dialog.showing);
    m_peer->gated = false;
    m_peer->ranges.clear();
    win.dialog.respond();
    QTRY_COMPARE(win.download.state(), Download::State::Complete);
    QCOMPARE(saved(), m_body);
    QByteArrayList asked = m_peer->ranges;
    std::sort(asked.begin(), asked.end());
    QCOMPARE(asked, (QByteArrayList{rangeText(MiB, 2 * MiB), rangeText(3 * MiB, 4 * MiB)}));
    QCOMPARE(win.download.sessionStart(), 2 * MiB);
}

QTEST_MAIN(tst_Segments)
#include "tst_segments.moc"
