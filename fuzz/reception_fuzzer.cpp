// Drives the real download (transfer/download.cpp) through the fake window of the tests (FakeView) on a
// scripted socket, one download or more per input: the response arrives in arbitrary chunks, and the peer's
// close, socket errors, button clicks, meter ticks and the answers to the save dialog, the HTML question and
// the message come in any order around them, also while a prompt is open. No event loop runs: each event
// is handed to the download at once, so that runs are deterministic and fast.
//
// Input: two bytes (little-endian) give the length L of the script; L script bytes follow, then the bytes
// the peer sends. Each script byte is an operation in its top three bits and an argument in the low five.
//
// After every step: bytesReceived never falls within a transfer and never exceeds what was handed over;
// after a chunk handled in Writing, pendingData is empty; no file is open and nothing is held once the window
// is unloaded; destFile counts as chosen only when it is what the save prompt of this transfer returned. The
// save prompt never opens for an answer whose status line is not a success or whose header has no size line.
// At the end of every transfer that opened its file: the file holds exactly the body bytes handed over after
// the header, in order, and bytesReceived counts them. At the end of the input: held data left no file in the
// cache folder.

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
#include <memory>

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
    NewDownload = 7,   // % 3: URL; placed as the server places a getFile
};

constexpr int SizeTable[32] = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,   13,   14,    15, 16, 20,
    31, 32, 33, 48, 63, 64, 100, 127, 128, 255, 512, 1024, 4096, 16384, -1}; // -1: everything that is left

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

// The socket, played by the script: events queue as the real socket queues them (data joins data that is
// not handed over yet; everything received comes before the close) and are handed over when the harness
// lets the event loop "turn".
class ScriptedSock final : public SocketLayer
{
public:
    void Connect(const QByteArray&, quint16, bool) override
    {
        if (m_state != State::Closed)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        m_state = State::Connecting;
        m_peerGone = false;
        m_inbox.clear();
        m_queue.assign(1, Kind::Connect);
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

    QByteArray request;
    // What this socket handed over in the current transfer.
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
    Harness(const uint8_t* script, size_t scriptLen, const uint8_t* response, size_t responseLen)
        : m_script(script), m_scriptLen(scriptLen), m_response(response), m_responseLen(responseLen)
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
                     "%-10s %2d | loaded %d prompt %-8s state %d received %d handed %lld held %lld file %d "
                     "goto %d open %d meter %d events %s caption \"%s\"\n",
                     what, arg, view().isLoaded(), prompt, static_cast<int>(rec().recvState),
                     rec().bytesReceived, static_cast<long long>(m_sock->handedOver.size()),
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
            getFile(arg % 3);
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

    QByteArray takeResponse(int size)
    {
        const size_t left = m_responseLen - m_responsePos;
        const size_t n = size < 0 ? left : std::min(left, static_cast<size_t>(size));
        QByteArray bytes(reinterpret_cast<const char*>(m_response + m_responsePos),
                         static_cast<qsizetype>(n));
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
        m_questionsAnswered = 0;
        view().autoAnswer = false;
        view().dialog.autoAnswer = false;
        view().dialog.onOpen = [this] { promptOpens(); };
        // Held data go to the disk after a few bytes here, so that most holdings take that road.
        rec().pendingData.setMemoryLimit(HeldInMemory);
        QObject::connect(&download(), &Download::chunkHandled, &download(), [this] {
            if (rec().recvState == RecvState::Writing && !rec().pendingData.isEmpty())
                fail("pendingData left after a chunk handled in Writing");
        });
    }

    // As the server's getFile: the window is reused only while loaded, with its transfer ended and no
    // prompt open.
    void getFile(int which)
    {
        static const char* const urls[] = {"http://127.0.0.80/music/song.mp3",
                                           "http://127.0.0.80:8080/a/b.mp3", "http://no-slash-here"};
        if (m_view)
            checkTransferEnd();
        if (!m_view || !view().isLoaded() || !download().ended())
            openWindow();
        rec().fileURL = urls[which];
        rec().destFile = "song.mp3";
        m_promptReturned.clear();
        m_sock->handedOver.clear();
        m_lastCount = 0;
        download().StartConnect();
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

    // The prompt opens while the chunk that completed the header is handled: all that was handed over so
    // far is the header and the body's start that came with it, which is what the download reads.
    void promptOpens()
    {
        const QByteArray chunk = m_sock->handedOver.toLower();
        const QByteArray status = chunk.left(chunk.indexOf('\n'));
        if (status.startsWith("http/") && !status.mid(status.indexOf(' ') + 1).trimmed().startsWith('2'))
            fail("the save prompt opened for an answer that is not a success", status);
        if (!chunk.contains("content-length:"))
            fail("the save prompt opened for an answer without a size line");
    }

    void checkCounts()
    {
        const qint32 count = rec().bytesReceived;
        if (count < m_lastCount)
            fail("bytesReceived fell within a transfer");
        if (count > m_sock->handedOver.size())
            fail("bytesReceived counts more than was handed over");
        if (!view().isLoaded() && download().outputFileOpen())
            fail("the output file is open while the window is unloaded");
        if (!view().isLoaded() && !rec().pendingData.isEmpty())
            fail("held data kept after the window was unloaded");
        if (download().destFileChosen() && rec().destFile != m_promptReturned)
            fail("destFile counts as chosen, but this transfer's prompt did not return it", rec().destFile);
        m_lastCount = count;
    }

    // A transfer that opened its file: the file is the body, byte for byte, and all of it was counted.
    void checkTransferEnd()
    {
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
    const uint8_t* m_response;
    size_t m_responseLen;
    size_t m_responsePos = 0;

    std::unique_ptr<FakeView> m_view;
    ScriptedSock* m_sock = nullptr; // owned by the window's download
    qsizetype m_questionsAnswered = 0;
    qint32 m_lastCount = 0;
    QByteArray m_promptReturned;
    QList<QByteArray> m_shellOpened;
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
    resetFolder();
    Harness harness(data + 2, scriptLen, data + 2 + scriptLen, size - 2 - scriptLen);
    harness.run();
    return 0;
}
