// Hundreds of response shapes, each cut into random pieces that the peer writes with random pauses, through
// the real socket and the real download, and the save dialog answered after a random number of chunks: the
// file is the body every time, and an error status (a 3xx without Location among them) or a missing
// Content-Length field never opens the prompt. Most answers come after up to three redirects, each to the
// same peer by a relative Location, each on a connection of its own and written in pieces too: every
// connection asks for what its Location named, in the same form, and no redirect's byte reaches the file.
// Each row is one seed; a failing row replays alone with
//  tst_property 'fileIsTheBody:seed N'.
//
// A second property ends connections early (a close, a reset, a stall; in the header, while the prompt is
// open, in the body), often more than once, and answers the requests that continue the file as the seed says:
// honestly by their Range and If-Range, the whole file again, a changed file, a part that cannot be appended,
// a 416. The saved file is exactly the version served last, never a mix; until it is whole nothing is at the
// chosen path and the .part holds the start of one version; a download that fails keeps its .part and says
// how far it got, or that a part came twice where the whole file was asked for. It replays with
// 'resumedFileIsOneVersion:seed N'.

#include "byteranges.h"
#include "countedsock.h"
#include "fakeview.h"
#include "filewriter.h"
#include "sock.h"
#include "testpeer.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaEnum>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/socket.h>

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
    // The seeds after the first Cases give answers that are not a file: an error status, or no Content-Length
    // field.
    s.refused = seed >= FirstSeed + Cases;

    // Sizes at the edges that matter (empty, one byte, either side of 32 KiB, 64 KiB and 128 KiB, where reads
    // and buffers split), and random ones.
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
    // Header-like text in the body changes nothing: the header ends at its first blank line, and what follows
    // is the body.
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
                                             "Content-type:audio/mpeg", // no blank after the colon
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
    // A line ended by LF alone may stand anywhere, last among them: the blank line after it (LF CR LF) ends
    // the header as CR LF CR LF does.
    lines.insert(rng.bounded(lines.size() + 1), sizeLine);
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
        if (m_socket && atEnd)
            atEnd(m_socket);
    }

    // Runs once every piece has been written, on the connection they went to.
    std::function<void(QTcpSocket*)> atEnd;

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

bool isError(const QString& caption)
{
    return caption.startsWith(QStringLiteral("Error"));
}

// The second property: connections that end early, and the answers to the requests that continue.

constexpr quint32 FirstBrokenSeed = 20040815;
constexpr int BrokenCases = 240;
// The stall limit of the rows whose peer also falls silent: short, so that many rows fit in the test's time.
constexpr int StallLimit = 250;

// One version of the file on the server, with the validators it announces.
struct Version
{
    QByteArray body;
    QByteArray etag; // strong, weak (W/) or none
    QByteArray lastModified;
};

// What the server does with one request.
enum class Reply {
    Honest,        // as a server would: the rest when If-Range holds, else the whole current version
    SameWhole,     // the whole current version, whatever was asked
    Changed,       // a new version, whole
    WrongPart,     // a 206 from another byte or of another total
    Unsatisfiable, // 416
};
enum class Cut { None, Close, Reset, Stall };

// What the peer does on one connection.
struct Turn
{
    Reply reply = Reply::Honest;
    Cut cut = Cut::None;
    bool inHeader = false; // the cut falls in the header, else in the body
    quint32 salt = 0;      // where exactly, the pieces, a new version's bytes
};

struct Plot
{
    Version first;
    QList<Turn> turns;         // connection i gets turns[i], later ones an honest answer, uncut
    int dialogAfterChunks = 0; // -1: once the download has nothing more to wait for
    bool stalls = false;
    // Turns that may cost the download a try: a cut, or an answer that cannot be appended. Each costs at
    // most one, and the sixth try in a row without progress is the first that fails.
    int faults = 0;
    QString text;
};

// A continuing request's Range and If-Range.
struct Asked
{
    bool range = false;
    qint64 from = -1;
    QByteArray ifRange;
};

struct Answer
{
    QByteArray bytes;
    qsizetype headerSize = 0;
};

const char* const ReplyNames[] = {"honest", "same", "changed", "wrong206", "416"};
const char* const CutNames[] = {"", "close", "reset", "stall"};

Version makeVersion(QRandomGenerator& rng, int number, qsizetype sizeBefore)
{
    static const int edgeSizes[] = {2, 3, 100, 1460, 32767, 32768, 65536, 65537};
    int size = 0;
    if (sizeBefore > 0 && rng.bounded(3) == 0) {
        size = static_cast<int>(sizeBefore); // the same size, other bytes: a mix would not show in the size
    } else {
        switch (rng.bounded(3)) {
        case 0:
            size = pick(rng, edgeSizes);
            break;
        case 1:
            size = rng.bounded(2, 4096);
            break;
        default:
            size = rng.bounded(2, 120001);
        }
    }
    Version v;
    v.body = randomBytes(rng, size);
    // Unique to the version, so that If-Range holds only for the version it was taken from.
    const QByteArray tag =
        "\"v" + QByteArray::number(number) + '-' + QByteArray::number(rng.generate(), 16) + '"';
    const QByteArray date = "Tue, 01 Jul 2003 10:00:" + QByteArray::number(10 + number) + " GMT";
    switch (rng.bounded(6)) {
    case 0:
        v.etag = tag;
        break;
    case 1:
        v.etag = tag;
        v.lastModified = date;
        break;
    case 2:
        v.etag = "W/" + tag;
        v.lastModified = date;
        break;
    case 3:
        v.lastModified = date;
        break;
    case 4:
        v.etag = "W/" + tag; // weak only: every try asks for the whole file
        break;
    default:
        break;
    }
    return v;
}

QByteArray validatorText(const Version& v)
{
    QList<QByteArray> said;
    if (!v.etag.isEmpty())
        said.append("ETag " + v.etag);
    if (!v.lastModified.isEmpty())
        said.append("Last-Modified");
    return said.isEmpty() ? QByteArray("no validator") : said.join(", ");
}

Plot makePlot(quint32 seed)
{
    QRandomGenerator rng(seed);
    Plot p;
    p.stalls = seed % 4 == 0;
    p.first = makeVersion(rng, 0, 0);
    // Some rows never let the download get further after the first answer, so that it runs out of tries.
    const bool hopeless = rng.bounded(6) == 0;
    const int count = hopeless ? rng.bounded(8, 13) : rng.bounded(1, 10);
    QStringList said;
    for (int i = 0; i < count; ++i) {
        Turn t;
        if (i == 0) {
            // The first answer is the file, always cut; rarely before its header is whole.
            t.cut = static_cast<Cut>(rng.bounded(1, p.stalls ? 4 : 3));
            t.inHeader = rng.bounded(10) == 0;
        } else {
            static const Reply replies[] = {Reply::Honest,    Reply::Honest,    Reply::Honest,
                                            Reply::SameWhole, Reply::Changed,   Reply::Changed,
                                            Reply::WrongPart, Reply::WrongPart, Reply::Unsatisfiable};
            t.reply = pick(rng, replies);
            t.cut = rng.bounded(2) == 0 ? Cut::None : static_cast<Cut>(rng.bounded(1, p.stalls ? 4 : 3));
            t.inHeader = rng.bounded(3) == 0;
            if (hopeless && t.reply != Reply::WrongPart && t.reply != Reply::Unsatisfiable) {
                t.cut = static_cast<Cut>(rng.bounded(1, p.stalls ? 4 : 3));
                t.inHeader = true;
            }
        }
        t.salt = rng.generate();
        p.turns.append(t);
        p.faults += t.cut != Cut::None || t.reply == Reply::WrongPart || t.reply == Reply::Unsatisfiable;
        said << QString::fromLatin1(ReplyNames[static_cast<int>(t.reply)]) +
                    (t.cut == Cut::None
                         ? QString()
                         : QStringLiteral("/") + QLatin1String(CutNames[static_cast<int>(t.cut)]) +
                               (t.inHeader ? QStringLiteral("@header") : QStringLiteral("@body")));
    }
    p.dialogAfterChunks = rng.bounded(4) == 0 ? -1 : rng.bounded(16);
    p.text = QStringLiteral("seed %1: %2 bytes (%3), turns %4, dialog %5%6%7")
                 .arg(seed)
                 .arg(p.first.body.size())
                 .arg(QString::fromLatin1(validatorText(p.first)))
                 .arg(said.join(QLatin1Char(',')))
                 .arg(p.dialogAfterChunks < 0 ? QStringLiteral("at the end")
                                              : QStringLiteral("after %1 chunks").arg(p.dialogAfterChunks))
                 .arg(p.stalls ? QStringLiteral(", stall limit %1 ms").arg(StallLimit) : QString())
                 .arg(hopeless ? QStringLiteral(", no progress after the first") : QString());
    return p;
}

QByteArray headerValue(const QByteArray& request, const QByteArray& name)
{
    const qsizetype at = request.indexOf("\r\n" + name + ": ");
    if (at < 0)
        return {};
    const qsizetype from = at + name.size() + 4;
    return request.mid(from, request.indexOf("\r\n", from) - from);
}

Asked readAsked(const QByteArray& request)
{
    Asked a;
    const QByteArray range = headerValue(request, "Range");
    if (range.startsWith("bytes=") && range.endsWith('-')) {
        bool ok = false;
        a.from = range.mid(6).chopped(1).toLongLong(&ok);
        a.range = ok;
    }
    a.ifRange = headerValue(request, "If-Range");
    return a;
}

// An entity tag is compared with the strong ETag, a date with Last-Modified.
bool ifRangeHolds(const Version& v, const QByteArray& value)
{
    if (value.startsWith('"') || value.startsWith("W/"))
        return value == v.etag && !v.etag.startsWith("W/");
    return !v.lastModified.isEmpty() && value == v.lastModified;
}

Answer compose(QRandomGenerator& rng, const QByteArray& statusLine, QList<QByteArray> lines, const Version& v,
               const QByteArray& body)
{
    if (!v.etag.isEmpty())
        lines.append("ETag: " + v.etag);
    if (!v.lastModified.isEmpty())
        lines.append("Last-Modified: " + v.lastModified);
    if (rng.bounded(2) == 0)
        lines.append("Accept-Ranges: bytes");
    if (rng.bounded(2) == 0)
        lines.append("Content-Type: audio/mpeg");
    std::shuffle(lines.begin(), lines.end(), rng);
    Answer a;
    const QByteArray header = statusLine + "\r\n" + lines.join("\r\n") + "\r\n\r\n";
    a.bytes = header + body;
    a.headerSize = header.size();
    return a;
}

Answer whole(QRandomGenerator& rng, const Version& v)
{
    return compose(rng, "HTTP/1.1 200 OK", {"Content-Length: " + QByteArray::number(v.body.size())}, v,
                   v.body);
}

Answer partial(QRandomGenerator& rng, const Version& v, qint64 from, qint64 total)
{
    const QByteArray body = v.body.mid(from);
    return compose(rng, "HTTP/1.1 206 Partial Content",
                   {"Content-Range: bytes " + QByteArray::number(from) + '-' +
                        QByteArray::number(from + body.size() - 1) + '/' + QByteArray::number(total),
                    "Content-Length: " + QByteArray::number(body.size())},
                   v, body);
}

Answer unsatisfiable(QRandomGenerator& rng, const Version& v)
{
    return compose(rng, "HTTP/1.1 416 Range Not Satisfiable",
                   {"Content-Range: bytes */" + QByteArray::number(v.body.size()), "Content-Length: 0"}, v,
                   {});
}

Answer honest(QRandomGenerator& rng, const Version& v, const Asked& asked)
{
    // If-Range that does not hold makes the Range void: the whole current version.
    if (!asked.range || (!asked.ifRange.isEmpty() && !ifRangeHolds(v, asked.ifRange)))
        return whole(rng, v);
    if (asked.from >= v.body.size())
        return unsatisfiable(rng, v);
    return partial(rng, v, asked.from, v.body.size());
}

// Never appendable: it starts elsewhere than asked, or its total is no version's size (one that were would
// be a lie the download has no means to see through).
Answer wrongPart(QRandomGenerator& rng, const QList<Version>& versions, const Asked& asked)
{
    const Version& v = versions.last();
    const qint64 size = v.body.size();
    if (asked.range && asked.from < size && rng.bounded(2) == 0) {
        qint64 largest = 0;
        for (const Version& each : versions)
            largest = qMax<qint64>(largest, each.body.size());
        return partial(rng, v, asked.from, largest + rng.bounded(1, 5000));
    }
    const qint64 asks = asked.range ? asked.from : 0;
    const qint64 from = asks < size ? (asks + 1 + rng.bounded(static_cast<int>(size - 1))) % size : 0;
    return partial(rng, v, from, size);
}

bool isPrefixOfOne(const QByteArray& bytes, const QList<Version>& versions)
{
    return std::ranges::any_of(versions, [&](const Version& v) { return v.body.startsWith(bytes); });
}

// Runs the event loop until done() holds or the time is up. The loop waits for events rather than polling
// in steps as QTRY does, so that the many connections of a case take little time.
bool runUntil(const std::function<bool()>& done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QDeadlineTimer deadline(ms);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    return done();
}

// The third property: a file of 4 MiB or more, offered in ranges under a strong validator, so that the
// download fetches it over several connections at once. Each connection, the first and every extra one, is
// answered as the seed says: honestly, cut (closed, reset or stalled), busy (503, 429), the whole file (200),
// a range other than asked, another version's bytes under a validator of their own, no answer at all, and
// rarely the file changes on the server between two connections. A complete file is exactly one version; the
// download never counts more than the size; a .part that a failure or a stop leaves records only ranges that
// hold the version its validator names, and a later download continues it to that version. Extra connections
// never make the download fail. Replays with 'segmentedFileIsOneVersion:seed N'.

constexpr quint32 FirstSegmentedSeed = 20050301;
constexpr int SegmentedCases = 36;
// The first connection's address, and the one the test's sockets take extra connections to, so that the
// server tells them apart; the download believes that they go to the first.
const QString SegmentAddress = QStringLiteral("127.0.0.61");
const QString ExtraAddress = QStringLiteral("127.0.0.62");
constexpr int SegmentStallLimit = 400;

enum class Deed {
    Honest,       // 206 for the range asked when If-Range holds, else the whole current version
    Busy503,      // with Retry-After: an extra connection is not tried again all the same
    Busy429,      // without
    Whole,        // 200 with the whole current version, whatever was asked
    OtherRange,   // 206 from a byte after the one asked
    OtherVersion, // 206 for the range asked, of bytes and a validator that no version has
    Refused,      // closed or reset before any answer
    Changed,      // the file changes on the server just before this answer, which is then honest
};
const char* const DeedNames[] = {"honest",      "503",           "429",     "200",
                                 "other-range", "other-version", "refused", "changed"};

struct Act
{
    Deed deed = Deed::Honest;
    Cut cut = Cut::None;
    bool inHeader = false;
    quint32 salt = 0;
};

struct SegmentPlot
{
    Version first;
    QList<Act> main; // the first connection's answers in order; later ones honest and whole
    QList<Act>
        extras; // the extra connections' answers in the order their requests arrive; later ones the same
    int dialogAfterChunks = 0;
    qint64 stopAt = -1; // the user stops the download once it holds this many bytes
    bool stalls = false;
    // Cuts of the first connection's answers: each may cost it a try, and the sixth try in a row without
    // progress is the first that fails.
    int mainFaults = 0;
    QString text;
};

QByteArray strongValidator(const Version& v)
{
    return v.etag.isEmpty() ? v.lastModified : v.etag;
}

Version makeBigVersion(QRandomGenerator& rng, int number)
{
    Version v;
    const qint64 size = Download::MinSplitSize + (rng.bounded(3) == 0 ? 0 : rng.bounded(2 << 20));
    v.body = randomBytes(rng, static_cast<int>(size));
    if (rng.bounded(4) == 0)
        v.lastModified = "Wed, 02 Jul 2003 11:00:" + QByteArray::number(10 + number) + " GMT";
    else
        v.etag = "\"big" + QByteArray::number(number) + '-' + QByteArray::number(rng.generate(), 16) + '"';
    return v;
}

Act makeAct(QRandomGenerator& rng, bool extra, bool stalls, bool& changeLeft)
{
    Act a;
    static const Deed extraDeeds[] = {Deed::Honest,       Deed::Honest,       Deed::Honest,
                                      Deed::Honest,       Deed::Busy503,      Deed::Busy429,
                                      Deed::Whole,        Deed::OtherRange,   Deed::OtherRange,
                                      Deed::OtherVersion, Deed::OtherVersion, Deed::Refused};
    static const Deed mainDeeds[] = {Deed::Honest, Deed::Honest, Deed::Honest,    Deed::Honest,
                                     Deed::Honest, Deed::Whole,  Deed::OtherRange};
    a.deed = extra ? pick(rng, extraDeeds) : pick(rng, mainDeeds);
    if (changeLeft && rng.bounded(extra ? 25 : 12) == 0) {
        a.deed = Deed::Changed;
        changeLeft = false;
    }
    if (a.deed != Deed::Refused && rng.bounded(3) == 0) {
        a.cut = static_cast<Cut>(rng.bounded(1, stalls ? 4 : 3));
        // A cut in the header of an extra connection refuses it; the first connection's headers come whole.
        a.inHeader = extra && rng.bounded(4) == 0;
    }
    a.salt = rng.generate();
    return a;
}

SegmentPlot makeSegmentPlot(quint32 seed)
{
    QRandomGenerator rng(seed);
    SegmentPlot p;
    p.stalls = seed % 3 == 0;
    p.first = makeBigVersion(rng, 0);
    bool changeLeft = true;
    QStringList mainSaid, extrasSaid;
    const auto said = [](const Act& a) {
        return QString::fromLatin1(DeedNames[static_cast<int>(a.deed)]) +
               (a.cut == Cut::None ? QString()
                                   : QStringLiteral("/") + QLatin1String(CutNames[static_cast<int>(a.cut)]) +
                                         (a.inHeader ? QStringLiteral("@header") : QStringLiteral("@body")));
    };
    // Some rows never let the first connection get further after its first answer: it fails beside the
    // others, and leaves the .part.
    const bool hopeless = rng.bounded(5) == 0;
    const int mains = hopeless ? 7 : rng.bounded(1, 7);
    for (int i = 0; i < mains; ++i) {
        Act a = makeAct(rng, false, p.stalls, changeLeft);
        if (i == 0) {
            a.deed = Deed::Honest; // the first answer is the file, whole
        } else if (hopeless) {
            a.deed = Deed::Honest;
            a.cut = static_cast<Cut>(rng.bounded(1, 3));
            a.inHeader = true;
        }
        p.mainFaults += a.cut != Cut::None;
        p.main.append(a);
        mainSaid << said(a);
    }
    const int extras = rng.bounded(0, 14);
    for (int i = 0; i < extras; ++i) {
        p.extras.append(makeAct(rng, true, p.stalls, changeLeft));
        extrasSaid << said(p.extras.last());
    }
    p.dialogAfterChunks = rng.bounded(4) == 0 ? -1 : rng.bounded(40);
    if (rng.bounded(6) == 0)
        p.stopAt = p.first.body.size() * rng.bounded(5, 95) / 100;
    p.text =
        QStringLiteral("seed %1: %2 bytes (%3), first connection %4, extra connections %5, dialog %6%7%8")
            .arg(seed)
            .arg(p.first.body.size())
            .arg(QString::fromLatin1(validatorText(p.first)))
            .arg(mainSaid.join(QLatin1Char(',')))
            .arg(extrasSaid.isEmpty() ? QStringLiteral("honest") : extrasSaid.join(QLatin1Char(',')))
            .arg(p.dialogAfterChunks < 0 ? QStringLiteral("at the end")
                                         : QStringLiteral("after %1 chunks").arg(p.dialogAfterChunks))
            .arg(p.stopAt < 0 ? QString() : QStringLiteral(", stopped at %1 bytes").arg(p.stopAt))
            .arg(p.stalls ? QStringLiteral(", stall limit %1 ms").arg(SegmentStallLimit) : QString());
    return p;
}

// A request's Range, "bytes=A-B" or "bytes=A-", and If-Range.
struct RangeAsked
{
    bool range = false;
    qint64 first = 0;
    qint64 last = -1; // -1: to the end
    QByteArray ifRange;
};

RangeAsked readRangeAsked(const QByteArray& request)
{
    RangeAsked a;
    const QByteArray range = headerValue(request, "Range");
    a.ifRange = headerValue(request, "If-Range");
    if (!range.startsWith("bytes="))
        return a;
    const QByteArrayList ends = range.mid(6).split('-');
    bool ok = ends.size() == 2;
    a.first = ok ? ends[0].toLongLong(&ok) : 0;
    if (ok && !ends[1].isEmpty())
        a.last = ends[1].toLongLong(&ok);
    a.range = ok;
    return a;
}

QByteArray bigHeader(const QByteArray& status, const QByteArray& etag, const QByteArray& lastModified,
                     const QByteArray& lines)
{
    QByteArray head = "HTTP/1.1 " + status + "\r\nAccept-Ranges: bytes\r\n";
    if (!etag.isEmpty())
        head += "ETag: " + etag + "\r\n";
    if (!lastModified.isEmpty())
        head += "Last-Modified: " + lastModified + "\r\n";
    return head + lines + "\r\n";
}

// The server's answer to one request, as the act says, from the current version.
Answer segmentAnswer(const Act& act, const Version& v, const RangeAsked& asked)
{
    const qint64 size = v.body.size();
    Answer a;
    QByteArray body;
    switch (act.deed) {
    case Deed::Busy503:
        a.bytes = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
        a.headerSize = a.bytes.size();
        return a;
    case Deed::Busy429:
        a.bytes = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n";
        a.headerSize = a.bytes.size();
        return a;
    default:
        break;
    }
    const bool whole = act.deed == Deed::Whole || !asked.range ||
                       (!asked.ifRange.isEmpty() && asked.ifRange != strongValidator(v));
    if (whole) {
        a.bytes = bigHeader("200 OK", v.etag, v.lastModified,
                            "Content-Length: " + QByteArray::number(size) + "\r\n");
        a.headerSize = a.bytes.size();
        a.bytes += v.body;
        return a;
    }
    if (asked.first >= size) {
        a.bytes =
            bigHeader("416 Range Not Satisfiable", v.etag, v.lastModified,
                      "Content-Range: bytes */" + QByteArray::number(size) + "\r\nContent-Length: 0\r\n");
        a.headerSize = a.bytes.size();
        return a;
    }
    const qint64 last = asked.last < 0 ? size - 1 : qMin(asked.last, size - 1);
    const qint64 first =
        act.deed == Deed::OtherRange ? qMin(asked.first + 1 + act.salt % 4096, last) : asked.first;
    QByteArray etag = v.etag;
    QByteArray lastModified = v.lastModified;
    if (act.deed == Deed::OtherVersion) {
        QRandomGenerator rng(act.salt);
        body = randomBytes(rng, static_cast<int>(last - first + 1));
        etag = "\"liar-" + QByteArray::number(act.salt, 16) + '"';
        lastModified.clear();
    } else {
        body = v.body.mid(first, last - first + 1);
    }
    a.bytes = bigHeader("206 Partial Content", etag, lastModified,
                        "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) +
                            '/' + QByteArray::number(size) +
                            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n");
    a.headerSize = a.bytes.size();
    a.bytes += body;
    return a;
}

// The socket of an extra connection: the real one, taken to the address where the test's server knows it for
// an extra connection.
class ElsewhereSock final : public SocketLayer
{
public:
    explicit ElsewhereSock(QByteArray host) : m_host(std::move(host))
    {
        connect(&m_sock, &SocketLayer::connected, this, &SocketLayer::connected);
        connect(&m_sock, &SocketLayer::readyRead, this, &SocketLayer::readyRead);
        connect(&m_sock, &SocketLayer::disconnected, this, &SocketLayer::disconnected);
        connect(&m_sock, &SocketLayer::errorOccurred, this, &SocketLayer::errorOccurred);
    }

    void connectToHost(const QByteArray& /*remoteHost*/, quint16 remotePort, bool secure,
                       const ProxyRoute& route = {}) override
    {
        m_sock.connectToHost(m_host, remotePort, secure, route);
    }
    void write(const QByteArray& data) override { m_sock.write(data); }
    QByteArray readAll() override { return m_sock.readAll(); }
    void abort() override { m_sock.abort(); }
    bool isClosed() const override { return m_sock.isClosed(); }
    void setPaused(bool paused) override { m_sock.setPaused(paused); }
    int takeDescriptor() override { return m_sock.takeDescriptor(); }

private:
    QByteArray m_host;
    Sock m_sock;
};

// The server of the big file: the first connection comes to one address, extra ones to another. Each
// connection's request is handed to the test once whole.
class SegmentPeer final : public QObject
{
public:
    SegmentPeer()
    {
        for (QTcpServer* server : {&m_main, &m_extra}) {
            server->listen(QHostAddress(server == &m_main ? SegmentAddress : ExtraAddress), 80);
            QObject::connect(server, &QTcpServer::newConnection, this,
                             [this, server] { onNewConnection(*server); });
        }
    }

    bool isListening() const { return m_main.isListening() && m_extra.isListening(); }
    QString errorString() const { return m_main.errorString() + m_extra.errorString(); }

    std::function<void(QTcpSocket* socket, const QByteArray& request, bool extra)> onRequest;

private:
    void onNewConnection(QTcpServer& server)
    {
        const bool extra = &server == &m_extra;
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, extra] {
                QByteArray& request = m_requests[socket];
                if (request.contains("\r\n\r\n")) {
                    socket->readAll();
                    return;
                }
                request += socket->readAll();
                if (request.contains("\r\n\r\n") && onRequest)
                    onRequest(socket, request, extra);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_requests.remove(socket);
                socket->deleteLater();
            });
        }
    }

    // Before the servers: their connections, which go with them, still find it.
    QHash<QTcpSocket*, QByteArray> m_requests;
    QTcpServer m_main;
    QTcpServer m_extra;
};

void resetConnection(QTcpSocket* socket)
{
    const linger hard{1, 0}; // no lingering: a RST, not a FIN
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
}

// Sends the answer, or its start, and then ends the connection as the act says.
void sendAnswer(QTcpSocket* socket, const Answer& a, const Act& act)
{
    if (act.deed == Deed::Refused) {
        if (act.salt % 2)
            socket->disconnectFromHost();
        else
            resetConnection(socket);
        return;
    }
    qsizetype end = a.bytes.size();
    const qsizetype bodySize = a.bytes.size() - a.headerSize;
    if (act.cut != Cut::None && act.inHeader)
        end = act.salt % a.headerSize;
    else if (act.cut != Cut::None && bodySize > 0)
        end = a.headerSize + act.salt % bodySize;
    socket->write(a.bytes.first(end));
    switch (act.cut) {
    case Cut::None:
        if (act.salt % 2)
            socket->disconnectFromHost();
        break;
    case Cut::Close:
        socket->disconnectFromHost();
        break;
    case Cut::Reset:
        // Once what was written has gone to the kernel: Qt would drop what it still holds.
        if (socket->bytesToWrite() == 0) {
            resetConnection(socket);
            break;
        }
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0)
                resetConnection(socket);
        });
        break;
    case Cut::Stall:
        break;
    }
}

} // namespace

class tst_property : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fileIsTheBody_data();
    void fileIsTheBody();
    void resumedFileIsOneVersion_data();
    void resumedFileIsOneVersion();
    void segmentedFileIsOneVersion_data();
    void segmentedFileIsOneVersion();
    void cleanupTestCase();

private:
    QTemporaryDir m_dir;
    TestPeer* m_peer = nullptr;
    // How many cases met the situations that matter, printed at the end so a change of shapes shows.
    int m_cases = 0;
    int m_headerInPieces = 0;
    int m_heldDuringPrompt = 0;
    int m_handedToWriter = 0;
    int m_refused = 0;
    int m_redirected = 0;
    int m_resumed = 0;
    int m_gaveUp = 0;
    int m_headerNeverWhole = 0;
    int m_changedVersions = 0;
    int m_cutInPrompt = 0;
    int m_stallRows = 0;
    int m_partsGiven = 0;
    int m_partTwice = 0;
    int m_segmentedExtras = 0;
    int m_segmentedComplete = 0;
    int m_segmentedRecorded = 0;
    int m_segmentedUnrecorded = 0;
    int m_segmentedContinued = 0;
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
    CountedSock& sock = *counted;
    FakeView view(std::move(counted));
    sock.writerReceived = [&view] { return view.download.writer().receivedBytes(); };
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
    connect(&sock, &SocketLayer::connected, &scope, [&] { chunksAtConnect = view.chunksHandled; });
    connect(&view.download, &Download::chunkHandled, &scope, [&] {
        if (!view.dialog.showing || answerDue)
            return;
        const int chunksSinceShow = view.chunksHandled - (chunksBeforeShow + 1);
        if (chunksSinceShow >= shape.dialogAfterChunks || sock.handedOver() >= shape.answer.bytes.size()) {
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
    m_handedToWriter += sock.handOvers > 0;
}

void tst_property::resumedFileIsOneVersion_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = FirstBrokenSeed; seed < FirstBrokenSeed + BrokenCases; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void tst_property::resumedFileIsOneVersion()
{
    QFETCH(quint32, seed);
    const Plot plot = makePlot(seed);
    const QByteArray why = plot.text.toLocal8Bit();
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("resumed.mp3")));
    const QString file = QFile::decodeName(path);
    const QString part = QFile::decodeName(Download::partPath(path));
    // A .part an earlier case left would be continued: each case starts with neither.
    QFile::remove(file);
    QFile::remove(part);

    FakeView view;
    Download& download = view.download;
    view.dialog.autoAnswer = false;
    view.dialog.chosenPath = path;
    if (plot.stalls)
        download.setStallTimeout(StallLimit);

    QList<Version> versions = {plot.first}; // every version served so far; the last is the current one
    QByteArray broken;                      // the first invariant seen broken while the case ran
    auto breaks = [&](const QByteArray& what) {
        if (broken.isEmpty())
            broken = what;
    };
    // Until the rename the chosen path holds nothing, and the .part only bytes of one version, in order.
    auto checkFiles = [&](const char* when) {
        const Download::State state = download.state();
        if (state != Download::State::Finishing && state != Download::State::Complete && QFile::exists(file))
            breaks(QByteArray("the chosen path exists ") + when);
        QFile f(part);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            if (!isPrefixOfOne(bytes, versions))
                breaks(QByteArray("the .part (") + QByteArray::number(bytes.size()) +
                       " bytes) is no version's start " + when);
        }
    };

    // The dialog is answered a number of chunks after it opened, or once nothing more will arrive.
    int chunksAtOpen = 0;
    bool answerDue = false;
    auto answer = [&] {
        answerDue = true;
        view.later([&] { view.dialog.respond(); });
    };
    view.dialog.onOpen = [&] { chunksAtOpen = view.chunksHandled; };
    QObject scope; // the peer's answers and the handlers end with this case, also when it fails
    connect(&download, &Download::chunkHandled, &scope, [&] {
        checkFiles("after a chunk");
        if (view.dialog.showing && !answerDue && plot.dialogAfterChunks >= 0 &&
            view.chunksHandled - chunksAtOpen > plot.dialogAfterChunks)
            answer();
    });
    connect(&download, &Download::stateChanged, &scope, [&](Download::State state) {
        checkFiles(QMetaEnum::fromType<Download::State>().valueToKey(static_cast<int>(state)));
        if (view.dialog.showing && !answerDue &&
            (state == Download::State::Arrived || state == Download::State::Failed))
            answer();
    });

    // A reset drops what has not yet left the peer. The first answer's header is let through before a reset
    // in its body: a download that never learns the size has nothing to continue, which the header cuts test.
    auto reset = [&](QTcpSocket* socket) {
        // A connection the download has already left is not reset: the peer's is another one now.
        if (socket != m_peer->connection())
            return;
        const linger hard{1, 0}; // no lingering: a RST, not a FIN
        ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_peer->abortConnection();
    };
    QPointer<QTcpSocket> resetOnceSized;
    connect(&download, &Download::chunkHandled, &scope, [&] {
        if (resetOnceSized && download.sizeKnown())
            reset(std::exchange(resetOnceSized, nullptr));
    });

    int connection = 0;
    bool cutInPrompt = false;
    bool partGiven = false;
    // Parts whose header got through to a request for the whole file: the first is asked again, the second
    // ends the download.
    int partsToWhole = 0;
    Written written;
    std::unique_ptr<PieceWriter> writer;
    connect(m_peer, &TestPeer::requestReceived, &scope, [&] {
        checkFiles("at a request");
        const QByteArray request = m_peer->received();
        const Asked asked = readAsked(request);
        // The rest from the byte the download holds, only of the version it holds.
        if (asked.range && (asked.from != download.bytesReceived() || asked.ifRange.isEmpty()))
            breaks("request " + QByteArray::number(connection + 1) + " asks for " +
                   headerValue(request, "Range") + " with If-Range '" + asked.ifRange + "' holding " +
                   QByteArray::number(download.bytesReceived()) + " bytes");
        const int index = connection++;
        const Turn turn = index < plot.turns.size() ? plot.turns[index]
                                                    : Turn{Reply::Honest, Cut::None, false, seed + index};
        QRandomGenerator rng(turn.salt);
        if (turn.reply == Reply::Changed)
            versions.append(makeVersion(rng, versions.size(), versions.last().body.size()));
        Answer a;
        switch (turn.reply) {
        case Reply::Honest:
            a = index == 0 ? whole(rng, versions.last()) : honest(rng, versions.last(), asked);
            partGiven |= a.bytes.startsWith("HTTP/1.1 206");
            break;
        case Reply::SameWhole:
        case Reply::Changed:
            a = whole(rng, versions.last());
            break;
        case Reply::WrongPart:
            a = wrongPart(rng, versions, asked);
            partsToWhole += !asked.range && !(turn.cut != Cut::None && turn.inHeader);
            break;
        case Reply::Unsatisfiable:
            a = unsatisfiable(rng, versions.last());
        }
        // Where the connection ends early; an answer without a body ends after its header.
        qsizetype end = a.bytes.size();
        const qsizetype bodySize = a.bytes.size() - a.headerSize;
        if (turn.cut != Cut::None && turn.inHeader)
            end = turn.salt % a.headerSize;
        else if (turn.cut != Cut::None && bodySize > 0)
            end = a.headerSize + turn.salt % bodySize;
        writer.reset();
        written = Written{};
        written.bytes = a.bytes.left(end);
        if (written.bytes.size() >= 2) {
            cutIntoPieces(rng, qMax<qsizetype>(2, qMin(a.headerSize, written.bytes.size())), written);
        } else {
            written.pieceEnds = {written.bytes.size()};
            written.pauses = {0};
        }
        written.closeAfter = turn.cut == Cut::Close || (turn.cut == Cut::None && rng.bounded(2) == 0);
        writer = std::make_unique<PieceWriter>(m_peer->connection(), written);
        if (turn.cut != Cut::None)
            writer->atEnd = [&, cut = turn.cut, first = index == 0 && !turn.inHeader](QTcpSocket* socket) {
                cutInPrompt |= view.dialog.showing;
                if (cut == Cut::Reset && first && !download.sizeKnown())
                    resetOnceSized = socket;
                else if (cut == Cut::Reset)
                    reset(socket);
            };
        writer->next();
    });

    view.start("http://" + PeerAddress.toLatin1() + "/music/resumed.mp3", "resumed.mp3");
    const auto ended = [&] {
        const Download::State state = download.state();
        return !broken.isEmpty() ||
               ((state == Download::State::Complete || state == Download::State::Failed ||
                 state == Download::State::Cancelled) &&
                !download.promptOpen());
    };
    QVERIFY2(runUntil(ended, 60000),
             why + " state " + QByteArray::number(static_cast<int>(download.state())));
    QVERIFY2(broken.isEmpty(), why + ": " + broken);

    const QString captions = view.captions.join(QLatin1Char('|'));
    const bool headerNeverWhole = plot.turns.first().inHeader;
    // The sixth try in a row without progress is the first that may fail; a stall row keeps one spare for a
    // busy machine that stalls a connection itself.
    const bool mustComplete = !headerNeverWhole && plot.faults <= (plot.stalls ? 4 : 5) && partsToWhole < 2;
    if (download.state() == Download::State::Complete) {
        QVERIFY2(!headerNeverWhole, why);
        QFile saved(file);
        QVERIFY2(saved.open(QIODevice::ReadOnly), why);
        const QByteArray bytes = saved.readAll();
        const QByteArray& current = versions.last().body;
        if (bytes != current) {
            qsizetype at = 0;
            while (at < bytes.size() && at < current.size() && bytes[at] == current[at])
                ++at;
            QFAIL(why + ": the file has " + QByteArray::number(bytes.size()) +
                  " bytes, the version served last " + QByteArray::number(current.size()) + " (of " +
                  QByteArray::number(versions.size()) + "); they differ from byte " + QByteArray::number(at));
        }
        QVERIFY2(download.bytesReceived() == current.size() && download.fileSize() == current.size(), why);
        QVERIFY2(!QFile::exists(part), why);
        ++m_resumed;
    } else {
        QVERIFY2(!mustComplete, why + " " + QByteArray::number(static_cast<int>(download.state())) +
                                    " captions " + captions.toLocal8Bit());
        QVERIFY2(download.state() == Download::State::Failed, why);
        QVERIFY2(view.lastCaption() == QStringLiteral("Error ") + download.failureText(),
                 why + " captions " + captions.toLocal8Bit());
        QVERIFY2(!QFile::exists(file), why);
        if (headerNeverWhole) {
            // Nothing said how long the file is: nothing to continue, no prompt, no .part.
            QVERIFY2(view.dialog.shows == 0 && !QFile::exists(part), why);
            ++m_headerNeverWhole;
        } else if (download.failureText() ==
                   QLatin1String("The server sent part of the file when the whole was asked")) {
            // Nothing of either part was appended: the .part is still the start of one version.
            QVERIFY2(partsToWhole >= 2, why + " after " + QByteArray::number(partsToWhole) + " such parts");
            QCOMPARE(view.dialog.shows, 1);
            QVERIFY2(runUntil([&] { return QFileInfo(part).size() == download.bytesReceived(); }, 10000),
                     why + " .part " + QByteArray::number(QFileInfo(part).size()) + " bytes, not " +
                         QByteArray::number(download.bytesReceived()));
            QFile left(part);
            QVERIFY2(left.open(QIODevice::ReadOnly) && isPrefixOfOne(left.readAll(), versions), why);
            ++m_partTwice;
        } else {
            static const QRegularExpression shape(QStringLiteral("^.+ after (\\d+) of (\\d+) bytes$"));
            const QRegularExpressionMatch m = shape.match(download.failureText());
            QVERIFY2(m.hasMatch(), why + " " + download.failureText().toLocal8Bit());
            const qint64 held = m.captured(1).toLongLong();
            const qint64 total = m.captured(2).toLongLong();
            QVERIFY2(held == download.bytesReceived() && total == download.fileSize() && held < total, why);
            QCOMPARE(view.dialog.shows, 1);
            // The writer closes the .part on its own thread.
            QVERIFY2(runUntil([&] { return QFileInfo(part).size() == held; }, 10000),
                     why + " .part " + QByteArray::number(QFileInfo(part).size()) + " bytes, not " +
                         QByteArray::number(held));
            QFile left(part);
            QVERIFY2(left.open(QIODevice::ReadOnly), why);
            const QByteArray bytes = left.readAll();
            QVERIFY2(std::ranges::any_of(versions,
                                         [&](const Version& v) {
                                             return v.body.size() == total && v.body.startsWith(bytes);
                                         }),
                     why + " the .part is not the start of a version of " + QByteArray::number(total) +
                         " bytes");
            ++m_gaveUp;
        }
    }
    m_changedVersions += versions.size() > 1;
    m_cutInPrompt += cutInPrompt;
    m_partsGiven += partGiven;
    m_stallRows += plot.stalls;
}

void tst_property::segmentedFileIsOneVersion_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = FirstSegmentedSeed; seed < FirstSegmentedSeed + SegmentedCases; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void tst_property::segmentedFileIsOneVersion()
{
    QFETCH(quint32, seed);
    const SegmentPlot plot = makeSegmentPlot(seed);
    const QByteArray why = plot.text.toLocal8Bit();
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("segmented.mp3")));
    const QString file = QFile::decodeName(path);
    const QString part = QFile::decodeName(Download::partPath(path));
    QFile::remove(file);
    QFile::remove(part);

    QList<Version> versions = {plot.first}; // every version served so far; the last is the current one
    QByteArray broken;                      // the first invariant seen broken while the case ran
    auto breaks = [&](const QByteArray& what) {
        if (broken.isEmpty())
            broken = what;
    };
    SegmentPeer peer;
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    const QByteArray url = "http://" + SegmentAddress.toLatin1() + "/music/segmented.mp3";

    // Every range asked for is of a version served, under its strong validator.
    int mainRequests = 0;
    int extraRequests = 0;
    bool honestOnly = false; // the later download's server
    auto judgeRequest = [&](const RangeAsked& asked, bool extra, const QByteArray& request) {
        // The first connection may ask for the whole file again after an answer it could not use; an extra
        // one never does.
        if ((asked.range && !extra && mainRequests == 0) || (!asked.range && extra))
            breaks(QByteArray(asked.range ? "the first request asks for a range: "
                                          : "an extra connection asks for the whole file: ") +
                   request.left(request.indexOf("\r\n\r\n")));
        if (!asked.range)
            return;
        const auto version = std::ranges::find_if(
            versions, [&](const Version& v) { return strongValidator(v) == asked.ifRange; });
        if (version == versions.end())
            breaks("a range is asked for under If-Range '" + asked.ifRange + "', no version's validator");
        else if (asked.first < 0 || asked.first >= version->body.size() ||
                 (asked.last >= 0 && (asked.last < asked.first || asked.last >= version->body.size())))
            breaks("a range outside the file is asked for: " + headerValue(request, "Range"));
    };
    peer.onRequest = [&](QTcpSocket* socket, const QByteArray& request, bool extra) {
        const RangeAsked asked = readRangeAsked(request);
        judgeRequest(asked, extra, request);
        const QList<Act>& acts = extra ? plot.extras : plot.main;
        int& index = extra ? extraRequests : mainRequests;
        const Act act =
            !honestOnly && index < acts.size() ? acts[index] : Act{Deed::Honest, Cut::None, false, 1};
        ++index;
        if (act.deed == Deed::Changed) {
            QRandomGenerator rng(act.salt);
            versions.append(makeBigVersion(rng, static_cast<int>(versions.size())));
        }
        sendAnswer(socket, segmentAnswer(act, versions.last(), asked), act);
    };

    auto view = std::make_unique<FakeView>();
    Download* download = &view->download;
    const auto extraSockets = [] { return std::make_unique<ElsewhereSock>(ExtraAddress.toLatin1()); };
    download->setSocketFactory(extraSockets);
    view->dialog.autoAnswer = false;
    view->dialog.chosenPath = path;
    if (plot.stalls)
        download->setStallTimeout(SegmentStallLimit);

    QObject scope; // the handlers end with this case, also when it fails
    int chunksAtOpen = 0;
    bool answerDue = false;
    bool stopped = false;
    int mostExtras = 0;
    auto answer = [&] {
        answerDue = true;
        view->later([&] { view->dialog.respond(); });
    };
    view->dialog.onOpen = [&] { chunksAtOpen = view->chunksHandled; };
    connect(download, &Download::chunkHandled, &scope, [&] {
        if (view->dialog.showing && !answerDue && plot.dialogAfterChunks >= 0 &&
            view->chunksHandled - chunksAtOpen > plot.dialogAfterChunks)
            answer();
    });
    connect(download, &Download::stateChanged, &scope, [&](Download::State state) {
        if (view->dialog.showing && !answerDue &&
            (state == Download::State::Arrived || state == Download::State::Failed))
            answer();
    });
    // The counts shown are those of all ranges together, never more than the file.
    connect(download, &Download::progressed, &scope, [&] {
        mostExtras = qMax(mostExtras, download->extraConnections());
        if (download->sizeKnown() && download->bytesReceived() > download->fileSize())
            breaks("counted " + QByteArray::number(download->bytesReceived()) + " bytes of " +
                   QByteArray::number(download->fileSize()));
        if (view->barValue > view->barMax)
            breaks("the bar shows more than the file");
        // Once the .part is there, so that it is left.
        if (plot.stopAt >= 0 && !stopped && !download->chosenPath().isEmpty() &&
            download->bytesReceived() >= plot.stopAt) {
            stopped = true;
            view->later([&] { download->stop(); });
        }
    });

    view->start(url, "segmented.mp3");
    const auto ended = [&] {
        const Download::State state = download->state();
        return !broken.isEmpty() ||
               ((state == Download::State::Complete || state == Download::State::Failed ||
                 state == Download::State::Cancelled) &&
                !download->promptOpen());
    };
    QVERIFY2(runUntil(ended, 120000),
             why + " state " + QByteArray::number(static_cast<int>(download->state())));
    QVERIFY2(broken.isEmpty(), why + ": " + broken);
    m_segmentedExtras += mostExtras > 0;

    const QString captions = view->captions.join(QLatin1Char('|'));
    // An extra connection's trouble never ends the download: only the first connection's cuts may, or the
    // user.
    const bool mustComplete = plot.stopAt < 0 && plot.mainFaults <= (plot.stalls ? 3 : 4);
    if (download->state() == Download::State::Complete) {
        QFile saved(file);
        QVERIFY2(saved.open(QIODevice::ReadOnly), why);
        const QByteArray bytes = saved.readAll();
        QVERIFY2(std::ranges::any_of(versions, [&](const Version& v) { return v.body == bytes; }),
                 why + ": the file (" + QByteArray::number(bytes.size()) + " bytes) is not one version of " +
                     QByteArray::number(versions.size()));
        QVERIFY2(download->bytesReceived() == bytes.size() && download->fileSize() == bytes.size(), why);
        QVERIFY2(!QFile::exists(part), why);
        ++m_segmentedComplete;
        return;
    }
    QVERIFY2(!mustComplete, why + " ended " + QByteArray::number(static_cast<int>(download->state())) +
                                " captions " + captions.toLocal8Bit());
    QVERIFY2(download->state() == (stopped ? Download::State::Cancelled : Download::State::Failed),
             why + " captions " + captions.toLocal8Bit());
    QVERIFY2(!QFile::exists(file), why);

    // What the writer records beside the .part once it has closed it: only ranges that hold the version its
    // validator names, within that version's size.
    view.reset();
    QVERIFY(FileWriter::waitForAll(10000));
    const FileWriter::ResumeInfo left = FileWriter::readResumeInfo(Download::partPath(path));
    if (left.size < 0 || !left.ranges || left.validator.isEmpty()) {
        ++m_segmentedUnrecorded;
        return;
    }
    const auto version = std::ranges::find_if(
        versions, [&](const Version& v) { return strongValidator(v) == left.validator; });
    QVERIFY2(version != versions.end(), why + ": the record names validator " + left.validator);
    QVERIFY2(left.totalSize == version->body.size(),
             why + " recorded size " + QByteArray::number(left.totalSize));
    QFile leftPart(part);
    QVERIFY2(leftPart.open(QIODevice::ReadOnly), why);
    const QByteArray held = leftPart.readAll();
    for (const ByteRanges::Range& r : left.ranges->ranges()) {
        QVERIFY2(r.first >= 0 && r.end <= held.size() && r.end <= version->body.size(),
                 why + " recorded " + left.ranges->toText());
        if (QByteArrayView(held).sliced(r.first, r.size()) !=
            QByteArrayView(version->body).sliced(r.first, r.size()))
            QFAIL(why + ": the recorded range " + QByteArray::number(r.first) + '-' +
                  QByteArray::number(r.end - 1) + " does not hold the version its validator names");
    }
    ++m_segmentedRecorded;
    if (version != versions.end() - 1 || left.ranges->total() == 0)
        return;

    // A later download of the same file, every connection answered honestly, takes it to that version.
    honestOnly = true;
    mainRequests = 0;
    view = std::make_unique<FakeView>();
    download = &view->download;
    download->setSocketFactory(extraSockets);
    view->dialog.chosenPath = path;
    view->start(url, "segmented.mp3");
    QVERIFY2(runUntil(ended, 120000),
             why + " the later download ended " + QByteArray::number(static_cast<int>(download->state())));
    QVERIFY2(broken.isEmpty(), why + ": " + broken);
    QVERIFY2(download->state() == Download::State::Complete,
             why + " the later download: " + view->captions.join(QLatin1Char('|')).toLocal8Bit());
    QFile saved(file);
    QVERIFY2(saved.open(QIODevice::ReadOnly) && saved.readAll() == version->body,
             why + " the later download");
    m_segmentedContinued += download->sessionStart() > 0;
}

void tst_property::cleanupTestCase()
{
    // As the server does before it ends: a writer's thread still finishing when the process ends would be a
    // leak.
    QVERIFY(FileWriter::waitForAll(10000));
    qInfo("%d cases passed: header in several chunks %d, data held while the prompt was open %d, the rest "
          "received by the writer from the socket %d, refused answers %d, after redirects %d",
          m_cases + m_refused, m_headerInPieces, m_heldDuringPrompt, m_handedToWriter, m_refused,
          m_redirected);
    qInfo(
        "%d interrupted cases passed: complete %d, failed with the .part kept %d, failed after a part twice "
        "where the whole was asked %d, failed before the size was known %d, the rest given as a 206 %d, the "
        "file changed %d, a connection ended while the prompt was open %d, stall rows %d",
        m_resumed + m_gaveUp + m_partTwice + m_headerNeverWhole, m_resumed, m_gaveUp, m_partTwice,
        m_headerNeverWhole, m_partsGiven, m_changedVersions, m_cutInPrompt, m_stallRows);
    qInfo("%d segmented cases passed: extra connections opened %d, complete %d, a .part left with its ranges "
          "recorded and true %d (continued by a later download %d), without a record %d",
          m_segmentedComplete + m_segmentedRecorded + m_segmentedUnrecorded, m_segmentedExtras,
          m_segmentedComplete, m_segmentedRecorded, m_segmentedContinued, m_segmentedUnrecorded);
}

QTEST_GUILESS_MAIN(tst_property)
#include "tst_property.moc"
