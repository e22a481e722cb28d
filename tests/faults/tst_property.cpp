// Hundreds of response shapes, each cut into random pieces that the peer writes with random pauses, through
// the real socket and the real download, and the save dialog answered after a random number of chunks: the
// file is the body every time, and an error status (a 3xx without Location among them) or a missing size
// line never opens the prompt. Most answers come after up to three redirects, each to the same peer by a
// relative Location, each on a connection of its own and written in pieces too: every connection asks for
// what its Location named, in the same form, and no redirect's byte reaches the file. Each row is one seed;
// a failing row replays alone with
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

// One answer as the peer writes it on its connection.
struct Written
{
    QByteArray bytes;
    QList<qsizetype> pieceEnds; // the end of each piece the peer writes, the last one at the answer's end
    QList<int> pauses;          // event-loop turns after each piece
    bool closeAfter = false;
};

struct Shape
{
    QByteArray header;
    QByteArray body;
    Written answer;            // header and body
    QList<Written> redirects;  // written before the answer, one a connection
    QList<QByteArray> targets; // what the request of each connection asks for
    int dialogAfterChunks = 0;
    bool refused = false; // not a success, or no size: never a file
    QString caption;      // a refused answer's caption
    QString text;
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

// Whole, or cut at random points, often one of them inside the header.
void cutIntoPieces(QRandomGenerator& rng, qsizetype headerSize, Written& w)
{
    const qsizetype total = w.bytes.size();
    QList<qsizetype> cuts;
    const int pieces = rng.bounded(4) == 0 ? 1 : rng.bounded(2, 40);
    if (pieces > 1 && rng.bounded(2) == 0)
        cuts.append(rng.bounded(1, static_cast<int>(headerSize)));
    while (cuts.size() < pieces - 1 && total > 1)
        cuts.append(rng.bounded(1, static_cast<int>(total)));
    cuts.append(total);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    w.pieceEnds = cuts;
    static const int turns[] = {0, 0, 0, 1, 1, 2, 3, 8};
    for (qsizetype i = 0; i < cuts.size(); ++i)
        w.pauses.append(pick(rng, turns));
}

QByteArray pathOf(const QByteArray& target)
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

QByteArray folderOf(const QByteArray& path)
{
    return path.left(path.lastIndexOf('/') + 1);
}

// Up to three redirects before the answer, each to the same peer by a Location relative to where the one
// before went. What each resolves to is worked out here, form by form, apart from the download's resolving.
void addRedirects(QRandomGenerator& rng, Shape& s, QStringList& said)
{
    static const char* const statusLines[] = {"HTTP/1.0 301 Moved Permanently", "HTTP/1.1 302 Found",
                                              "HTTP/1.1 303 See Other", "HTTP/1.1 307 Temporary Redirect",
                                              "HTTP/1.0 308 Permanent Redirect"};
    static const char* const names[] = {"Location: ", "location:", "LOCATION:   "};
    const int count = rng.bounded(4);
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QByteArray from = s.targets.last();
        const QByteArray folder = folderOf(pathOf(from));
        QByteArray location;
        QByteArray to;
        switch (rng.bounded(6)) {
        case 0:
            location = "/hop" + n + "/case.mp3";
            to = location;
            break;
        case 1:
            location = "step" + n + ".mp3";
            to = folder + location;
            break;
        case 2:
            location = "../up" + n + "/case.mp3";
            to = (folder == "/" ? folder : folderOf(folder.chopped(1))) + "up" + n + "/case.mp3";
            break;
        case 3:
            location = "?try=" + n;
            to = pathOf(from) + location;
            break;
        case 4:
            location = "//" + PeerAddress.toLatin1() + "/net" + n + "/case.mp3";
            to = "/net" + n + "/case.mp3";
            break;
        default:
            location = "./same" + n + "/../case" + n + ".mp3";
            to = folder + "case" + n + ".mp3";
        }
        QList<QByteArray> lines = {pick(rng, names) + location + (rng.bounded(2) ? "  \r\n" : "\r\n")};
        // Mostly a page that says where the file went: the HTML question is not asked for it.
        QByteArray page;
        if (rng.bounded(3) != 0) {
            page = "<html><body>Moved to <a href=\"" + location + "\">here</a></body></html>";
            lines.insert(rng.bounded(lines.size() + 1), "Content-Type: text/html\r\n");
            lines.insert(rng.bounded(lines.size() + 1),
                         "Content-Length: " + QByteArray::number(page.size()) + "\r\n");
        }
        if (rng.bounded(2) == 0)
            lines.insert(rng.bounded(lines.size() + 1), "Server: Apache/1.3.27 (Unix)\r\n");
        Written w;
        const QByteArray header = QByteArray(pick(rng, statusLines)) + "\r\n" + lines.join() + "\r\n";
        w.bytes = header + page;
        cutIntoPieces(rng, header.size(), w);
        w.closeAfter = rng.bounded(2) == 0;
        s.redirects.append(w);
        s.targets.append(to);
        said << QString::fromLatin1(header.left(12).mid(9) + ' ' + location);
    }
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
    // The redirects without a Location have nowhere to go: they are the errors they say.
    static const char* const refusedStatusLines[] = {"HTTP/1.0 404 Not Found",
                                                     "HTTP/1.1 301 Moved Permanently",
                                                     "HTTP/1.0 500 Internal Server Error",
                                                     "HTTP/1.1 302 Found",
                                                     "HTTP/1.1 303 See Other",
                                                     "HTTP/1.0 307 Temporary Redirect",
                                                     "HTTP/1.1 308 Permanent Redirect"};
    const bool errorStatus = s.refused && seed % 2 == 0;
    QByteArray sizeLine = QString::fromLatin1(pick(rng, sizeLines)).arg(size).toLatin1();
    if (s.refused && !errorStatus)
        sizeLine = "Server: no size\r\n";
    // A size line ended by LF alone never stands last: the header's end is CR LF CR LF.
    if (!sizeLine.endsWith("\r\n") && lines.isEmpty())
        lines.append("Server: Apache/1.3.27 (Unix)\r\n");
    lines.insert(rng.bounded(lines.size() + (sizeLine.endsWith("\r\n") ? 1 : 0)), sizeLine);
    const QByteArray statusLine = errorStatus ? pick(rng, refusedStatusLines) : pick(rng, statusLines);
    s.header = statusLine + "\r\n" + lines.join() + "\r\n";
    s.caption = errorStatus ? QStringLiteral("Error ") + QString::fromLatin1(statusLine.mid(9))
                            : QStringLiteral("Error The server did not say how long the file is");

    s.answer.bytes = s.header + s.body;
    cutIntoPieces(rng, s.header.size(), s.answer);
    s.dialogAfterChunks = rng.bounded(3) == 0 ? 0 : rng.bounded(1, 7);
    s.answer.closeAfter = rng.bounded(2) == 0;

    // The redirects come from a generator of their own, so that each seed's answer is what it was before
    // there were any.
    QRandomGenerator redirectRng(seed ^ 0x30273037u);
    s.targets = {"/music/case.mp3"};
    QStringList redirects;
    addRedirects(redirectRng, s, redirects);

    QStringList ends;
    for (qsizetype end : std::as_const(s.answer.pieceEnds))
        ends << QString::number(end);
    s.text = QStringLiteral("seed %1: body %2, header %3 bytes (%4), pieces ending at %5, dialog after %6 "
                            "chunks, peer %7%8%9")
                 .arg(seed)
                 .arg(s.body.size())
                 .arg(s.header.size())
                 .arg(QString::fromLatin1(sizeLine.trimmed()))
                 .arg(ends.size() > 12 ? ends.mid(0, 12).join(QLatin1Char(',')) + QStringLiteral(",...")
                                       : ends.join(QLatin1Char(',')))
                 .arg(s.dialogAfterChunks)
                 .arg(s.answer.closeAfter ? QStringLiteral("closes") : QStringLiteral("stays"))
                 .arg(s.refused ? QStringLiteral(", refused") : QString())
                 .arg(redirects.isEmpty()
                          ? QString()
                          : QStringLiteral(", after redirects ") + redirects.join(QStringLiteral(", ")));
    return s;
}

// Writes one answer in its pieces on the peer's connection, each followed by its pause in event-loop
// turns, so that pieces reach the download one by one or run together into one chunk.
class PieceWriter final
{
public:
    PieceWriter(QTcpSocket* socket, const Written& written) : m_socket(socket), m_written(written) {}

    bool done() const { return m_done; }

    void next()
    {
        while (m_index < m_written.pieceEnds.size()) {
            // The download closes a redirect's connection once it has read the header.
            if (!m_socket || !m_socket->isOpen()) {
                m_done = true;
                return;
            }
            const qsizetype end = m_written.pieceEnds[m_index];
            m_socket->write(m_written.bytes.mid(m_at, end - m_at));
            m_socket->flush();
            m_at = end;
            const int pause = m_written.pauses[m_index++];
            if (pause > 0) {
                wait(pause);
                return;
            }
        }
        if (m_socket && m_written.closeAfter)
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
    const Written& m_written;
    qsizetype m_index = 0;
    qsizetype m_at = 0;
    bool m_done = false;
};

// The real socket, with its connections and the bytes each hands over to the download counted: the dialog is
// answered at the latest once the whole answer has been handed over, since nothing more will come.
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

    int connections = 0;
    qint64 handedOver = 0; // on the current connection

    void Connect(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                 const ProxyRoute& route = {}) override
    {
        m_sock.Connect(remoteHost, remotePort, secure, route);
        ++connections;
        handedOver = 0;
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
    int m_redirected = 0;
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
    const QByteArray url = "http://" + PeerAddress.toLatin1() + "/music/case.mp3";

    // The dialog is answered, at the next turn of the event loop, once the given number of chunks has been
    // handled after the one that opened it, or once the whole response has been handed over.
    int chunksAtConnect = 0;
    int chunksBeforeShow = -1;
    qint64 heldAtAnswer = 0;
    bool answerDue = false;
    view.dialog.onOpen = [&] { chunksBeforeShow = view.chunksHandled; };
    QObject scope; // the peer's answers and the handlers end with this case, also when it fails
    connect(&sock, &SocketLayer::Connected, &scope, [&] { chunksAtConnect = view.chunksHandled; });
    connect(&view.download, &Download::chunkHandled, &scope, [&] {
        if (!view.dialog.open || answerDue)
            return;
        const int chunksSinceShow = view.chunksHandled - (chunksBeforeShow + 1);
        if (chunksSinceShow >= shape.dialogAfterChunks || sock.handedOver >= shape.answer.bytes.size()) {
            answerDue = true;
            view.later([&] {
                heldAtAnswer = view.download.bytesReceived();
                view.dialog.respond();
            });
        }
    });

    // Each connection gets the next redirect, the last one the answer.
    QList<QByteArray> requests;
    std::unique_ptr<PieceWriter> writer;
    connect(m_peer, &TestPeer::requestReceived, &scope, [&] {
        requests.append(m_peer->received());
        const qsizetype hop = requests.size() - 1;
        writer = std::make_unique<PieceWriter>(
            m_peer->connection(), hop < shape.redirects.size() ? shape.redirects[hop] : shape.answer);
        writer->next();
    });
    view.start(url, "case.mp3");
    QTRY_VERIFY2_WITH_TIMEOUT((view.gotoEnabled && !view.download.promptOpen()) ||
                                  std::ranges::any_of(view.captions, isError),
                              why, 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(writer && writer->done(), why, 20000);

    // One connection for each redirect and one for the answer, each asking for what the Location before it
    // named, in the same form as the first.
    QVERIFY2(sock.connections == shape.targets.size() && requests.size() == shape.targets.size(),
             why + " connections " + QByteArray::number(sock.connections) + ", requests " +
                 QByteArray::number(requests.size()));
    const QByteArray form = requests.first().mid(requests.first().indexOf("\r\n"));
    QVERIFY2(form.contains("\r\nHost: " + PeerAddress.toLatin1() + "\r\n"), why + " " + form);
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QByteArray line = "GET " + shape.targets[i] + " HTTP/1.0";
        QVERIFY2(requests[i] == line + form, why + " request " + QByteArray::number(i + 1) + ": " +
                                                 requests[i].left(requests[i].indexOf('\r')) + ", not " +
                                                 line);
    }
    QVERIFY2(view.questions.isEmpty(), why);
    m_redirected += !shape.redirects.isEmpty();

    const Download& download = view.download;
    if (shape.refused) {
        QVERIFY2(view.lastCaption() == shape.caption, why + " caption " + view.lastCaption().toLocal8Bit());
        QVERIFY2(view.dialog.shows == 0 && !view.gotoEnabled && !view.meterEnabled, why);
        QVERIFY2(!QFile::exists(QFile::decodeName(path)), why);
        ++m_refused;
        return;
    }
    QVERIFY2(!std::ranges::any_of(view.captions, isError),
             why + " captions " + view.captions.join(QLatin1Char('|')).toLocal8Bit());
    QCOMPARE(view.dialog.shows, 1);
    QVERIFY2(download.state() == Download::State::Complete, why);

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
    QVERIFY2(download.bytesReceived() == shape.body.size(),
             why + " bytesReceived " + QByteArray::number(download.bytesReceived()));
    QVERIFY2(download.fileSize() == shape.body.size(),
             why + " fileSize " + QByteArray::number(download.fileSize()));
    // Only the whole file carries the chosen name.
    QVERIFY2(!QFile::exists(QFile::decodeName(Download::partPath(path))), why);

    ++m_cases;
    m_headerInPieces += chunksBeforeShow > chunksAtConnect;
    m_heldDuringPrompt += heldAtAnswer > 0;
}

void tst_property::cleanupTestCase()
{
    qInfo("%d cases passed: header in several chunks %d, data held while the prompt was open %d, refused "
          "answers %d, after redirects %d",
          m_cases + m_refused, m_headerInPieces, m_heldDuringPrompt, m_refused, m_redirected);
}

QTEST_GUILESS_MAIN(tst_property)
#include "tst_property.moc"
