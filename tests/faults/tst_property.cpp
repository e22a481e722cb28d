// Hundreds of response shapes, each cut into random pieces that the peer writes with random pauses, through
// the real socket and the real download, and the save dialog answered after a random number of chunks: the
// file is the body every time, and an error status or a missing size line never opens the prompt. Each row
// is one seed; a failing row replays alone with
//  tst_property 'fileIsTheBody:seed N'.

#include "fakeview.h"
#include "sock.h"
#include "testpeer.h"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QString PeerAddress = QStringLiteral("127.0.0.81");
constexpr quint32 FirstSeed = 20030701;
constexpr int Cases = 500;
constexpr int RefusedCases = 60;

struct Shape
{
    QByteArray header;
    QByteArray body;
    QList<qsizetype> pieceEnds; // the end of each piece the peer writes, the last one at the response's end
    QList<int> pauses;          // event-loop turns after each piece
    int dialogAfterChunks = 0;
    bool closeAfter = false;
    bool refused = false; // not a success, or no size: never a file
    QString text;

    QByteArray response() const { return header + body; }
};

template <typename T, qsizetype N> const T& pick(QRandomGenerator& rng, const T (&items)[N])
{
    return items[rng.bounded(static_cast<int>(N))];
}

QByteArray randomBytes(QRandomGenerator& rng, int size)
{
    QList<quint32> words((size + 3) / 4);
    rng.fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

Shape makeShape(quint32 seed)
{
    QRandomGenerator rng(seed);
    Shape s;
    // The seeds after the first Cases give answers that are not a file: an error status, or no size line.
    s.refused = seed >= FirstSeed + Cases;

    // Sizes at the edges that matter (empty, one byte, 16-bit positions, 64 KB buffers), and random ones.
    static const int edgeSizes[] = {0,     1,     2,     3,     100,   1460,   32767,
                                    32768, 32769, 65535, 65536, 65537, 131072, 300000};
    int size = 0;
    switch (rng.bounded(3)) {
    case 0:
        size = pick(rng, edgeSizes);
        break;
    case 1:
        size = rng.bounded(4096);
        break;
    default:
        size = rng.bounded(300001);
    }
    s.body = randomBytes(rng, size);
    // Header-like text in the body changes nothing: only the first chunk's header is read.
    const QByteArray decoy = "\r\n\r\nContent-Length: 7\r\n";
    if (!s.refused && size > 40 && rng.bounded(4) == 0)
        s.body.replace(rng.bounded(size - 30), decoy.size(), decoy);

    static const char* const statusLines[] = {"HTTP/1.0 200 OK", "HTTP/1.1 200 OK",
                                              "HTTP/1.0 200 Document follows"};
    static const char* const sizeLines[] = {"Content-Length: %1\r\n", "content-length: %1\r\n",
                                            "CONTENT-LENGTH: %1\r\n", "Content-Length:  %1  \r\n",
                                            "Content-Length: %1\n"};
    static const char* const extraLines[] = {"Server: Apache/1.3.27 (Unix)",
                                             "Date: Tue, 01 Jul 2003 10:00:00 GMT",
                                             "Content-Type: audio/mpeg",
                                             "Content-Type: application/octet-stream",
                                             "Content-type:text/html", // no blank after the colon: not HTML
                                             "Accept-Ranges: bytes",
                                             "Connection: close",
                                             "ETag: \"3e7-1f4\"",
                                             "X-Padding"};
    QList<QByteArray> lines;
    const int extras = rng.bounded(7);
    for (int i = 0; i < extras; ++i) {
        QByteArray line = pick(rng, extraLines);
        if (line == "X-Padding")
            line += ": " + QByteArray(rng.bounded(1, 3000), 'p');
        lines.append(line + "\r\n");
    }
    static const char* const refusedStatusLines[] = {
        "HTTP/1.0 404 Not Found", "HTTP/1.1 301 Moved Permanently", "HTTP/1.0 500 Internal Server Error"};
    const bool errorStatus = s.refused && seed % 2 == 0;
    QByteArray sizeLine = QString::fromLatin1(pick(rng, sizeLines)).arg(size).toLatin1();
    if (s.refused && !errorStatus)
        sizeLine = "Server: no size\r\n";
    // A size line ended by LF alone never stands last: the header's end is CR LF CR LF.
    if (!sizeLine.endsWith("\r\n") && lines.isEmpty())
        lines.append("Server: Apache/1.3.27 (Unix)\r\n");
    lines.insert(rng.bounded(lines.size() + (sizeLine.endsWith("\r\n") ? 1 : 0)), sizeLine);
    s.header = QByteArray(errorStatus ? pick(rng, refusedStatusLines) : pick(rng, statusLines)) + "\r\n" +
               lines.join() + "\r\n";

    // Pieces: whole, or cut at random points, often one of them inside the header.
    const qsizetype total = s.header.size() + s.body.size();
    QList<qsizetype> cuts;
    const int pieces = rng.bounded(4) == 0 ? 1 : rng.bounded(2, 40);
    if (pieces > 1 && rng.bounded(2) == 0)
        cuts.append(rng.bounded(1, static_cast<int>(s.header.size())));
    while (cuts.size() < pieces - 1 && total > 1)
        cuts.append(rng.bounded(1, static_cast<int>(total)));
    cuts.append(total);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    s.pieceEnds = cuts;
    static const int turns[] = {0, 0, 0, 1, 1, 2, 3, 8};
    for (qsizetype i = 0; i < cuts.size(); ++i)
        s.pauses.append(pick(rng, turns));

    s.dialogAfterChunks = rng.bounded(3) == 0 ? 0 : rng.bounded(1, 7);
    s.closeAfter = rng.bounded(2) == 0;

    QStringList ends;
    for (qsizetype end : std::as_const(cuts))
        ends << QString::number(end);
    s.text = QStringLiteral("seed %1: body %2, header %3 bytes (%4), pieces ending at %5, dialog after %6 "
                            "chunks, peer %7%8")
                 .arg(seed)
                 .arg(s.body.size())
                 .arg(s.header.size())
                 .arg(QString::fromLatin1(sizeLine.trimmed()))
                 .arg(ends.size() > 12 ? ends.mid(0, 12).join(QLatin1Char(',')) + QStringLiteral(",...")
                                       : ends.join(QLatin1Char(',')))
                 .arg(s.dialogAfterChunks)
                 .arg(s.closeAfter ? QStringLiteral("closes") : QStringLiteral("stays"))
                 .arg(s.refused ? QStringLiteral(", refused") : QString());
    return s;
}

// Writes one response in its pieces on the peer's connection, each followed by its pause in event-loop
// turns, so that pieces reach the download one by one or run together into one chunk.
class PieceWriter final
{
public:
    PieceWriter(QTcpSocket* socket, const Shape& shape)
        : m_socket(socket), m_shape(shape), m_bytes(shape.response())
    {
    }

    bool done() const { return m_done; }

    void next()
    {
        while (m_index < m_shape.pieceEnds.size()) {
            if (!m_socket) {
                m_done = true;
                return;
            }
            const qsizetype end = m_shape.pieceEnds[m_index];
            m_socket->write(m_bytes.mid(m_written, end - m_written));
            m_socket->flush();
            m_written = end;
            const int pause = m_shape.pauses[m_index++];
            if (pause > 0) {
                wait(pause);
                return;
            }
        }
        if (m_socket && m_shape.closeAfter)
            m_socket->disconnectFromHost();
        m_done = true;
    }

private:
    void wait(int turns)
    {
        QTimer::singleShot(0, &m_context, [this, turns] {
            if (turns > 1)
                wait(turns - 1);
            else
                next();
        });
    }

    QObject m_context; // ends the pending pauses with the writer
    QPointer<QTcpSocket> m_socket;
    const Shape& m_shape;
    QByteArray m_bytes;
    qsizetype m_index = 0;
    qsizetype m_written = 0;
    bool m_done = false;
};

// The real socket, with the bytes it hands over to the download counted: the dialog is answered at the latest
// once the whole response has been handed over, since nothing more will come.
class CountedSock final : public SocketLayer
{
public:
    CountedSock()
    {
        connect(&m_sock, &SocketLayer::Connected, this, &SocketLayer::Connected);
        connect(&m_sock, &SocketLayer::DataArrival, this, &SocketLayer::DataArrival);
        connect(&m_sock, &SocketLayer::Closed, this, &SocketLayer::Closed);
        connect(&m_sock, &SocketLayer::Error, this, &SocketLayer::Error);
    }

    qint64 handedOver = 0;

    void Connect(const QByteArray& remoteHost, quint16 remotePort, bool secure) override
    {
        m_sock.Connect(remoteHost, remotePort, secure);
    }
    void SendData(const QByteArray& data) override { m_sock.SendData(data); }
    QByteArray GetData() override
    {
        QByteArray bytes = m_sock.GetData();
        handedOver += bytes.size();
        return bytes;
    }
    void Close() override { m_sock.Close(); }
    bool isClosed() const override { return m_sock.isClosed(); }

private:
    Sock m_sock;
};

bool isError(const QString& caption)
{
    return caption.startsWith(QStringLiteral("Error"));
}

} // namespace

class tst_property : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fileIsTheBody_data();
    void fileIsTheBody();
    void cleanupTestCase();

private:
    QTemporaryDir m_dir;
    TestPeer* m_peer = nullptr;
    // How many cases met the situations that matter, printed at the end so a change of shapes shows.
    int m_cases = 0;
    int m_headerInPieces = 0;
    int m_heldDuringPrompt = 0;
    int m_refused = 0;
};

void tst_property::initTestCase()
{
    QVERIFY(m_dir.isValid());
    testSettings::useTemporaryHome();
    m_peer = new TestPeer(PeerAddress, 80, this);
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
}

void tst_property::fileIsTheBody_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = FirstSeed; seed < FirstSeed + Cases + RefusedCases; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void tst_property::fileIsTheBody()
{
    QFETCH(quint32, seed);
    const Shape shape = makeShape(seed);
    const QByteArray why = shape.text.toLocal8Bit();
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("case.mp3")));

    QFile::remove(QFile::decodeName(path));
    auto counted = std::make_unique<CountedSock>();
    const CountedSock& sock = *counted;
    FakeView view(std::move(counted));
    view.dialog.autoAnswer = false;
    view.dialog.chosenPath = path;
    view.rec().fileURL = "http://" + PeerAddress.toLatin1() + "/music/case.mp3";
    view.rec().destFile = "case.mp3";

    // The dialog is answered, at the next turn of the event loop, once the given number of chunks has been
    // handled after the one that opened it, or once the whole response has been handed over.
    int chunksBeforeShow = -1;
    qint64 heldAtAnswer = 0;
    bool answerDue = false;
    bool pendingAfterWriting = false;
    view.dialog.onOpen = [&] { chunksBeforeShow = view.chunksHandled; };
    QObject scope; // the peer's answer and the handlers end with this case, also when it fails
    connect(&view.download, &Download::chunkHandled, &scope, [&] {
        const TransferRecord& rec = view.rec();
        if (rec.recvState == RecvState::Writing && !rec.pendingData.isEmpty())
            pendingAfterWriting = true;
        if (!view.dialog.open || answerDue)
            return;
        const int chunksSinceShow = view.chunksHandled - (chunksBeforeShow + 1);
        if (chunksSinceShow >= shape.dialogAfterChunks || sock.handedOver >= shape.response().size()) {
            answerDue = true;
            view.later([&] {
                heldAtAnswer = view.rec().pendingData.size();
                view.dialog.respond();
            });
        }
    });

    std::unique_ptr<PieceWriter> writer;
    connect(m_peer, &TestPeer::requestReceived, &scope, [&] {
        writer = std::make_unique<PieceWriter>(m_peer->connection(), shape);
        writer->next();
    });
    view.download.StartConnect();
    QTRY_VERIFY2_WITH_TIMEOUT((view.gotoEnabled && !view.download.promptOpen()) ||
                                  std::ranges::any_of(view.captions, isError),
                              why, 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(writer && writer->done(), why, 20000);

    const TransferRecord& rec = view.rec();
    if (shape.refused) {
        QVERIFY2(isError(view.lastCaption()), why + " caption " + view.lastCaption().toLocal8Bit());
        QVERIFY2(view.dialog.shows == 0 && !view.gotoEnabled && !view.meterEnabled, why);
        QVERIFY2(!QFile::exists(QFile::decodeName(path)), why);
        ++m_refused;
        return;
    }
    QVERIFY2(!std::ranges::any_of(view.captions, isError),
             why + " captions " + view.captions.join(QLatin1Char('|')).toLocal8Bit());
    QCOMPARE(view.dialog.shows, 1);
    QVERIFY2(rec.recvState == RecvState::Writing, why);
    QVERIFY2(!view.download.outputFileOpen(), why);

    QFile file(QFile::decodeName(path));
    QVERIFY2(file.open(QIODevice::ReadOnly), why);
    const QByteArray written = file.readAll();
    if (written != shape.body) {
        qsizetype at = 0;
        while (at < written.size() && at < shape.body.size() && written[at] == shape.body[at])
            ++at;
        QFAIL(why + ": the file has " + QByteArray::number(written.size()) + " bytes, the body " +
              QByteArray::number(shape.body.size()) + "; they differ from byte " + QByteArray::number(at));
    }
    QVERIFY2(rec.bytesReceived == shape.body.size(),
             why + " bytesReceived " + QByteArray::number(rec.bytesReceived));
    QVERIFY2(rec.fileSize == shape.body.size(), why + " fileSize " + QByteArray::number(rec.fileSize));
    QVERIFY2(rec.pendingData.isEmpty() && !pendingAfterWriting, why);

    ++m_cases;
    m_headerInPieces += chunksBeforeShow > 0;
    m_heldDuringPrompt += heldAtAnswer > 0;
}

void tst_property::cleanupTestCase()
{
    qInfo("%d cases passed: header in several chunks %d, data held while the prompt was open %d, refused "
          "answers %d",
          m_cases + m_refused, m_headerInPieces, m_heldDuringPrompt, m_refused);
}

QTEST_GUILESS_MAIN(tst_property)
#include "tst_property.moc"
