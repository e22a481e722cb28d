// Drives the real transfer engine through one download per input: the response arrives in arbitrary chunks,
// and the peer's close, socket errors, button clicks, meter ticks and the save dialog's answer come in
// between, also inside the engine's nested loops (the save dialog, the message boxes, letting events run).
//
// Input: two bytes (little-endian) give the length L of the script; L script bytes follow, then the bytes
// the peer sends. Each script byte is an operation in its top three bits and an argument in the low five.
//
// After every step: bytesReceived never falls within a transfer and never exceeds what was handed over;
// after a chunk handled in Writing, pendingData is empty; no file is open and nothing is held once the window
// is unloaded, and held data never leave a file in the cache folder; destFile counts as chosen only when it
// is what the save prompt of this transfer returned. The save prompt never opens for an answer whose status
// line is not a success or whose header has no size line. At the end of every transfer that opened its file:
// the file holds exactly the body bytes handed over after the header, in order, and bytesReceived counts
// them.

#include "commondialog.h"
#include "failure.h"
#include "meter.h"
#include "socketlayer.h"
#include "transferengine.h"
#include "windowport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace {

enum Op : uint8_t {
    PeerSends = 0, // argument: chunk size, from SizeTable
    PeerCloses = 1,
    SocketError = 2,
    Click = 3,     // argument % 3: "Close", "Goto", "Open"; ignored while a modal prompt is open
    MeterTick = 4, // when the meter runs
    Answer = 5,    // ends the open prompt; save dialog: argument % 6 picks the answer; question: argument & 1
    EndTurn = 6,   // ends a letting of events
    NewDownload = 7, // a new getFile on the same window object, outside any handler; argument % 3: URL
};

constexpr int SizeTable[32] = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,   13,   14,    15, 16, 20,
    31, 32, 33, 48, 63, 64, 100, 127, 128, 255, 512, 1024, 4096, 16384, -1}; // -1: everything that is left

QString g_dir; // a temporary folder of this process
constexpr qsizetype HeldInMemory = 40;

[[noreturn]] void fail(const char* what, const QByteArray& detail = {})
{
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", detail.constData());
    std::abort();
}

class Harness;

class FakeSock final : public SocketLayer
{
public:
    enum class Kind { Connect, Data, Close, Error };

    explicit FakeSock(Harness& h) : m_h(h) {}

    void Connect(const QByteArray& remoteHost, qint16 remotePort) override;
    void SendData(const QByteArray& data) override
    {
        if (!m_open)
            throw Failure(failures::SocketInvalidOperation,
                          QStringLiteral("Invalid operation at current state"));
        request += data;
    }
    QByteArray GetData() override;
    void Close() override
    {
        m_open = false;
        m_inbox.clear();
        m_queue.clear();
    }
    void holdArrivals() override { ++holds; }
    void releaseArrivals() override
    {
        if (holds > 0)
            --holds;
    }

    // What the peer does; nothing reaches a socket that is closed or whose peer has gone.
    void peerSends(const QByteArray& bytes)
    {
        if (!m_open || m_peerGone || bytes.isEmpty())
            return;
        m_inbox += bytes;
        if (m_queue.empty() || m_queue.back() != Kind::Data)
            m_queue.push_back(Kind::Data);
    }
    void peerCloses()
    {
        if (!m_open || m_peerGone)
            return;
        m_peerGone = true;
        m_queue.push_back(Kind::Close);
    }
    void fails()
    {
        if (!m_open || m_peerGone)
            return;
        m_peerGone = true;
        m_queue.push_back(Kind::Error);
    }
    // Like the real socket: one event after the other; a held arrival holds everything behind it.
    bool takeEvent(Kind& kind)
    {
        if (m_queue.empty() || (m_queue.front() == Kind::Data && holds > 0))
            return false;
        kind = m_queue.front();
        m_queue.pop_front();
        return true;
    }
    bool hasData() const { return !m_inbox.isEmpty(); }
    void detach() { Close(); }

    QByteArray request;
    int holds = 0;

private:
    Harness& m_h;
    QByteArray m_inbox;
    std::deque<Kind> m_queue;
    bool m_open = false;
    bool m_peerGone = false;
};

class FakeDialog final : public CommonDialog
{
public:
    explicit FakeDialog(Harness& h) : m_h(h) {}
    void setFilter(const QString&) override {}
    void setCancelError(bool on) override { m_cancelError = on; }
    void setFlags(qint32) override {}
    void setFileName(const QByteArray& path) override { m_fileName = path; }
    QByteArray fileName() const override { return m_fileName; }
    void ShowSave() override;
    QString fileTitle() const override { return m_title; }

private:
    Harness& m_h;
    bool m_cancelError = false;
    QByteArray m_fileName;
    QString m_title;
};

// The window: its controls reduced to the values the engine sets, its handlers as the real window has them.
class Harness final : public WindowPort
{
public:
    Harness(const uint8_t* script, size_t scriptLen, const uint8_t* response, size_t responseLen)
        : m_script(script), m_scriptLen(scriptLen), m_response(response), m_responseLen(responseLen)
    {
        // Held data go to the disk after a few bytes here, so that most holdings take that road.
        m_engine.rec.pendingData.setMemoryLimit(HeldInMemory);
    }

    enum class Loop { Top, Events, Prompt };

    void run()
    {
        getFile(0);
        runLoop(Loop::Top);
        checkTransferEnd();
    }

    // WindowPort
    bool isLoaded() const override { return m_loaded; }
    SocketLayer* sock() override { return m_loaded ? m_sock : nullptr; }
    CommonDialog* saveDialog() override { return m_loaded ? &m_dialog : nullptr; }
    void setCaption(const QString& text) override
    {
        if (m_loaded)
            m_caption = text;
    }
    void setSizeCaption(const QString&) override {}
    void setDownCaption(const QString&) override {}
    void setBarValue(float value) override
    {
        if (!m_loaded)
            return;
        if (!(value >= 0 && value <= m_barMax))
            throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
        m_barValue = value;
    }
    void setBarMax(float max) override
    {
        if (!m_loaded)
            return;
        if (!(max >= 0) || std::isinf(max))
            throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
        m_barMax = max;
        if (m_barValue > m_barMax)
            m_barValue = m_barMax;
    }
    void setGotoEnabled(bool on) override
    {
        if (m_loaded)
            m_gotoEnabled = on;
    }
    void setOpenEnabled(bool on) override
    {
        if (m_loaded)
            m_openEnabled = on;
    }
    void setMeterEnabled(bool on) override
    {
        if (m_loaded)
            m_meterOn = on;
    }
    bool askYesNo(const QString&) override
    {
        if (!m_loaded)
            return false;
        return (runLoop(Loop::Prompt) & 1) != 0;
    }
    void showMessage(const QString&) override
    {
        if (m_loaded)
            runLoop(Loop::Prompt);
    }
    void shellOpenUrl(const QByteArray&) override {}
    void shellOpenPath(const QByteArray&) override {}
    void letEventsRun() override
    {
        if (m_loaded && m_sock->holds == 0)
            fail("events run without arrivals held");
        runLoop(Loop::Events);
    }
    void unload() override
    {
        if (!m_loaded)
            return;
        m_engine.closeOutputFile();
        m_engine.releaseHeld();
        m_sock->Close();
        m_loaded = false;
        m_meterOn = false;
        m_sock->detach();
    }

    // Runs operations until the loop's own end: an answer for a prompt, EndTurn for a letting of events, the
    // end of the script for the top level. Returns the answer's argument, or 0 when the script ran out.
    int runLoop(Loop loop)
    {
        if (loop == Loop::Prompt)
            ++m_modal;
        const int answer = runOps(loop);
        if (loop == Loop::Prompt)
            --m_modal;
        return answer;
    }

    // What the socket handed over in this transfer.
    void handedOver(const QByteArray& bytes) { m_stream += bytes; }
    QByteArray pathFor(int answer) const;
    // The save prompt opens: the answer must be one that can be a file.
    void promptOpens() const;
    void promptReturned(const QByteArray& path) { m_promptReturned = path; }

private:
    int runOps(Loop loop)
    {
        deliver();
        uint8_t byte = 0;
        while (nextOp(byte)) {
            const int op = byte >> 5;
            const int arg = byte & 31;
            switch (op) {
            case PeerSends:
                if (m_loaded)
                    m_sock->peerSends(takeResponse(SizeTable[arg]));
                break;
            case PeerCloses:
                if (m_loaded)
                    m_sock->peerCloses();
                break;
            case SocketError:
                if (m_loaded)
                    m_sock->fails();
                break;
            case Click: // the prompts are modal: the window's buttons cannot be reached while one is open
                if (m_modal == 0)
                    click(arg % 3);
                break;
            case MeterTick:
                if (m_loaded && m_meterOn)
                    meterTick(m_engine.rec.meterTicks, m_engine.rec.fileSize, m_engine.rec.bytesReceived);
                break;
            case Answer:
                if (loop == Loop::Prompt)
                    return arg;
                break;
            case EndTurn:
                if (loop == Loop::Events)
                    return 0;
                break;
            case NewDownload:
                if (loop == Loop::Top && m_depth == 0) {
                    checkTransferEnd();
                    getFile(arg % 3);
                }
                break;
            }
            checkCounts();
            deliver();
        }
        deliver();
        return 0;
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

    void load()
    {
        if (m_loaded)
            return;
        // A new window brings a new socket and controls in their initial state.
        m_socks.push_back(std::make_unique<FakeSock>(*this));
        m_sock = m_socks.back().get();
        m_loaded = true;
        m_caption.clear();
        m_barValue = 0;
        m_barMax = 100;
        m_gotoEnabled = m_openEnabled = m_meterOn = false;
    }

    void getFile(int which)
    {
        static const char* const urls[] = {"http://127.0.0.80/music/song.mp3",
                                           "http://127.0.0.80:8080/a/b.mp3", "http://no-slash-here"};
        load();
        m_engine.rec.fileURL = urls[which];
        m_engine.rec.destFile = "song.mp3";
        m_promptReturned.clear();
        m_stream.clear();
        m_lastCount = 0;
        ++m_depth;
        m_engine.StartConnect();
        --m_depth;
    }

    // Delivers what the socket may deliver now, each event to the handler the real window wires to it.
    void deliver()
    {
        FakeSock::Kind kind;
        while (m_loaded && m_sock->takeEvent(kind)) {
            FakeSock* const sock = m_sock;
            ++m_depth;
            switch (kind) {
            case FakeSock::Kind::Connect:
                m_engine.onSockConnect();
                break;
            case FakeSock::Kind::Data:
                if (sock->hasData()) {
                    m_engine.onDataArrival();
                    if (m_engine.rec.recvState == RecvState::Writing && !m_engine.rec.pendingData.isEmpty())
                        fail("pendingData left after a chunk handled in Writing");
                }
                break;
            case FakeSock::Kind::Close: // the peer closed: the transfer ends in the window
                sock->Close();
                m_engine.closeOutputFile();
                setGotoEnabled(true);
                setOpenEnabled(true);
                setMeterEnabled(false);
                break;
            case FakeSock::Kind::Error:
                setCaption(QStringLiteral("Error Connection reset by peer"));
                sock->Close();
                m_engine.closeOutputFile();
                break;
            }
            --m_depth;
            checkCounts();
        }
    }

    void click(int button)
    {
        if (!m_loaded)
            return;
        ++m_depth;
        if (button == 0) { // "Close"
            m_sock->Close();
            m_engine.closeOutputFile();
            unload();
        } else if (((button == 1 && m_gotoEnabled) || (button == 2 && m_openEnabled)) && !m_inClick) {
            // "Goto" and "Open" let events run, with no arrivals held, then unload. A second click in there
            // would nest without end here, unlike a person's.
            m_inClick = true;
            runLoop(Loop::Events);
            m_inClick = false;
            unload();
        }
        --m_depth;
    }

    void checkCounts()
    {
        const qint32 count = m_engine.rec.bytesReceived;
        if (count < m_lastCount)
            fail("bytesReceived fell within a transfer");
        if (count > m_stream.size())
            fail("bytesReceived counts more than was handed over");
        // The unload closes the file, and no prompt can open one afterwards: the prompts are modal.
        if (!m_loaded && m_engine.outputFileOpen())
            fail("the output file is open while the window is unloaded");
        if (!m_loaded && !m_engine.rec.pendingData.isEmpty())
            fail("held data kept after the window was unloaded");
        if (!QDir(g_dir + QStringLiteral("/cache"))
                 .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            fail("held data left a file in the cache folder");
        if (m_engine.destFileChosen() && m_engine.rec.destFile != m_promptReturned)
            fail("destFile counts as chosen, but this transfer's prompt did not return it",
                 m_engine.rec.destFile);
        m_lastCount = count;
    }

    // A transfer that opened its file: the file is the body, byte for byte, and all of it was counted.
    void checkTransferEnd()
    {
        const TransferRecord& rec = m_engine.rec;
        if (rec.recvState != RecvState::Writing)
            return;
        const qsizetype end = m_stream.indexOf("\r\n\r\n");
        if (end < 0)
            fail("Writing without the end of a header");
        const QByteArray body = m_stream.mid(end + 4);
        QFile file(QString::fromLocal8Bit(rec.destFile));
        if (!file.open(QIODevice::ReadOnly))
            fail("Writing, but the output file cannot be read", rec.destFile);
        const QByteArray written = file.readAll();
        if (written != body)
            fail("the file is not the body that was handed over",
                 "file " + QByteArray::number(written.size()) + " bytes, body " +
                     QByteArray::number(body.size()) + " bytes");
        if (rec.bytesReceived != body.size())
            fail("bytesReceived is not the body's length",
                 QByteArray::number(rec.bytesReceived) + " vs " + QByteArray::number(body.size()));
    }

    const uint8_t* m_script;
    size_t m_scriptLen;
    size_t m_pos = 0;
    const uint8_t* m_response;
    size_t m_responseLen;
    size_t m_responsePos = 0;

    TransferEngine m_engine{*this};
    FakeDialog m_dialog{*this};
    std::vector<std::unique_ptr<FakeSock>> m_socks;
    FakeSock* m_sock = nullptr;
    int m_depth = 0; // handlers on the stack
    int m_modal = 0; // prompts open
    bool m_inClick = false;

    bool m_loaded = false;
    QString m_caption;
    float m_barValue = 0;
    float m_barMax = 100;
    bool m_gotoEnabled = false;
    bool m_openEnabled = false;
    bool m_meterOn = false;

    QByteArray m_stream;
    qint32 m_lastCount = 0;
    QByteArray m_promptReturned;
};

// The prompt opens while the first chunk is handled: all that was handed over so far is that chunk.
void Harness::promptOpens() const
{
    const QByteArray chunk = m_stream.toLower();
    const QByteArray status = chunk.left(chunk.indexOf('\n'));
    if (status.startsWith("http/") && !status.mid(status.indexOf(' ') + 1).trimmed().startsWith('2'))
        fail("the save prompt opened for an answer that is not a success", status);
    if (!chunk.contains("content-length:"))
        fail("the save prompt opened for an answer without a size line");
}

void FakeSock::Connect(const QByteArray&, qint16)
{
    if (m_open)
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    m_open = true;
    m_peerGone = false;
    m_inbox.clear();
    m_queue.clear();
    m_queue.push_back(Kind::Connect);
}

QByteArray FakeSock::GetData()
{
    QByteArray bytes = std::exchange(m_inbox, QByteArray());
    m_h.handedOver(bytes);
    return bytes;
}

QByteArray Harness::pathFor(int answer) const
{
    switch (answer) {
    case 0:
        return QFile::encodeName(g_dir + QStringLiteral("/out.mp3"));
    case 2:
        return QByteArray();
    case 3:
        return QByteArray("   ");
    case 4:
        return QFile::encodeName(g_dir + QStringLiteral("/missing/x.mp3"));
    default:
        return QFile::encodeName(g_dir + QStringLiteral("/old.mp3"));
    }
}

// The dialog's own loop delivers events until it is answered.
void FakeDialog::ShowSave()
{
    m_h.promptOpens();
    const int answer = m_h.runLoop(Harness::Loop::Prompt) % 6;
    if (answer == 1) {
        if (m_cancelError)
            throw Failure(failures::Cancelled, QStringLiteral("Cancel was selected."));
        return;
    }
    m_fileName = m_h.pathFor(answer);
    m_h.promptReturned(m_fileName);
    m_title = QFile::decodeName(m_fileName.mid(m_fileName.lastIndexOf('/') + 1));
}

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
