// Drives the real download (transfer/download.cpp) through the fake window of the tests (FakeView) on a
// scripted socket, one download or more per input: each response arrives in arbitrary chunks, and the peer's
// close, socket errors, stalls, button clicks, meter ticks and the answers to the save dialog, the HTML
// question and the message come in any order around them, also while a prompt is open. A connection that
// ends early is made again by the download; each connection takes the next response of the input, either
// raw bytes or an answer the scripted server makes from the request (a part, the whole file of one version
// or another, 416, an error). The event loop turns only between steps, so that runs are deterministic.
//
// Input: two bytes (little-endian) give the length L of the script; L script bytes follow, then the peer's
// responses, one per connection in the order the connections are made: each is two bytes (little-endian) of
// length and that many bytes, the last one cut short where the input ends. Each script byte is an operation
// in its top three bits and an argument in the low five. fuzz/README.md lists the checks.

#include "byteranges.h"
#include "download.h"
#include "failure.h"
#include "fakeview.h"
#include "filewriter.h"
#include "httpanswer.h"
#include "meter.h"
#include "rangeplan.h"
#include "socketlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaEnum>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the peer, the user and the server do; the argument of each is described beside it.
enum Op : uint8_t {
    PeerSends = 0,     // chunk size, from SizeTable; handed over as a chunk of its own
    PeerCloses = 1,    // none
    SocketError = 2,   // & 1: the connection stalls until the download's limit passes; else a socket error
    Click = 3,         // % 3: "Close", "Goto", "Open"; nothing while a prompt is open
    MeterTick = 4,     // none; only when the meter runs
    Answer = 5,        // save dialog: % 6 picks the answer; question: & 1 is Yes; message: closes it
    PeerSendsMore = 6, // as PeerSends, but the bytes arrive with what comes next, in the same chunk
    NewDownload = 7,   // % 6: address, from Urls; placed as the server places a getFile
};

constexpr int SizeTable[32] = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,   13,   14,    15, 16, 20,
    31, 32, 33, 48, 63, 64, 100, 127, 128, 255, 512, 1024, 4096, 16384, -1}; // -1: everything that is left

// Where a connection goes and what its request asks for.
struct Hop
{
    QByteArray host;
    quint16 port = 0;
    bool secure = false;
    QByteArray hostLine;
    QByteArray target;
};

// The addresses a getFile may name: where the first connection goes and what it asks for, or, for one that
// cannot be fetched, the caption that says so.
struct Url
{
    const char* url;
    Hop first;
    const char* refusal;
};
const Url Urls[] = {
    {"http://127.0.0.80/music/song.mp3", {"127.0.0.80", 80, false, "127.0.0.80", "/music/song.mp3"}, nullptr},
    {"http://127.0.0.80:8080/a/b.mp3", {"127.0.0.80", 8080, false, "127.0.0.80:8080", "/a/b.mp3"}, nullptr},
    {"http://no-slash-here", {"no-slash-here", 80, false, "no-slash-here", "/"}, nullptr},
    {"https://127.0.0.80/secure/song.mp3",
     {"127.0.0.80", 443, true, "127.0.0.80", "/secure/song.mp3"},
     nullptr},
    {"http://[::1/song.mp3", {}, "Error The address cannot be read"},
    {"ftp://127.0.0.80/song.mp3", {}, "Error Only http and https addresses can be downloaded"},
};

// Before the first answer: the first connection and ten redirects, and the whole file asked for once more
// after a part came where it was asked (counted apart, in wholeAskedAgain).
constexpr int MaxConnections = 11;

QString g_dir; // a temporary folder of this process
constexpr qsizetype HeldInMemory = 40;
// As QAbstractSocket::NetworkError reaches the download through the real socket.
constexpr auto ResetNumber = failures::SocketErrorBase + 7;

[[noreturn]] void fail(const char* what, const QByteArray& detail = {})
{
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", detail.constData());
    std::abort();
}

bool isLower(char c)
{
    return c >= 'a' && c <= 'z';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// An absolute path of characters that need no escaping, without dot segments: it is sent as it stands.
bool isPlainPath(const QByteArray& path)
{
    if (!path.startsWith('/') || path.startsWith("//"))
        return false;
    for (char c : path)
        if (!isLower(c) && !(c >= 'A' && c <= 'Z') && !isDigit(c) && !QByteArrayView("/._~-").contains(c))
            return false;
    for (const QByteArray& segment : path.split('/'))
        if (segment == "." || segment == "..")
            return false;
    return true;
}

// Dot-separated labels, each a lower-case letter then letters and digits: a name that needs no encoding.
bool isPlainHost(const QByteArray& host)
{
    for (const QByteArray& label : host.split('.')) {
        if (label.isEmpty() || !isLower(label[0]))
            return false;
        for (char c : label)
            if (!isLower(c) && !isDigit(c))
                return false;
    }
    return true;
}

bool isPlainPort(const QByteArray& port)
{
    if (port.isEmpty() || port.size() > 4 || port[0] == '0')
        return false;
    for (char c : port)
        if (!isDigit(c))
            return false;
    return true;
}

// A redirect's status, read loosely: a first line "HTTP/...", then after blanks 301, 302, 303, 307 or 308.
bool isRedirectStatus(const QByteArray& answer)
{
    const QByteArray line = answer.left(answer.indexOf('\n'));
    if (!line.toLower().startsWith("http/") || !line.contains(' '))
        return false;
    const QByteArray code = line.mid(line.indexOf(' ')).trimmed().left(3);
    return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

// Where a redirect plainly sends the download, read apart from the download's own reading and more narrowly:
// a header of lines ended by CR LF; "HTTP/1.0" or "HTTP/1.1" and a code that is followed; the first Location
// line (one that does not begin with a blank) holding an absolute path, or an http or https URL with a plain
// host and port, the path plain too. `from` is where the answer came from. Nothing when it is anything else.
std::optional<Hop> plainRedirect(const QByteArray& answer, const Hop& from)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    // An answer whose length cannot be read is refused, a redirect's too.
    if (HttpAnswer::parse(QByteArrayView(answer).first(end + 4)).lengthUnreadable())
        return std::nullopt;
    QList<QByteArray> lines = answer.left(end).split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].endsWith('\r'))
            return std::nullopt; // a line feed alone: the readings could part here
        lines[i].chop(1);
    }
    const QByteArray& status = lines.first();
    const QByteArray code = status.mid(9, 3);
    if (!(status.startsWith("HTTP/1.0 ") || status.startsWith("HTTP/1.1 ")) ||
        !(code == "301" || code == "302" || code == "303" || code == "307" || code == "308") ||
        (status.size() > 12 && status[12] != ' '))
        return std::nullopt;
    QByteArray location;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (!line.startsWith(' ') && !line.startsWith('\t') && colon >= 0 &&
            line.left(colon).compare("location", Qt::CaseInsensitive) == 0) {
            location = line.mid(colon + 1).trimmed();
            break;
        }
    }
    if (isPlainPath(location)) {
        Hop to = from;
        to.target = location;
        return to;
    }
    for (const bool secure : {false, true}) {
        const QByteArray scheme = secure ? "https://" : "http://";
        if (!location.startsWith(scheme))
            continue;
        const QByteArray rest = location.mid(scheme.size());
        const qsizetype slash = rest.indexOf('/');
        const QByteArray authority = slash < 0 ? rest : rest.left(slash);
        const qsizetype colon = authority.indexOf(':');
        Hop to;
        to.host = colon < 0 ? authority : authority.left(colon);
        to.target = slash < 0 ? QByteArray("/") : rest.mid(slash);
        to.secure = secure;
        const quint16 own = secure ? 443 : 80;
        const QByteArray port = colon < 0 ? QByteArray() : authority.mid(colon + 1);
        if (!isPlainHost(to.host) || !isPlainPath(to.target) || (colon >= 0 && !isPlainPort(port)))
            return std::nullopt;
        to.port = colon < 0 ? own : port.toUShort();
        to.hostLine = to.port == own ? to.host : to.host + ':' + port;
        return to;
    }
    return std::nullopt;
}

// The stall limit while nothing is meant to stall: no run lasts that long.
constexpr int NoStall = 3600 * 1000;

// The scripted server's files: byte i of version v differs from byte i of every other version, so that a
// file that mixes two versions is never taken for one of them.
QByteArray versionBody(int version, qint64 length)
{
    QByteArray body(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        body[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + version * 64 + 1) & 0xff);
    return body;
}
constexpr qint64 Lengths[8] = {0, 1, 7, 40, 100, 257, 1000, 20000};

QByteArray etagOf(int version, qint64 length)
{
    return "\"tw-" + QByteArray::number(version) + '-' + QByteArray::number(length) + '"';
}

QByteArray dateOf(int version, qint64 length)
{
    return QString::asprintf("Tue, 0%d Jan 2030 00:%02d:%02d GMT", version + 1, int(length / 60 % 60),
                             int(length % 60))
        .toLatin1();
}

// A response that starts with this byte is made by the scripted server from the request; the next four
// bytes are its kind, the version of the file, the length (from Lengths) and the validator it shows.
constexpr char TemplateMark = '\xff';
// A response that starts with this byte is a connection that never gets through: refused when the next
// byte is odd, else it hangs until the download's stall limit.
constexpr char NoConnectionMark = '\xfe';

// What a request asks for beyond the file: the byte a Range starts at (-1: none) and the If-Range value.
struct Ask
{
    qint64 from = -1;
    qint64 to = -1; // the last byte of a closed range ("bytes=A-B"); -1: to the end
    QByteArray ifRange;
};

QByteArray headerValue(const QByteArray& request, const QByteArray& name)
{
    const qsizetype at = request.indexOf("\r\n" + name + ": ");
    if (at < 0)
        return {};
    const qsizetype start = at + name.size() + 4;
    return request.mid(start, request.indexOf("\r\n", start) - start);
}

Ask readAsk(const QByteArray& request)
{
    Ask ask;
    const QByteArray range = headerValue(request, "Range");
    const QByteArrayList ends = range.mid(6).split('-');
    bool fromOk = false, toOk = true;
    if (range.startsWith("bytes=") && ends.size() == 2) {
        ask.from = ends[0].toLongLong(&fromOk);
        if (!ends[1].isEmpty())
            ask.to = ends[1].toLongLong(&toOk);
    }
    if (!range.isEmpty() && (!fromOk || !toOk || ask.from < 0 || (ask.to >= 0 && ask.to < ask.from)))
        ask.from = -2; // not the form the download sends
    ask.ifRange = headerValue(request, "If-Range");
    return ask;
}

// The answer of the scripted server, the version of the file that its body belongs to, and the strong
// validator that names that version in the answer (empty when it shows none).
struct Served
{
    QByteArray bytes;
    QByteArray version;
    QByteArray validator;
};

// The template's sixth byte, when it has one: bit 0 makes the server offer ranges (Accept-Ranges: bytes), so
// that the download fetches the file over several connections; bits 1-2 say how it answers a closed range
// ("bytes=A-B"): as its kind says, 429 with Retry-After, a 206 for that range of another version under that
// version's validator, or a 206 that ends a byte past the range.
enum RangeLie { AsItsKind, Busy429, OtherVersion, PastTheEnd };
bool offersRanges(const QByteArray& tpl)
{
    return tpl.size() > 5 && (static_cast<uint8_t>(tpl[5]) & 1);
}

Served serve(const QByteArray& tpl, const Ask& ask)
{
    const auto at = [&](int i) { return i < tpl.size() ? static_cast<uint8_t>(tpl[i]) : 0; };
    int kind = at(1) % 8, version = at(2) % 4;
    const int shows = at(4) % 4;
    const int lie = ask.to >= 0 ? (at(5) >> 1) % 4 : AsItsKind;
    qint64 length = Lengths[at(3) % 8];
    if (lie == OtherVersion) {
        version = (version + 1) % 4;
        kind = 0;
    }
    QByteArray file = versionBody(version, length);
    const bool matches = ask.ifRange == etagOf(version, length) || ask.ifRange == dateOf(version, length);
    const qint64 from = ask.from > 0 ? ask.from : 0;
    // The last byte a part holds: the range's end when it is closed, else the file's.
    const auto lastOf = [&](qint64 first) {
        const qint64 last = ask.to >= 0 ? std::min(ask.to + (lie == PastTheEnd), length - 1) : length - 1;
        return std::max(first, last);
    };
    QByteArray status = "200 OK", extra, body = file;
    bool sized = true;
    switch (lie == Busy429 ? 8 : kind) {
    case 0: // an honest server: the part asked for when the file is still the one asked about
        if ((ask.from >= 0 && matches) || lie == OtherVersion) {
            if (from >= length) {
                status = "416 Range Not Satisfiable";
                extra = "Content-Range: bytes */" + QByteArray::number(length) + "\r\n";
                body.clear();
            } else {
                status = "206 Partial Content";
                extra = "Content-Range: bytes " + QByteArray::number(from) + '-' +
                        QByteArray::number(lastOf(from)) + '/' + QByteArray::number(length) + "\r\n";
                body = file.mid(from, lastOf(from) - from + 1);
            }
        }
        break;
    case 1: // a part that starts a byte late
    case 2: // a part of a file one byte longer
        if (kind == 2)
            file = versionBody(version, ++length);
        status = "206 Partial Content";
        {
            const qint64 first = kind == 1 ? from + 1 : from;
            extra = "Content-Range: bytes " + QByteArray::number(first) + '-' +
                    QByteArray::number(lastOf(first)) + '/' + QByteArray::number(length) + "\r\n";
            body = file.mid(first, lastOf(first) - first + 1);
        }
        break;
    case 3: // the whole file, whatever was asked
        break;
    case 4:
        status = "416 Range Not Satisfiable";
        extra = "Content-Range: bytes */" + QByteArray::number(length) + "\r\n";
        body.clear();
        break;
    case 5:
        status = "503 Service Unavailable";
        body = "busy";
        break;
    case 6: // the whole file without its size
        sized = false;
        break;
    case 7: // a part that does not say which
        status = "206 Partial Content";
        body = file.mid(from, ask.to >= 0 ? lastOf(from) - from + 1 : -1);
        break;
    default: // busy, but back soon
        status = "429 Too Many Requests";
        extra = "Retry-After: 1\r\n";
        body = "busy";
        break;
    }
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    QByteArray validator;
    if (shows == 0)
        head += "ETag: " + (validator = etagOf(version, length)) + "\r\n";
    else if (shows == 1)
        head += "ETag: W/" + etagOf(version, length) + "\r\n";
    else if (shows == 2)
        head += "Last-Modified: " + (validator = dateOf(version, length)) + "\r\n";
    if (offersRanges(tpl))
        head += "Accept-Ranges: bytes\r\n";
    if (sized)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += extra + "Content-Type: audio/mpeg\r\n\r\n";
    // A first answer's body is the file, whatever its status says; a part belongs to its whole file. Only
    // a 200 or a 206 names a version of the file by its validator.
    const bool part = status.startsWith("206") && ask.from >= 0;
    if (!part && !status.startsWith("200"))
        validator.clear();
    return {head + body, part ? file : body, validator};
}

// A request taken apart: its first line, its Host line's value, and every other byte in order but for the
// lines that ask for a part, which only tries after the first carry.
struct Request
{
    QByteArray line;
    QByteArray hostLine;
    QByteArray rest;
};

Request readRequest(QByteArray bytes)
{
    for (const QByteArray& name : {QByteArray("\r\nRange: "), QByteArray("\r\nIf-Range: ")}) {
        const qsizetype at = bytes.indexOf(name);
        if (at >= 0)
            bytes.remove(at, bytes.indexOf("\r\n", at + 2) - at);
    }
    Request r;
    const qsizetype eol = bytes.indexOf("\r\n");
    r.line = bytes.left(eol);
    const qsizetype host = bytes.indexOf("\r\nHost: ");
    if (host < 0) {
        r.rest = bytes.mid(eol);
        return r;
    }
    const qsizetype hostEnd = bytes.indexOf("\r\n", host + 2);
    r.hostLine = bytes.mid(host + 8, hostEnd - host - 8);
    r.rest = bytes.mid(eol, host - eol) + bytes.mid(hostEnd);
    return r;
}

// The socket, played by the script: events queue as the real socket queues them (data joins data that is
// not handed over yet; everything received comes before the close) and are handed over when the harness
// lets the event loop "turn". Each connection has a peer of its own. A plain connection with nothing waiting
// is handed to the download's writer as the real socket hands it over: the writer gets one end of a stream
// socket pair, and from then on the peer's bytes, close and reset go through the kernel to its thread.
class ScriptedSock final : public SocketLayer
{
public:
    enum class Start { Connects, Refused, Hangs };

    ~ScriptedSock() override { closePair(); }

    void connectToHost(const QByteArray& host, quint16 port, bool secure, const ProxyRoute& = {}) override
    {
        if (m_state != State::Closed)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        const Start how = onConnect ? onConnect(host, port, secure) : Start::Connects;
        m_state = State::Connecting;
        m_secure = secure;
        m_peerGone = false;
        m_inbox.clear();
        m_queue.clear();
        closePair();
        sentToWriter = 0;
        if (how == Start::Connects)
            m_queue.push_back(Kind::Connect);
        else if (how == Start::Refused)
            m_queue.push_back(Kind::Refused);
        request.clear();
        handedOver.clear();
    }
    void write(const QByteArray& data) override
    {
        if (m_state != State::Connected)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        request += data;
        if (onSend)
            onSend();
    }
    QByteArray readAll() override
    {
        QByteArray bytes = std::exchange(m_inbox, QByteArray());
        handedOver += bytes;
        return bytes;
    }
    void abort() override
    {
        // A connection the writer reads ends here too: the download has counted what it keeps of it.
        if (m_state == State::WithWriter)
            closePair();
        m_state = State::Closed;
        m_inbox.clear();
        m_queue.clear();
    }
    bool isClosed() const override { return m_state != State::Connecting && m_state != State::Connected; }
    int takeDescriptor() override
    {
        if (m_state != State::Connected || m_secure || m_peerGone || !m_inbox.isEmpty() || !m_queue.empty())
            return -1;
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            fail("no socket pair for the writer");
        m_peerEnd = ends[1];
        // Kept to put a byte before the peer's end, so that closing it is a reset.
        m_writerEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
        m_state = State::WithWriter;
        if (onHandOver)
            onHandOver();
        return ends[0];
    }
    bool isConnected() const { return m_state == State::Connected; }
    // The download's writer reads this connection (until the download ends it).
    bool withWriter() const { return m_state == State::WithWriter; }
    // Bytes the writer has not taken from its end yet.
    qint64 waitingForWriter() const
    {
        int waiting = 0;
        return m_writerEnd >= 0 && ::ioctl(m_writerEnd, FIONREAD, &waiting) == 0 ? waiting : 0;
    }
    bool peerGone() const { return m_peerGone; }

    // What the peer does; nothing reaches a socket that is not connected or whose peer has gone.
    void peerSends(const QByteArray& bytes)
    {
        if (m_peerGone || bytes.isEmpty())
            return;
        if (m_state == State::WithWriter) {
            // Far less than the pair's buffer: it never fills, and the bytes are there at once.
            if (::send(m_peerEnd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) !=
                bytes.size())
                fail("the writer's socket pair did not take the bytes");
            sentToWriter += bytes.size();
            return;
        }
        if (m_state != State::Connected)
            return;
        m_inbox += bytes;
        if (m_queue.empty() || m_queue.back() != Kind::Data)
            m_queue.push_back(Kind::Data);
    }
    void peerCloses() { end(Kind::Close); }
    void fails() { end(Kind::Error); }
    // A wake-up that brings whatever waits, perhaps nothing: it restarts the download's stall timer.
    void wake()
    {
        if (m_state == State::Connected || m_state == State::WithWriter)
            emit readyRead();
    }

    // Hands the next event over, as one turn of the event loop does; false when none waits.
    bool deliverOne()
    {
        if (m_queue.empty())
            return false;
        const Kind kind = m_queue.front();
        m_queue.pop_front();
        switch (kind) {
        case Kind::Connect:
            m_state = State::Connected;
            emit connected();
            break;
        case Kind::Data:
            if (!m_inbox.isEmpty())
                emit readyRead();
            break;
        case Kind::Close:
            emit disconnected();
            break;
        case Kind::Error:
            emit errorOccurred(ResetNumber, QStringLiteral("Connection reset by peer"));
            break;
        case Kind::Refused:
            emit errorOccurred(failures::SocketErrorBase, QStringLiteral("Connection refused"));
            break;
        }
        return true;
    }

    // Runs as a connection starts, while request and handedOver still hold the last connection's.
    std::function<Start(const QByteArray& host, quint16 port, bool secure)> onConnect;
    // Runs once the request has gone out.
    std::function<void()> onSend;
    // Runs as the connection goes to the writer.
    std::function<void()> onHandOver;
    // What was sent and what was handed over on the current connection, and what the peer sent to the
    // writer's end since the connection went to the writer.
    QByteArray request;
    QByteArray handedOver;
    qint64 sentToWriter = 0;
    // An extra connection's response and how much of it the peer has sent (the first connection's are the
    // harness's, which follow it from one connection to the next).
    QByteArray response;
    qsizetype responsePos = 0;

private:
    enum class State { Closed, Connecting, Connected, WithWriter };
    enum class Kind { Connect, Data, Close, Error, Refused };

    void end(Kind kind)
    {
        if (m_peerGone || (m_state != State::Connected && m_state != State::WithWriter))
            return;
        m_peerGone = true;
        if (m_state == State::Connected) {
            m_queue.push_back(kind);
            return;
        }
        // A stream socket closed with bytes it has not read resets the connection: the writer reads what was
        // sent, then ECONNRESET.
        if (kind == Kind::Error && ::send(m_writerEnd, "r", 1, MSG_NOSIGNAL) != 1)
            fail("the reset's byte did not reach the peer's end");
        ::close(std::exchange(m_peerEnd, -1));
    }

    void closePair()
    {
        for (int* fd : {&m_peerEnd, &m_writerEnd})
            if (*fd >= 0)
                ::close(std::exchange(*fd, -1));
    }

    State m_state = State::Closed;
    bool m_secure = false;
    bool m_peerGone = false;
    QByteArray m_inbox;
    std::deque<Kind> m_queue;
    int m_peerEnd = -1;
    int m_writerEnd = -1;
};

std::optional<QByteArray> readFile(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

const char* stateName(Download::State state)
{
    return QMetaEnum::fromType<Download::State>().valueToKey(static_cast<int>(state));
}

// A connection is open or being made in these states, and only in these (a live download has none while it
// waits to try again or once every byte is in).
bool connectionLive(Download::State s)
{
    return s == Download::State::Connecting || s == Download::State::AwaitingAnswer ||
           s == Download::State::Transferring;
}

// What a window shows; a failed download's never changes.
struct Shown
{
    qsizetype captions = 0;
    QString caption, size, down;
    float bar = 0;
    bool gotoOn = false, openOn = false, meterOn = false;
    bool operator==(const Shown&) const = default;
};

// The user and the server around one window at a time: a new download lands in the window if its transfer
// has ended, else in a new window, which takes the place of the old one in the script.
class Harness final
{
public:
    Harness(const uint8_t* script, size_t scriptLen, QList<QByteArray> responses)
        : m_script(script), m_scriptLen(scriptLen), m_responses(std::move(responses))
    {
    }

    void run()
    {
        getFile(0);
        deliver();
        trace("start", 0);
        uint8_t byte = 0;
        while (nextOp(byte)) {
            const int op = byte >> 5;
            step(op, byte & 31);
            check();
            if (op != PeerSendsMore)
                deliver();
            trace(OpNames[op], byte & 31);
        }
        deliver();
        checkRequest();
        // A file left there stays to the end: one look suffices, and looking after every step is slow.
        if (!QDir(g_dir + QStringLiteral("/cache"))
                 .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            fail("held data left a file in the cache folder");
    }

private:
    static constexpr const char* OpNames[8] = {"sends", "closes", "error/stall", "click",
                                               "tick",  "answer", "sends more",  "getFile"};

    // With TARNWICK_FUZZ_TRACE set, each step and the window's state after it go to stderr: what a seed or
    // a crash's input does, step by step.
    void trace(const char* what, int arg)
    {
        static const bool on = qEnvironmentVariableIsSet("TARNWICK_FUZZ_TRACE");
        if (!on)
            return;
        const char* prompt = !view().isLoaded() || !download().promptOpen()  ? "none"
                             : view().dialog.showing                         ? "save"
                             : view().questions.size() > m_questionsAnswered ? "question"
                                                                             : "message";
        std::fprintf(
            stderr,
            "%-11s %2d | loaded %d prompt %-8s %-14s connection %d received %lld of %lld handed %lld "
            "writer %d (sent %lld) goto %d open %d meter %d events %s caption \"%s\"\n",
            what, arg, view().isLoaded(), prompt, stateName(download().state()), m_connections,
            static_cast<long long>(download().bytesReceived()), static_cast<long long>(download().fileSize()),
            static_cast<long long>(m_sock->handedOver.size()), m_handOvers,
            static_cast<long long>(m_sock->sentToWriter), view().gotoEnabled, view().openEnabled,
            view().meterEnabled, view().events.constData(), qPrintable(view().lastCaption()));
    }

    FakeView& view() { return *m_view; }
    Download& download() { return m_view->download; }

    void step(int op, int arg)
    {
        switch (op) {
        case PeerSends:
        case PeerSendsMore:
            target().peerSends(takeResponse(SizeTable[arg]));
            break;
        case PeerCloses: {
            const ExtraEvent during(*this, &target() != m_sock);
            target().peerCloses();
            break;
        }
        case SocketError: {
            // An extra connection's stall limit is the one it was made with: it is reset instead.
            const ExtraEvent during(*this, &target() != m_sock);
            if ((arg & 1) && &target() == m_sock)
                stall();
            else
                target().fails();
            break;
        }
        case Click:
            click(arg % 3);
            break;
        case MeterTick:
            // With extra connections, bit 4 picks the connection that the peer's next sends, closes and
            // errors go to (0 the first, then the extra ones in the order they were made); without, it is a
            // tick as any other.
            pruneExtras();
            if ((arg & 16) && !m_extras.isEmpty()) {
                m_target = (arg & 15) % (1 + m_extras.size());
                break;
            }
            if (view().isLoaded() && view().meterEnabled)
                meterTick(m_meterTicks, download().fileSize(), download().bytesReceived(),
                          download().sessionStart());
            break;
        case Answer:
            answer(arg);
            break;
        case NewDownload:
            getFile(arg % std::size(Urls));
            break;
        }
    }

    // Nothing more arrives on this connection until the download's stall limit passes: the limit is made
    // zero for one restart of its timer, which the next turn of the event loop then fires.
    void stall()
    {
        const Download::State s = download().state();
        if (s != Download::State::AwaitingAnswer && s != Download::State::Transferring)
            return;
        download().setStallTimeout(0);
        m_sock->wake();
        download().setStallTimeout(NoStall);
    }

    bool nextOp(uint8_t& byte)
    {
        if (m_pos >= m_scriptLen)
            return false;
        byte = m_script[m_pos++];
        return true;
    }

    // The next bytes of the current connection's response; what a connection did not send goes with it.
    QByteArray takeResponse(int size)
    {
        const bool extra = &target() != m_sock;
        const QByteArray& response = extra ? target().response : m_response;
        qsizetype& pos = extra ? target().responsePos : m_responsePos;
        const qsizetype left = response.size() - pos;
        const qsizetype n = size < 0 ? left : std::min<qsizetype>(left, size);
        const QByteArray bytes = response.mid(pos, n);
        pos += n;
        return bytes;
    }

    // The extra connections' sockets still there (their connections own them and go when they end).
    void pruneExtras()
    {
        m_extras.removeIf([](const QPointer<ScriptedSock>& s) { return s.isNull(); });
    }

    // The connection the peer's next deeds go to: the picked extra one while it is there, else the first.
    ScriptedSock& target()
    {
        pruneExtras();
        if (m_target <= 0 || m_target > m_extras.size())
            return *m_sock;
        return *m_extras[m_target - 1];
    }

    // What happens while this lives comes from an extra connection: it must never fail the download.
    struct ExtraEvent
    {
        ExtraEvent(Harness& h, bool on) : harness(h), was(h.m_inExtraEvent) { h.m_inExtraEvent = was || on; }
        ~ExtraEvent() { harness.m_inExtraEvent = was; }
        Harness& harness;
        bool was;
    };

    // The event loop turns until neither the socket nor the download's timers and writer have anything
    // more to hand over.
    void deliver()
    {
        for (int round = 0; round < 10000; ++round) {
            const quint64 before = m_activity;
            while (m_sock->deliverOne())
                check();
            for (qsizetype i = 0; i < m_extras.size(); ++i) {
                const ExtraEvent during(*this, true);
                while (m_extras[i] && m_extras[i]->deliverOne())
                    check();
            }
            pruneExtras();
            QCoreApplication::processEvents();
            check();
            if (m_activity == before) {
                // At rest only once the writer's thread has put a finished file in place and said so, and
                // has taken and told everything the peer sent it: its word comes as an event, however late
                // that thread is scheduled.
                if (download().state() != Download::State::Finishing && !writerBusy())
                    return;
                QThread::msleep(1);
            }
        }
        fail("the event loop never comes to rest");
    }

    // The writer reads the connection and has not yet taken, or not yet told the download, all that the
    // peer sent it, or the peer has gone and the writer has not said so.
    bool writerBusy()
    {
        // An extra connection's writer has taken all that its peer sent; it tells it a moment later, which
        // the checks of several connections do not depend on.
        for (const QPointer<ScriptedSock>& extra : std::as_const(m_extras))
            if (extra && extra->withWriter() && (extra->peerGone() || extra->waitingForWriter() > 0))
                return true;
        if (!m_sock->withWriter() || download().state() != Download::State::Transferring)
            return false;
        if (m_multi)
            return m_sock->peerGone() || m_sock->waitingForWriter() > 0;
        return m_sock->peerGone() || m_sock->waitingForWriter() > 0 ||
               download().writer().receivedBytes() != m_sock->sentToWriter ||
               download().bytesReceived() != m_writerBase + m_sock->sentToWriter;
    }

    void openWindow()
    {
        auto sock = std::make_unique<ScriptedSock>();
        ScriptedSock* const s = sock.get();
        m_view.reset(); // the old window leaves the script; what it held goes with it
        m_view = std::make_unique<FakeView>(std::move(sock));
        m_sock = s;
        m_sock->onConnect = [this](const QByteArray& host, quint16 port, bool secure) {
            return connecting(host, port, secure);
        };
        m_sock->onSend = [this] { requestSent(); };
        m_sock->onHandOver = [this] {
            m_writerBase = download().bytesReceived();
            ++m_handOvers;
        };
        m_questionsAnswered = 0;
        view().autoAnswer = false;
        view().dialog.autoAnswer = false;
        view().dialog.onOpen = [this] { promptOpens(); };
        download().setStallTimeout(NoStall);
        download().setSocketFactory([this] { return makeExtra(); });
        m_extras.clear();
        m_target = 0;
        QObject::connect(&download(), &Download::chunkHandled, &download(), [this] {
            ++m_activity;
            judgeHeader();
        });
        QObject::connect(&download(), &Download::progressed, &download(), [this] { ++m_activity; });
        QObject::connect(&download(), &Download::stateChanged, &download(), [this](Download::State s) {
            ++m_activity;
            // A blank name given after a failure ends the download as Cancelled; the window stays as it was.
            const bool blankAfterFailure = m_answeringBlank && s == Download::State::Cancelled;
            if ((m_failedAt >= 0 && !blankAfterFailure) || m_completed)
                fail("a failed or complete download changed its state", stateName(s));
            if (s == Download::State::Failed && m_inExtraEvent)
                fail("an extra connection's event made the download fail");
            if (s == Download::State::Failed) {
                // The window shows the failure before the download tells of it.
                m_failedAt = view().captions.size() - 1;
                m_failedInStart = m_starting;
            }
            m_completed = s == Download::State::Complete;
        });
    }

    // As the server's getFile: the window is reused only while loaded, with its transfer ended and no
    // prompt open. A live download refuses the start and goes on as it was.
    void getFile(size_t which)
    {
        const Url& url = Urls[which];
        if (m_view) {
            checkRequest();
            if (view().isLoaded() && !download().hasEnded()) {
                const Download::State before = download().state();
                const qsizetype connections = m_connections;
                if (download().start(url.url, "song.mp3") || download().state() != before ||
                    m_connections != connections)
                    fail("a live download took a new start");
            }
        }
        if (!m_view || !view().isLoaded() || !download().hasEnded())
            openWindow();
        m_url = which;
        beginRun(url);
        if (!download().start(url.url, "song.mp3"))
            fail("a download that has ended refused a new start");
        m_starting = false;
        // Held data go to the disk after a few bytes here, so that most holdings take that road.
        download().writer().setMemoryLimit(HeldInMemory);
        if (url.refusal &&
            (m_connections != 0 || !m_sock->isClosed() || !view().isLoaded() ||
             download().state() != Download::State::Failed || view().captions.size() == m_captionsAtStart ||
             view().lastCaption() != QLatin1String(url.refusal)))
            fail("an address that cannot be fetched did not leave its window with the reason and no "
                 "connection",
                 view().lastCaption().toUtf8());
    }

    // What the checks know of one run of the download, forgotten as a new one starts.
    void beginRun(const Url& url)
    {
        m_promptReturned.clear();
        m_fileBefore.reset();
        m_target = 0;
        m_firstValidator.clear();
        // Small files are split only where the scripted server offers ranges (see requestSent).
        download().setSplitSizes(Download::MinSplitSize, RangePlan::MinPiece);
        m_sock->handedOver.clear();
        m_sock->request.clear();
        m_connections = 0;
        m_wholeAskedAgain = 0;
        m_retrying = false;
        m_requestRest.clear();
        m_meterTicks = 0;
        m_failedAt = -1;
        m_failedShows.reset();
        m_completed = false;
        m_captionsAtStart = view().captions.size();
        m_expected = url.refusal ? std::nullopt : std::optional<Hop>(url.first);
        m_starting = true;
    }

    // Retry, which Open reads after a failure another try may mend: the same window takes the download up
    // again, on the path chosen before (its later connections being tries), or from the start when no path
    // was chosen yet.
    void retry()
    {
        const bool pathChosen = !download().chosenPath().isEmpty();
        m_failedAt = -1;
        m_failedShows.reset();
        m_completed = false;
        if (!pathChosen)
            beginRun(Urls[m_url]);
        download().openFile();
        m_starting = false;
        if (!view().isLoaded() || view().retryOffered)
            fail("Retry closed its window or still reads Retry");
        if (!download().isLive() && download().state() != Download::State::Failed)
            fail("Retry did not take the download up again", stateName(download().state()));
        if (download().isLive() && view().openEnabled)
            fail("Open is enabled while a retried download is live");
    }

    // As the download starts a connection, before the socket forgets the last one. Until the first answer
    // has said how long the file is, only the header of a redirect leads to a connection anew, and it goes
    // where a plain Location says, or a 206 to the plain request, asked again at the same address; after
    // that, every connection is a try again.
    ScriptedSock::Start connecting(const QByteArray& host, quint16 port, bool secure)
    {
        checkRequest();
        if (m_connections > 0 && !m_retrying) {
            if (download().sizeKnown()) {
                m_retrying = true;
            } else {
                const QByteArray& answer = m_sock->handedOver;
                const bool whole =
                    answer.contains("\r\n\r\n") || answer.contains("\n\n") || answer.contains("\n\r\n");
                // A part where the whole was asked for is asked for once more, at the same address.
                const bool part = answer.left(answer.indexOf('\n')).contains(" 206");
                if (!whole || !(isRedirectStatus(answer) || part))
                    fail("connected anew before the first answer, after one that is not a redirect's header",
                         answer.left(300));
                if (download().bytesReceived() != 0 || download().promptOpen())
                    fail("connected anew after the answer was taken for the file");
                if (part && ++m_wholeAskedAgain > 1)
                    fail("the whole file was asked for again more than once");
                if (!part)
                    m_expected = plainRedirect(answer, m_hop);
            }
        }
        if (!m_retrying) {
            if (++m_connections > MaxConnections + m_wholeAskedAgain)
                fail("more connections before the first answer than the first, ten redirects and the whole "
                     "file asked for again");
            if (m_expected &&
                (host != m_expected->host || port != m_expected->port || secure != m_expected->secure))
                fail("connected elsewhere than the address or the redirect named",
                     host + ':' + QByteArray::number(port) + (secure ? " over TLS" : ""));
        }
        m_hop = Hop{host, port, secure, {}, {}};
        m_headerJudged = false;
        m_response = m_nextResponse < m_responses.size() ? m_responses[m_nextResponse++] : QByteArray();
        m_responsePos = 0;
        // A connection that hangs is given up at the next turn of the event loop.
        const bool through = !m_response.startsWith(NoConnectionMark);
        download().setStallTimeout(through ? NoStall : 0);
        if (through)
            return ScriptedSock::Start::Connects;
        return m_response.size() > 1 && (m_response[1] & 1) ? ScriptedSock::Start::Refused
                                                            : ScriptedSock::Start::Hangs;
    }

    // A try after the first asks for the rest from exactly the bytes held, with the first answer's strong
    // validator; the scripted server answers it.
    void requestSent()
    {
        const QByteArray& request = m_sock->request;
        const Ask ask = readAsk(request);
        if (m_multi && ask.from != -1) {
            // With several connections the first asks for the ranges it takes, and a continued .part for
            // the first range it misses: one within the file, under a strong validator.
            checkRangeAsked(ask, request);
        } else if (ask.from != -1) {
            if (ask.from != download().bytesReceived() || ask.from <= 0)
                fail("a try asks for the rest from another byte than the count", request);
            if (ask.ifRange.isEmpty() || ask.ifRange.startsWith("W/"))
                fail("a try asks for the rest without a strong validator", request);
        } else if (!ask.ifRange.isEmpty()) {
            fail("If-Range without Range", request);
        }
        if (m_response.startsWith(TemplateMark)) {
            if (offersRanges(m_response)) {
                // From now on this input may fetch files over several connections: small ones are split
                // into small pieces, and a server's Retry-After is not waited for in earnest.
                m_multi = true;
                download().setSplitSizes(200, 16);
                download().setRetryAfterUnit(0);
            }
            const Served served = serve(m_response, ask);
            if (!download().sizeKnown())
                m_firstValidator = served.validator;
            noteVersion(served);
            m_response = served.bytes;
        } else {
            // The header ends at its first blank line, its line ends CR LF or LF alone.
            const qsizetype lfLf = m_response.indexOf("\n\n");
            const qsizetype lfCrLf = m_response.indexOf("\n\r\n");
            const qsizetype end = lfLf < 0 ? lfCrLf : lfCrLf < 0 ? lfLf : qMin(lfLf, lfCrLf);
            if (end >= 0)
                m_versions.append(m_response.mid(end + (end == lfLf ? 2 : 3)));
            // Raw bytes may claim to be any part of any file, or name the scripted server's validators.
            if (ask.from != -1 || m_response.contains("tw-") || m_response.contains(" 2030 "))
                m_unjudged = true;
        }
    }

    void noteVersion(const Served& served)
    {
        m_versions.append(served.version);
        if (!served.validator.isEmpty())
            m_named.insert(served.validator, served.version);
    }

    // A range within the file the first answer announced (to its end, or closed), with a strong If-Range.
    void checkRangeAsked(const Ask& ask, const QByteArray& request)
    {
        const qint64 size = download().fileSize();
        if (ask.from < 0 || (ask.to >= 0 && ask.to < ask.from) ||
            (download().sizeKnown() && (ask.from >= size || ask.to >= size)))
            fail("a range asked for is not within the file", request);
        if (ask.ifRange.isEmpty() || ask.ifRange.startsWith("W/"))
            fail("a range is asked for without a strong validator", request);
    }

    // The socket of an extra connection, which takes its response from the input as the first one does.
    std::unique_ptr<SocketLayer> makeExtra()
    {
        if (!m_multi)
            fail("an extra connection where the server never offered ranges");
        auto sock = std::make_unique<ScriptedSock>();
        ScriptedSock* const s = sock.get();
        pruneExtras();
        m_extras.append(QPointer<ScriptedSock>(s));
        s->onConnect = [this, s](const QByteArray& host, quint16 port, bool secure) {
            return extraConnecting(*s, host, port, secure);
        };
        s->onSend = [this, s] { extraRequestSent(*s); };
        return sock;
    }

    // An extra connection goes where the first one's last went (the address after redirects), once the
    // first answer has said the size.
    ScriptedSock::Start extraConnecting(ScriptedSock& s, const QByteArray& host, quint16 port, bool secure)
    {
        if (!download().sizeKnown() || host != m_hop.host || port != m_hop.port || secure != m_hop.secure)
            fail("an extra connection goes elsewhere than the first, or before the size is known",
                 host + ':' + QByteArray::number(port));
        s.request.clear();
        s.response = m_nextResponse < m_responses.size() ? m_responses[m_nextResponse++] : QByteArray();
        s.responsePos = 0;
        // Its stall limit was set when it was made: a connection that hangs just hangs.
        if (!s.response.startsWith(NoConnectionMark))
            return ScriptedSock::Start::Connects;
        return s.response.size() > 1 && (s.response[1] & 1) ? ScriptedSock::Start::Refused
                                                            : ScriptedSock::Start::Hangs;
    }

    // An extra connection asks for a closed range of the file under the first answer's validator, in the
    // first request's form.
    void extraRequestSent(ScriptedSock& s)
    {
        const Ask ask = readAsk(s.request);
        if (ask.to < 0)
            fail("an extra connection asks for other than a closed range", s.request);
        checkRangeAsked(ask, s.request);
        if (!m_firstValidator.isEmpty() && !m_unjudged && ask.ifRange != m_firstValidator)
            fail("an extra connection asks under another validator than the first answer's", s.request);
        const Request r = readRequest(s.request);
        if (!m_requestRest.isNull() && r.rest != m_requestRest)
            fail("an extra connection's request differs from the first but for its range lines", s.request);
        if (s.response.startsWith(TemplateMark)) {
            const Served served = serve(s.response, ask);
            noteVersion(served);
            s.response = served.bytes;
        } else {
            m_unjudged = true; // raw bytes may claim to be any part of any file
        }
    }

    // The request of the connection that ends: the first of a transfer gives the form, each later one keeps
    // it but for its request line and Host line, which name what the address or the redirect named.
    void checkRequest()
    {
        const QByteArray bytes = std::exchange(m_sock->request, QByteArray());
        if (bytes.isEmpty())
            return; // the connection never got through
        const Request r = readRequest(bytes);
        m_hop.hostLine = r.hostLine;
        if (m_requestRest.isNull())
            m_requestRest = r.rest;
        else if (r.rest != m_requestRest)
            fail("a later request differs from the first but for its target, Host and range lines", bytes);
        if (!m_retrying && m_expected &&
            (r.line != "GET " + m_expected->target + " HTTP/1.0" || r.hostLine != m_expected->hostLine))
            fail("the request does not ask for what the address or the redirect named", bytes);
    }

    // After each chunk of the first answers, once the connection's header has ended: a plainly usable
    // redirect has been followed (the socket's bytes would be the new connection's), unless it was the 11th
    // answer, which fails.
    void judgeHeader()
    {
        const QByteArray& answer = m_sock->handedOver;
        if (m_retrying || m_headerJudged || !answer.contains("\r\n\r\n"))
            return;
        m_headerJudged = true;
        if (!plainRedirect(answer, m_hop))
            return;
        if (m_connections < MaxConnections + m_wholeAskedAgain)
            fail("a redirect with a usable Location was not followed", answer.left(300));
        if (view().lastCaption() != QLatin1String("Error Too many redirects") || !m_sock->isClosed() ||
            download().promptOpen())
            fail("the 11th redirect did not end in \"Error Too many redirects\"",
                 view().lastCaption().toUtf8());
    }

    // The window's buttons call the download's commands. The prompts are modal to their window: while one
    // is open its buttons cannot be reached; a button that is not enabled cannot be clicked.
    void click(int button)
    {
        if (!view().isLoaded() || download().promptOpen())
            return;
        const Download::State before = download().state();
        const bool wasLive = download().isLive();
        const QByteArray chosen = download().chosenPath();
        const qsizetype opened = view().openedFiles.size(), shown = view().shownInFolder.size();
        switch (button) {
        case 0:
            download().stop();
            break;
        case 1:
            if (!view().gotoEnabled)
                return;
            download().showInFolder();
            break;
        default:
            if (!view().openEnabled)
                return;
            if (view().retryOffered)
                return retry();
            download().openFile();
            break;
        }
        // A reused window keeps the buttons of the download before: on a live download they do nothing.
        if (button != 0 && wasLive) {
            if (!view().isLoaded() || download().state() != before || view().openedFiles.size() != opened ||
                view().shownInFolder.size() != shown)
                fail("Goto or Open acted on a live download", stateName(before));
            return;
        }
        if (view().isLoaded() || !download().hasEnded() || download().promptOpen())
            fail("a button left its window loaded or its download live");
        const bool complete = before == Download::State::Complete;
        if (view().openedFiles.size() != opened + (button == 2 && complete) ||
            (view().openedFiles.size() > opened && view().openedFiles.last() != chosen))
            fail("Open opened something other than the complete file", chosen);
        if (view().shownInFolder.size() > shown) {
            const QByteArray& path = view().shownInFolder.last();
            if (button != 1 || chosen.isEmpty() ||
                !(complete ? path == chosen
                           : before == Download::State::Failed && path == Download::partPath(chosen)))
                fail("Goto showed something other than the complete file or a failure's .part", path);
        } else if (button == 1 && complete) {
            fail("Goto did not show the complete file");
        }
    }

    // A prompt goes with its window: once unloaded, nothing can answer it.
    void answer(int arg)
    {
        if (!view().isLoaded() || !download().promptOpen())
            return;
        FakeDialog& dialog = view().dialog;
        if (dialog.showing) {
            const int choice = arg % 6;
            if (choice == 1) {
                dialog.answer = FakeDialog::Answer::Cancel;
            } else if (choice == 3) {
                dialog.answer = FakeDialog::Answer::Blank;
            } else {
                dialog.answer = FakeDialog::Answer::Choose;
                dialog.chosenPath = pathFor(choice);
                m_promptReturned = dialog.chosenPath;
                m_fileBefore = readFile(m_promptReturned);
            }
            m_answeringBlank = choice == 2 || choice == 3;
            dialog.respond();
            m_answeringBlank = false;
        } else if (view().questions.size() > m_questionsAnswered) {
            ++m_questionsAnswered;
            view().answerQuestion((arg & 1) != 0);
        } else {
            view().closeMessage();
        }
    }

    // 0 a new file, 2 an empty name, 4 a folder that does not exist, 5 an existing file.
    static QByteArray pathFor(int choice)
    {
        switch (choice) {
        case 0:
            return QFile::encodeName(g_dir + QStringLiteral("/out.mp3"));
        case 2:
            return QByteArray();
        case 4:
            return QFile::encodeName(g_dir + QStringLiteral("/missing/x.mp3"));
        default:
            return QFile::encodeName(g_dir + QStringLiteral("/old.mp3"));
        }
    }

    // The prompt opens while the chunk that completed the header is handled: all that this connection handed
    // over so far is the header and the body's start that came with it, which is what the download reads.
    void promptOpens()
    {
        if (m_retrying)
            fail("the save prompt opened for a try after the first answer");
        if (plainRedirect(m_sock->handedOver, m_hop))
            fail("the save prompt opened for a redirect with a usable Location");
        const QByteArray chunk = m_sock->handedOver.toLower();
        const QByteArray status = chunk.left(chunk.indexOf('\n'));
        if (status.startsWith("http/") && !status.mid(status.indexOf(' ') + 1).trimmed().startsWith('2'))
            fail("the save prompt opened for an answer that is not a success", status);
        // The size as the download reads it: the Content-Length field, or for a 206 a Content-Range of the
        // whole file.
        const qsizetype headerSize = HttpAnswer::headerSize(m_sock->handedOver);
        if (headerSize <= 0)
            fail("the save prompt opened before the answer's header had ended");
        const HttpAnswer answer = HttpAnswer::parse(QByteArrayView(m_sock->handedOver).first(headerSize));
        const std::optional<HttpAnswer::Range> range = answer.contentRange();
        const bool sized = answer.status() == 206
                               ? range && range->first == 0 && range->last + 1 == range->total
                               : answer.contentLength().has_value();
        if (!sized)
            fail("the save prompt opened for an answer that does not say the file's size",
                 m_sock->handedOver.left(headerSize));
    }

    bool isOneVersion(const QByteArray& bytes) const
    {
        for (const QByteArray& version : m_versions)
            if (version.startsWith(bytes))
                return true;
        return false;
    }

    void check()
    {
        const Download& d = download();
        const Download::State state = d.state();
        const bool mainOpen = !m_sock->isClosed() || m_sock->withWriter();
        if (!m_multi && connectionLive(state) != mainOpen)
            fail("the socket is open other than while a connection is live", stateName(state));
        if (m_multi) {
            // The first connection may rest while the others fetch the file's last ranges.
            if (mainOpen && !connectionLive(state))
                fail("the first socket is open other than while a connection is live", stateName(state));
            if (d.hasEnded())
                for (const QPointer<ScriptedSock>& extra : std::as_const(m_extras))
                    if (extra && (!extra->isClosed() || extra->withWriter()))
                        fail("an extra connection is open after the download has ended", stateName(state));
            // Bytes past the end are counted only to say that the answer was longer than it announced.
            const bool tooLong =
                state == Download::State::Failed && d.failureNumber() == failures::MoreThanAnnounced;
            if (d.sizeKnown() && !m_unjudged && !tooLong && d.bytesReceived() > d.fileSize())
                fail("more bytes counted than the file has",
                     QByteArray::number(d.bytesReceived()) + " of " + QByteArray::number(d.fileSize()) +
                         " in " + stateName(state) + ": " + d.failureText().toUtf8());
        }
        // Once the download is no longer live and no prompt is open, its connection and its writer's
        // receiving have ended too.
        if (d.hasEnded() != (!d.isLive() && !d.promptOpen()))
            fail("hasEnded() disagrees with the state", stateName(state));
        const QByteArray chosen = d.chosenPath();
        if (!chosen.isEmpty() && chosen != m_promptReturned)
            fail("a path is chosen that this transfer's prompt did not return", chosen);
        if (view().captions.size() > m_captionsAtStart &&
            view().lastCaption() == QLatin1String("Error Too many redirects") && !m_retrying &&
            m_connections != MaxConnections + m_wholeAskedAgain)
            fail("\"Too many redirects\" before the 11th redirect");
        checkShown(state);
        if (chosen.isEmpty())
            return;

        // The file under its chosen name is what it was until the download is complete, then one version of
        // the server's file, whole; the .part holds the bytes received, the start of one version.
        const std::optional<QByteArray> file = readFile(chosen);
        if (m_multi)
            return checkRanges(state, chosen, file);
        std::optional<QByteArray> part = readFile(Download::partPath(chosen));
        // The writer works on a thread of its own: what was handed to it reaches the .part a moment later.
        // While it reads the connection it may hold more than it has told yet; once that ends, the .part is
        // cut to exactly what the download counted.
        const bool reading = m_sock->withWriter() && state == Download::State::Transferring;
        const auto settled = [&] {
            return reading ? part->size() >= d.bytesReceived() : part->size() == d.bytesReceived();
        };
        for (int waited = 0; part && waited < 2000 && !settled(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            part = readFile(Download::partPath(chosen));
        }
        const bool done = state == Download::State::Complete || state == Download::State::Finishing;
        if (!done && file != m_fileBefore)
            fail("the chosen file changed before the download was complete", stateName(state));
        if (state == Download::State::Complete) {
            if (!file || file->size() != d.fileSize() || d.bytesReceived() != d.fileSize())
                fail("a complete download's file is not of the announced size");
            if (!m_unjudged && !isOneVersion(*file))
                fail("a complete download's file is not one version of the server's file");
            if (part)
                fail("a complete download left its .part");
        }
        if (part && !done) {
            if (!settled())
                fail("the .part does not hold the bytes received",
                     QByteArray::number(part->size()) + " vs " + QByteArray::number(d.bytesReceived()));
            if (!m_unjudged && !isOneVersion(*part))
                fail("the .part is not the start of one version of the server's file");
        }
    }

    // With several connections the .part holds ranges, each written at its place: every range the writer
    // holds, and every range it recorded, is that range of one version, the one its recorded validator names
    // when the scripted server named it so. A complete file is exactly one version.
    void checkRanges(Download::State state, const QByteArray& chosen, const std::optional<QByteArray>& file)
    {
        const Download& d = download();
        const bool done = state == Download::State::Complete || state == Download::State::Finishing;
        if (!done && file != m_fileBefore)
            fail("the chosen file changed before the download was complete", stateName(state));
        if (state == Download::State::Complete) {
            if (!file || file->size() != d.fileSize() || d.bytesReceived() != d.fileSize())
                fail("a complete download's file is not of the announced size");
            if (!m_unjudged && !m_versions.contains(*file))
                fail("a complete download's file is not exactly one version of the server's file");
            if (QFileInfo::exists(QFile::decodeName(Download::partPath(chosen))))
                fail("a complete download left its .part");
            return;
        }
        if (done || m_unjudged)
            return;
        // The writer's thread may be between a write and its count: a mismatch is looked at again a little
        // later before it counts.
        QByteArray why;
        for (int tries = 0; tries < 200; ++tries) {
            why = rangesMismatch(chosen);
            if (why.isEmpty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fail("the .part's ranges are not one version of the server's file", why);
    }

    // Why the .part's held or recorded ranges are not one version; empty when they are.
    QByteArray rangesMismatch(const QByteArray& chosen)
    {
        const QByteArray partPath = Download::partPath(chosen);
        const FileWriter::ResumeInfo info = FileWriter::readResumeInfo(partPath);
        const ByteRanges held = download().writer().heldRanges();
        const std::optional<QByteArray> part = readFile(partPath);
        if (!part)
            return {};
        const auto holds = [&](const QByteArray& version, const ByteRanges& ranges) {
            for (const ByteRanges::Range& r : ranges.ranges())
                if (r.end > part->size() || r.end > version.size() ||
                    QByteArrayView(*part).sliced(r.first, r.end - r.first) !=
                        QByteArrayView(version).sliced(r.first, r.end - r.first))
                    return false;
            return true;
        };
        const auto named = m_named.constFind(info.validator);
        if (info.ranges && named != m_named.cend() && !holds(*named, *info.ranges))
            return "recorded " + info.ranges->toText() + " under " + info.validator +
                   " are not that version's";
        // The writer holds what it has written since the .part was made or continued.
        ByteRanges all = held;
        if (info.ranges)
            for (const ByteRanges::Range& r : info.ranges->ranges())
                all.add(r);
        for (const QByteArray& version : m_versions)
            if (holds(version, all))
                return {};
        return "held " + held.toText() + ", recorded " + (info.ranges ? info.ranges->toText() : "nothing") +
               " of " + QByteArray::number(part->size()) + " bytes: no one version";
    }

    // Once failed, the window's caption, buttons and meter stay as the failure left them.
    void checkShown(Download::State state)
    {
        if (state != Download::State::Failed || m_failedAt < 0)
            return;
        const FakeView& v = view();
        const Shown now{v.captions.size(), v.lastCaption(), v.sizeCaption, v.downCaption,
                        v.barValue,        v.gotoEnabled,   v.openEnabled, v.meterEnabled};
        if (!m_failedShows) {
            if (v.isLoaded() &&
                (now.captions != m_failedAt + 1 || !now.caption.startsWith(QLatin1String("Error "))))
                fail("a failure did not show one error caption", now.caption.toUtf8());
            // An address that cannot be read fails in start(), which leaves the buttons as they were.
            if (!m_failedInStart && ((now.openOn && !v.retryOffered) || now.meterOn))
                fail("a failure left Open or the meter on");
            if (v.retryOffered != failures::mendedByRetry(download().failureNumber()))
                fail("Retry is offered other than after a failure another try may mend",
                     QByteArray::number(download().failureNumber()));
            m_failedShows = now;
        } else if (now != *m_failedShows) {
            fail("a failed download's window changed",
                 QString::asprintf("captions %lld caption %s size %s down %s bar %g goto %d open %d meter %d",
                                   static_cast<long long>(now.captions), qPrintable(now.caption),
                                   qPrintable(now.size), qPrintable(now.down), double(now.bar), now.gotoOn,
                                   now.openOn, now.meterOn)
                     .toUtf8());
        }
    }

    const uint8_t* m_script;
    size_t m_scriptLen;
    size_t m_pos = 0;
    // One response a connection, in the order the connections are made.
    QList<QByteArray> m_responses;
    qsizetype m_nextResponse = 0;
    QByteArray m_response;
    qsizetype m_responsePos = 0;
    // Every body the server has given, whole: a file and a .part must each be (the start of) one of them.
    // Raw bytes that may pass for a part of them leave that unjudged.
    QList<QByteArray> m_versions;
    bool m_unjudged = false;
    // The versions that the scripted server named by a strong validator, and the one the transfer's first
    // answer named.
    QHash<QByteArray, QByteArray> m_named;
    QByteArray m_firstValidator;
    // The scripted server has offered ranges in this input: the download may have used several connections
    // and the checks of one connection's .part give way to those of its ranges.
    bool m_multi = false;
    // The extra connections' sockets in the order they were made, the one the peer's deeds go to (0: the
    // first connection's), and whether what happens comes from an extra connection.
    QList<QPointer<ScriptedSock>> m_extras;
    qsizetype m_target = 0;
    bool m_inExtraEvent = false;
    // Socket events, state changes and chunks handled: the event loop has come to rest when none come.
    quint64 m_activity = 0;
    // The bytes received when the current connection went to the writer, and how many connections did.
    qint64 m_writerBase = 0;
    int m_handOvers = 0;

    std::unique_ptr<FakeView> m_view;
    ScriptedSock* m_sock = nullptr; // owned by the window's download
    qsizetype m_questionsAnswered = 0;
    qint32 m_meterTicks = 0;
    QByteArray m_promptReturned;
    std::optional<QByteArray> m_fileBefore;
    // Where the failure's caption came in the window's list, and what the window showed after it.
    qsizetype m_failedAt = -1;
    std::optional<Shown> m_failedShows;
    bool m_starting = false;
    // The address of the last getFile, from Urls.
    size_t m_url = 0;
    bool m_answeringBlank = false;
    bool m_failedInStart = false;
    bool m_completed = false;

    // The transfer's connections up to the first answer, where the current one goes and where the next
    // should go (when that is known), the form of its first request, and its first caption's place. Once
    // the first answer has said the size, every connection is a try again and is judged by its request.
    int m_connections = 0;
    // A part came to the plain request before the first answer, and the whole was asked for once more.
    int m_wholeAskedAgain = 0;
    bool m_retrying = false;
    Hop m_hop;
    std::optional<Hop> m_expected;
    QByteArray m_requestRest;
    bool m_headerJudged = false;
    qsizetype m_captionsAtStart = 0;
};

void resetFolder()
{
    QDir dir(g_dir);
    for (const char* name : {"out.mp3", "out.mp3.part", "old.mp3.part"})
        dir.remove(QString::fromLatin1(name));
    QFile old(g_dir + QStringLiteral("/old.mp3"));
    if (old.open(QIODevice::WriteOnly | QIODevice::Truncate))
        old.write(QByteArray(300, 'J')); // an earlier file, longer than most bodies
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QByteArray base = QDir::tempPath().toLocal8Bit() + "/tarnwick-fuzz-XXXXXX";
    if (!mkdtemp(base.data()))
        std::abort();
    g_dir = QString::fromLocal8Bit(base);
    QDir().mkpath(g_dir + QStringLiteral("/config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(g_dir + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(g_dir + QStringLiteral("/cache")));
    // The plain event dispatcher turns the same way every time and costs less.
    qputenv("QT_NO_GLIB", "1");
    static int argc = 1;
    static char name[] = "reception_fuzzer";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t scriptLen = std::min<size_t>(size - 2, data[0] | (size_t(data[1]) << 8));
    QList<QByteArray> responses;
    for (size_t at = 2 + scriptLen; at + 2 <= size;) {
        const size_t length = std::min<size_t>(size - at - 2, data[at] | (size_t(data[at + 1]) << 8));
        responses.append(
            QByteArray(reinterpret_cast<const char*>(data + at + 2), static_cast<qsizetype>(length)));
        at += 2 + length;
    }
    resetFolder();
    {
        Harness harness(data + 2, scriptLen, std::move(responses));
        harness.run();
    }
    // A writer whose download has gone still finishes what was queued before its end (a file with all its
    // bytes, the chunks before an abandon): the next input's files are the same names, so it waits for them.
    if (!FileWriter::waitForAll(10000))
        fail("a writer's thread did not end");
    return 0;
}
