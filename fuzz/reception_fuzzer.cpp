// Drives the real download (transfer/download.cpp) through the fake window of the tests (FakeView) on a
// scripted socket, one download or more per input: each response arrives in arbitrary chunks, and the peer's
// close, socket errors, button clicks, meter ticks and the answers to the save dialog, the HTML question and
// the message come in any order around them, also while a prompt is open. No event loop runs: each event
// is handed to the download at once, so that runs are deterministic and fast.
//
// Input: two bytes (little-endian) give the length L of the script; L script bytes follow, then the peer's
// responses, one per connection in the order the connections are made (a new download's or a redirect's):
// each is two bytes (little-endian) of length and that many bytes, the last one cut short where the input
// ends. Each script byte is an operation in its top three bits and an argument in the low five.
//
// After every step: bytesReceived never falls within a transfer and never exceeds what the connection handed
// over; after a chunk handled in Writing, pendingData is empty; no file is open and nothing is held once the
// window is unloaded; destFile counts as chosen only when it is what the save prompt of this transfer
// returned. The save prompt never opens for a redirect, for an answer whose status line is not a success or
// whose header has no size line. A download connects anew only after a redirect's header, at most 11 times in
// all, each time with the same request but for its target and Host line; a redirect with a plainly usable
// Location is always followed, except the 11th, which ends in "Error Too many redirects". An address that
// cannot be fetched makes no connection and says why in the caption. At the end of every transfer that opened
// its file: the file holds exactly the body bytes that the last connection handed over after its header, in
// order, and bytesReceived counts them. At the end of the input: held data left no file in the cache folder.

#include "download.h"
#include "failure.h"
#include "fakeview.h"
#include "meter.h"
#include "socketlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace {

// What the peer, the user and the server do; the argument of each is described beside it.
enum Op : uint8_t {
    PeerSends = 0,     // chunk size, from SizeTable; handed over as a chunk of its own
    PeerCloses = 1,    // none
    SocketError = 2,   // none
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

// The first connection and ten redirects.
constexpr int MaxConnections = 11;

QString g_dir; // a temporary folder of this process
constexpr qsizetype HeldInMemory = 40;
// As QAbstractSocket::NetworkError reaches the download through the real socket.
constexpr auto ResetNumber = static_cast<qint16>(failures::SocketErrorBase + 7);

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

// A request taken apart: its first line, its Host line's value, and every other byte in order.
struct Request
{
    QByteArray line;
    QByteArray hostLine;
    QByteArray rest;
};

Request readRequest(const QByteArray& bytes)
{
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
// lets the event loop "turn". Each connection has a peer of its own.
class ScriptedSock final : public SocketLayer
{
public:
    void Connect(const QByteArray& host, quint16 port, bool secure, const ProxyRoute& = {}) override
    {
        if (m_state != State::Closed)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        if (onConnect)
            onConnect(host, port, secure);
        m_state = State::Connecting;
        m_peerGone = false;
        m_inbox.clear();
        m_queue.assign(1, Kind::Connect);
        request.clear();
        handedOver.clear();
    }
    void SendData(const QByteArray& data) override
    {
        if (m_state != State::Connected)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        request += data;
    }
    QByteArray GetData() override
    {
        QByteArray bytes = std::exchange(m_inbox, QByteArray());
        handedOver += bytes;
        return bytes;
    }
    void Close() override
    {
        m_state = State::Closed;
        m_inbox.clear();
        m_queue.clear();
    }
    bool isClosed() const override { return m_state == State::Closed; }

    // What the peer does; nothing reaches a socket that is not connected or whose peer has gone.
    void peerSends(const QByteArray& bytes)
    {
        if (m_state != State::Connected || m_peerGone || bytes.isEmpty())
            return;
        m_inbox += bytes;
        if (m_queue.empty() || m_queue.back() != Kind::Data)
            m_queue.push_back(Kind::Data);
    }
    void peerCloses() { end(Kind::Close); }
    void fails() { end(Kind::Error); }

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
            emit Connected();
            break;
        case Kind::Data:
            if (!m_inbox.isEmpty())
                emit DataArrival(static_cast<qint32>(m_inbox.size()));
            break;
        case Kind::Close:
            emit Closed();
            break;
        case Kind::Error:
            emit Error(ResetNumber, QStringLiteral("Connection reset by peer"));
            break;
        }
        return true;
    }

    // Runs as a connection starts, while request and handedOver still hold the last connection's.
    std::function<void(const QByteArray& host, quint16 port, bool secure)> onConnect;
    // What was sent and what was handed over on the current connection.
    QByteArray request;
    QByteArray handedOver;

private:
    enum class State { Closed, Connecting, Connected };
    enum class Kind { Connect, Data, Close, Error };

    void end(Kind kind)
    {
        if (m_state != State::Connected || m_peerGone)
            return;
        m_peerGone = true;
        m_queue.push_back(kind);
    }

    State m_state = State::Closed;
    bool m_peerGone = false;
    QByteArray m_inbox;
    std::deque<Kind> m_queue;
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
            checkCounts();
            if (op != PeerSendsMore)
                deliver();
            trace(OpNames[op], byte & 31);
        }
        deliver();
        checkTransferEnd();
        // A file left there stays to the end: one look suffices, and looking after every step is slow.
        if (!QDir(g_dir + QStringLiteral("/cache"))
                 .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            fail("held data left a file in the cache folder");
    }

private:
    static constexpr const char* OpNames[8] = {"sends", "closes", "error",      "click",
                                               "tick",  "answer", "sends more", "getFile"};

    // With TARNWICK_FUZZ_TRACE set, each step and the window's state after it go to stderr: what a seed or
    // a crash's input does, step by step.
    void trace(const char* what, int arg)
    {
        static const bool on = qEnvironmentVariableIsSet("TARNWICK_FUZZ_TRACE");
        if (!on)
            return;
        const char* prompt = !view().isLoaded() || !download().promptOpen()  ? "none"
                             : view().dialog.open                            ? "save"
                             : view().questions.size() > m_questionsAnswered ? "question"
                                                                             : "message";
        std::fprintf(stderr,
                     "%-10s %2d | loaded %d prompt %-8s state %d connection %d received %lld handed %lld "
                     "held %lld file %d goto %d open %d meter %d events %s caption \"%s\"\n",
                     what, arg, view().isLoaded(), prompt, static_cast<int>(rec().recvState), m_connections,
                     static_cast<long long>(rec().bytesReceived),
                     static_cast<long long>(m_sock->handedOver.size()),
                     static_cast<long long>(rec().pendingData.size()), download().outputFileOpen(),
                     view().gotoEnabled, view().openEnabled, view().meterEnabled, view().events.constData(),
                     qPrintable(view().lastCaption()));
    }

    FakeView& view() { return *m_view; }
    Download& download() { return m_view->download; }
    TransferRecord& rec() { return m_view->rec(); }

    void step(int op, int arg)
    {
        switch (op) {
        case PeerSends:
        case PeerSendsMore:
            m_sock->peerSends(takeResponse(SizeTable[arg]));
            break;
        case PeerCloses:
            m_sock->peerCloses();
            break;
        case SocketError:
            m_sock->fails();
            break;
        case Click:
            click(arg % 3);
            break;
        case MeterTick:
            if (view().isLoaded() && view().meterEnabled)
                meterTick(rec().meterTicks, rec().fileSize, rec().bytesReceived);
            break;
        case Answer:
            answer(arg);
            break;
        case NewDownload:
            getFile(arg % std::size(Urls));
            break;
        }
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
        const qsizetype left = m_response.size() - m_responsePos;
        const qsizetype n = size < 0 ? left : std::min<qsizetype>(left, size);
        const QByteArray bytes = m_response.mid(m_responsePos, n);
        m_responsePos += n;
        return bytes;
    }

    // The event loop turns until the socket has nothing more to hand over.
    void deliver()
    {
        while (m_sock->deliverOne())
            checkCounts();
    }

    void openWindow()
    {
        auto sock = std::make_unique<ScriptedSock>();
        ScriptedSock* const s = sock.get();
        m_view.reset(); // the old window leaves the script; what it held goes with it
        m_view = std::make_unique<FakeView>(std::move(sock));
        m_sock = s;
        m_sock->onConnect = [this](const QByteArray& host, quint16 port, bool secure) {
            connecting(host, port, secure);
        };
        m_questionsAnswered = 0;
        view().autoAnswer = false;
        view().dialog.autoAnswer = false;
        view().dialog.onOpen = [this] { promptOpens(); };
        // Held data go to the disk after a few bytes here, so that most holdings take that road.
        rec().pendingData.setMemoryLimit(HeldInMemory);
        QObject::connect(&download(), &Download::chunkHandled, &download(), [this] {
            if (rec().recvState == RecvState::Writing && !rec().pendingData.isEmpty())
                fail("pendingData left after a chunk handled in Writing");
            judgeHeader();
        });
    }

    // As the server's getFile: the window is reused only while loaded, with its transfer ended and no
    // prompt open.
    void getFile(size_t which)
    {
        const Url& url = Urls[which];
        if (m_view)
            checkTransferEnd();
        if (!m_view || !view().isLoaded() || !download().ended())
            openWindow();
        rec().fileURL = url.url;
        rec().destFile = "song.mp3";
        m_promptReturned.clear();
        m_sock->handedOver.clear();
        m_sock->request.clear();
        m_lastCount = 0;
        m_connections = 0;
        m_requestRest.clear();
        m_captionsAtStart = view().captions.size();
        m_expected = url.refusal ? std::nullopt : std::optional<Hop>(url.first);
        download().StartConnect();
        if (url.refusal && (m_connections != 0 || !m_sock->isClosed() || !view().isLoaded() ||
                            view().captions.size() == m_captionsAtStart ||
                            view().lastCaption() != QLatin1String(url.refusal)))
            fail("an address that cannot be fetched did not leave its window with the reason and no "
                 "connection",
                 view().lastCaption().toUtf8());
    }

    // As the download starts a connection, before the socket forgets the last one: within a transfer, only
    // the header of a redirect leads to a connection anew, and it goes where a plain Location says.
    void connecting(const QByteArray& host, quint16 port, bool secure)
    {
        if (m_connections > 0) {
            const QByteArray& answer = m_sock->handedOver;
            if (!answer.contains("\r\n\r\n") || !isRedirectStatus(answer))
                fail("connected anew after an answer that is not a redirect's header", answer.left(300));
            if (rec().recvState != RecvState::AwaitingHeader || rec().bytesReceived != 0 ||
                download().promptOpen())
                fail("connected anew after the answer was taken for the file");
            checkRequest();
            m_expected = plainRedirect(answer, m_hop);
        }
        if (++m_connections > MaxConnections)
            fail("more than 11 connections in one download");
        if (m_expected &&
            (host != m_expected->host || port != m_expected->port || secure != m_expected->secure))
            fail("connected elsewhere than the address or the redirect named",
                 host + ':' + QByteArray::number(port) + (secure ? " over TLS" : ""));
        m_hop = Hop{host, port, secure, {}, {}};
        m_headerJudged = false;
        m_response = m_nextResponse < m_responses.size() ? m_responses[m_nextResponse++] : QByteArray();
        m_responsePos = 0;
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
            fail("a redirect's request differs from the first but for its target and Host line", bytes);
        if (m_expected &&
            (r.line != "GET " + m_expected->target + " HTTP/1.0" || r.hostLine != m_expected->hostLine))
            fail("the request does not ask for what the address or the redirect named", bytes);
    }

    // After each chunk, once the connection's header has ended: a plainly usable redirect has been followed
    // (the socket's bytes would be the new connection's), unless it was the 11th answer, which fails.
    void judgeHeader()
    {
        const QByteArray& answer = m_sock->handedOver;
        if (m_headerJudged || !answer.contains("\r\n\r\n"))
            return;
        m_headerJudged = true;
        if (!plainRedirect(answer, m_hop))
            return;
        if (m_connections < MaxConnections)
            fail("a redirect with a usable Location was not followed", answer.left(300));
        if (view().lastCaption() != QLatin1String("Error Too many redirects") || !m_sock->isClosed() ||
            download().promptOpen())
            fail("the 11th redirect did not end in \"Error Too many redirects\"",
                 view().lastCaption().toUtf8());
    }

    // The window's commands as downloadForm has them. The prompts are modal to their window: while one is
    // open its buttons cannot be reached.
    void click(int button)
    {
        if (!view().isLoaded() || download().promptOpen())
            return;
        switch (button) {
        case 0: // "Close"
            failures::skipOnFailure([this] { download().closeSock(); });
            failures::skipOnFailure([this] { download().closeOutputFile(); });
            view().unload();
            break;
        case 1: // "Goto"
            if (!view().gotoEnabled)
                return;
            if (download().destFileChosen())
                m_shellOpened.append(Download::FolderOfPath(rec().destFile));
            view().unload();
            break;
        default: // "Open"
            if (!view().openEnabled)
                return;
            if (download().destFileChosen())
                m_shellOpened.append(rec().destFile);
            view().unload();
            break;
        }
    }

    // A prompt goes with its window: once unloaded, nothing can answer it.
    void answer(int arg)
    {
        if (!view().isLoaded() || !download().promptOpen())
            return;
        FakeDialog& dialog = view().dialog;
        if (dialog.open) {
            const int choice = arg % 6;
            if (choice == 1) {
                dialog.answer = FakeDialog::Answer::Cancel;
            } else if (choice == 3) {
                dialog.answer = FakeDialog::Answer::Blank;
            } else {
                dialog.answer = FakeDialog::Answer::Choose;
                dialog.chosenPath = pathFor(choice);
                m_promptReturned = dialog.chosenPath;
            }
            dialog.respond();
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
        if (plainRedirect(m_sock->handedOver, m_hop))
            fail("the save prompt opened for a redirect with a usable Location");
        const QByteArray chunk = m_sock->handedOver.toLower();
        const QByteArray status = chunk.left(chunk.indexOf('\n'));
        if (status.startsWith("http/") && !status.mid(status.indexOf(' ') + 1).trimmed().startsWith('2'))
            fail("the save prompt opened for an answer that is not a success", status);
        if (!chunk.contains("content-length:"))
            fail("the save prompt opened for an answer without a size line");
    }

    void checkCounts()
    {
        const qint64 count = rec().bytesReceived;
        if (count < m_lastCount)
            fail("bytesReceived fell within a transfer");
        if (count > m_sock->handedOver.size())
            fail("bytesReceived counts more than the connection handed over");
        if (!view().isLoaded() && download().outputFileOpen())
            fail("the output file is open while the window is unloaded");
        if (!view().isLoaded() && !rec().pendingData.isEmpty())
            fail("held data kept after the window was unloaded");
        if (download().destFileChosen() && rec().destFile != m_promptReturned)
            fail("destFile counts as chosen, but this transfer's prompt did not return it", rec().destFile);
        if (view().captions.size() > m_captionsAtStart &&
            view().lastCaption() == QLatin1String("Error Too many redirects") &&
            m_connections != MaxConnections)
            fail("\"Too many redirects\" after fewer than 11 connections");
        m_lastCount = count;
    }

    // The transfer's last connection ends its request's check; if it opened its file, the file is that
    // connection's body, byte for byte, and all of it was counted: no byte of a redirect's answer is in it.
    void checkTransferEnd()
    {
        checkRequest();
        if (rec().recvState != RecvState::Writing)
            return;
        const QByteArray& stream = m_sock->handedOver;
        const qsizetype end = stream.indexOf("\r\n\r\n");
        if (end < 0)
            fail("Writing without the end of a header");
        const QByteArray body = stream.mid(end + 4);
        QFile file(QFile::decodeName(rec().destFile));
        if (!file.open(QIODevice::ReadOnly))
            fail("Writing, but the output file cannot be read", rec().destFile);
        const QByteArray written = file.readAll();
        if (written != body)
            fail("the file is not the body that was handed over",
                 "file " + QByteArray::number(written.size()) + " bytes, body " +
                     QByteArray::number(body.size()) + " bytes");
        if (rec().bytesReceived != body.size())
            fail("bytesReceived is not the body's length",
                 QByteArray::number(rec().bytesReceived) + " vs " + QByteArray::number(body.size()));
    }

    const uint8_t* m_script;
    size_t m_scriptLen;
    size_t m_pos = 0;
    // One response a connection, in the order the connections are made.
    QList<QByteArray> m_responses;
    qsizetype m_nextResponse = 0;
    QByteArray m_response;
    qsizetype m_responsePos = 0;

    std::unique_ptr<FakeView> m_view;
    ScriptedSock* m_sock = nullptr; // owned by the window's download
    qsizetype m_questionsAnswered = 0;
    qint64 m_lastCount = 0;
    QByteArray m_promptReturned;
    QList<QByteArray> m_shellOpened;

    // The transfer's connections so far, where the current one goes and where the next should go (when that
    // is known), the form of its first request, and its first caption's place.
    int m_connections = 0;
    Hop m_hop;
    std::optional<Hop> m_expected;
    QByteArray m_requestRest;
    bool m_headerJudged = false;
    qsizetype m_captionsAtStart = 0;
};

void resetFolder()
{
    QDir dir(g_dir);
    dir.remove(QStringLiteral("out.mp3"));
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
    Harness harness(data + 2, scriptLen, std::move(responses));
    harness.run();
    return 0;
}
