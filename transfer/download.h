#pragma once

#include "expecteddigest.h"
#include "httpanswer.h"
#include "proxy.h"
#include "rangeconnection.h"
#include "rangeplan.h"
#include "socketlayer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct Address;
class DownloadView;
class FileWriter;
class Failure;
class HostSlot;

// One download, a state machine: it owns its connection and (through a writer on a worker thread) its file,
// decides alone how it ends and what each of the user's commands does, and tells its window what to show
// through DownloadView. The body goes to NAME.part, renamed to NAME once every announced byte is in it. A
// connection that ends early is made again and asked for the rest; only when that keeps failing does the
// download fail, keeping the .part. When the server offers ranges of a big file, further connections
// (RangeConnection) fetch parts of it at once, each written at its place; the first connection's failure
// still fails the download, an extra one's never does.
class Download final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Download)

public:
    enum class State {
        Idle,
        Connecting,     // a connection is being made
        AwaitingAnswer, // the request is out; the response's header has not arrived whole
        Transferring,   // the body arrives (to memory or a spill file while the save prompt is open)
        WaitingToRetry, // the connection ended early; the next try starts when the timer fires
        Arrived,        // every byte is here; the save prompt has not been answered yet
        Finishing,      // the writer closes the .part and renames it
        Complete,
        Failed,
        Cancelled, // ended by the user, or not a file to save (the HTML question, a blank name)
    };
    Q_ENUM(State)

    // On a socket of its own on the network, or on the one given.
    explicit Download(std::unique_ptr<SocketLayer> socket = nullptr, QObject* parent = nullptr);
    ~Download() override;

    // The window that shows this download; null once it has gone.
    void setView(DownloadView* view) { m_view = view; }

    // Starts fetching url; name is the caller's suggestion for the file. A download that has ended may be
    // started again (a new call reusing its window); a live one refuses (false).
    bool start(const QByteArray& url, const QByteArray& suggestedName);

    // The user's commands.
    void saveDialogReturned();
    void questionAnswered(bool yes);
    void messageClosed();
    // Goto: the saved file (or the .part a failure left) selected in the file manager; then the window goes.
    // A live download is never stopped by it: it does nothing then.
    void showInFolder();
    // Open: the saved file; only a complete download opens anything. Then the window goes; a live download
    // is never stopped by it: it does nothing then. While the failure offers Retry, the button is Retry.
    void openFile();
    // Retry: a failure that another try may mend (retryable()) is taken up again in the same window, as a new
    // run: on the path chosen before, with no prompt, continuing its .part when the server proves it the
    // same file (else from byte 0); with no path chosen yet, from the start, prompt and all. False when it
    // does nothing: the failure offers no retry, a prompt is open, or another download writes that path now.
    bool retry();
    bool retryable() const;
    // Stop and the window's close: the connection and the file end here; a .part keeps what it holds.
    void stop();

    State state() const { return m_state; }
    // Under way: started and not yet complete, failed or cancelled (the file may still be written to).
    bool isLive() const;
    // Counts the calls this download has taken: each start() begins a new run, so that what was said of an
    // earlier one (a notification's actions) can tell it is out of date.
    quint64 run() const { return m_run; }
    // No connection is open or being made and no prompt waits: a new call may take this download's place.
    bool hasEnded() const;
    bool promptOpen() const { return m_prompt != Prompt::None; }
    // The file a live download writes (the chosen path), empty until the save prompt has been answered.
    QByteArray chosenPath() const { return m_chosenPath; }
    // The address the caller gave.
    QByteArray url() const { return m_url; }
    QByteArray suggestedName() const { return m_suggestedName; }
    qint64 fileSize() const { return m_fileSize; }
    // Why a failed download failed, as its caption says after "Error ".
    QString failureText() const { return m_failure; }
    // Its Failure's number (failures::Code, an errno, or SocketErrorBase plus the socket's error).
    int failureNumber() const { return m_failureNumber; }
    // The digest the file is checked against before it is complete: the URL's fragment names it, else the
    // first answer. Nothing when neither does (nothing is hashed then).
    std::optional<ExpectedDigest> expectedDigest() const { return m_digest; }
    // "sha-256 verified" (or sha-512) once a complete file was found to have the digest expected; empty
    // otherwise.
    QString verifiedText() const;
    // The bytes held of the file, over all its ranges.
    qint64 bytesReceived() const;
    // The count this session started from: the size of a left .part it continues, else 0. What the meter
    // measures the speed by is what came after it.
    qint64 sessionStart() const { return m_sessionStart; }
    // The announced size of the body once the first answer has said it.
    bool sizeKnown() const { return m_sizeKnown; }
    SocketLayer& sock() const { return *m_sock; }
    // The connections fetching ranges beside the first one.
    int extraConnections() const { return static_cast<int>(m_extras.size()); }
    FileWriter& writer() const { return *m_writer; }

    // A path already written by another live download: asked before a chosen path is taken.
    using PathCheck = std::function<bool(const QByteArray& path)>;
    void setPathTaken(PathCheck check) { m_pathTaken = std::move(check); }

    // extraLines (each ending in CR LF) go just before the blank line.
    static QByteArray buildRequest(const QByteArray& target, const QByteArray& hostName,
                                   const QByteArray& extraLines = {});
    static QByteArray folderOfPath(const QByteArray& path);
    static QByteArray partPath(const QByteArray& path) { return path + ".part"; }
    // Why a chosen path is refused when another live download writes it.
    static QString pathTakenText(const QString& path);

    static constexpr int MaxTries = 5;
    // Connections for one download, unless TARNWICK_CONNECTIONS says otherwise (1: one connection only), and
    // the size from which a file is worth fetching in several ranges.
    static constexpr int DefaultConnections = 4;
    static constexpr qint64 MinSplitSize = 4 << 20;

    // The sockets of extra connections; Sock by default.
    using SocketFactory = std::function<std::unique_ptr<SocketLayer>()>;
    void setSocketFactory(SocketFactory factory) { m_socketFactory = std::move(factory); }

    // For tests: the waits before the tries (1, 2, 4, 8 and 16 s) and the stall limit (30 s).
    void setRetryDelays(std::vector<int> milliseconds) { m_retryDelays = std::move(milliseconds); }
    void setStallTimeout(int milliseconds) { m_stallTimeout = milliseconds; }
    // For tests and the fuzzer: the smallest file fetched in several ranges and the smallest range taken from
    // another connection (MinSplitSize and RangePlan::MinPiece).
    void setSplitSizes(qint64 minSplit, qint64 minPiece)
    {
        m_minSplitSize = minSplit;
        m_minPiece = minPiece;
    }
    // For tests: how long one second of a server's Retry-After is waited.
    void setRetryAfterUnit(int milliseconds) { m_retryAfterUnit = milliseconds; }

    // The longest Retry-After waited for; a longer one is taken as the error status it comes with.
    static constexpr qint64 MaxRetryAfter = 120;

signals:
    // The socket handed over a chunk and its handling has ended (for tests and the fuzzer).
    void chunkHandled();
    void stateChanged(Download::State state);
    // Bytes received changed (for the fuzzer's bookkeeping).
    void progressed();

private:
    enum class Prompt { None, Save, Question, Message };
    // What the request of the current try asks for.
    enum class Ask { Whole, Rest };

    void setState(State state);
    void connectNow();
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onErrorOccurred(int number, const QString& description);
    void onStall();
    void onWriterFailed(int number, const QString& description);
    void onWriterClosed();
    // A writer of its own for each run: whatever the last one still does goes on without this download.
    void makeWriter();
    // The retry's first connection, once the writer before has closed the .part.
    void takeUpAgain();
    void onWriterCompleted();
    void onWriterMismatched();
    void onWriterDrained();
    void onWriterArrived(quint32 id);
    void onReceiveEnded(quint32 id, int code, qint64 received);
    void onSocketArrived(quint32 id, qint64 received);
    void setReading(bool on);
    // The rest of the body comes straight off the connection into the writer, past this thread.
    void handOverConnection();
    // Ends the connection, here or in the writer.
    void closeConnection();

    void connectToAddress();
    std::optional<HttpAnswer> gatherHeaderBlock(QByteArray& chunk);
    bool followRedirect(const HttpAnswer& answer);
    void readFirstHeader(const QByteArray& body, const HttpAnswer& answer);
    void readRetryHeader(const QByteArray& body, const HttpAnswer& answer);
    void askWholeAgain();
    // A 503 or 429 whose Retry-After is short enough: the same request goes again after that wait.
    bool waitAsAsked(const HttpAnswer& answer);
    void acceptBody(const QByteArray& body, bool show = true);
    void startOver(qint64 newSize, const QByteArray& validator);
    void planWholeFile();
    // What the .part at `part` holds of this file when it is proven the same file; nothing otherwise.
    std::optional<ByteRanges> provenLeftPart(const QByteArray& part) const;
    // The digest the file is expected to have: the URL's, else this answer's.
    void takeDigest(const HttpAnswer& answer);
    // Every byte is in and the name chosen: the writer checks the digest, if any, and renames the file.
    void completeFile();
    void chooseOutputFile();
    bool takeChosenFile();
    void placeFile();
    void continueLeftPart(const QByteArray& part, const ByteRanges& kept, const QByteArray& validator);
    void showProgress();
    void finishIfWhole();
    // The connection ended before the whole file: try again or, when the tries are spent, fail.
    void connectionLost(int number, const QString& reason);
    void fail(int number, const QString& description);
    void endAttempt();
    void showCaption(const QString& text);
    QString chosenFileName() const;
    // The first connection's place in the plan, and where its next bytes go.
    void moveTo(qint64 position);
    void writeBody(const QByteArray& body);
    // The first connection has fetched its range: it takes another one, or rests while the others work.
    void takeNextRange();
    void openExtras();
    void onExtraProgressed(int owner, qint64 position);
    void onExtraEnded(int owner, RangeConnection::Outcome outcome);
    void shorten(const std::optional<int>& owner);
    void dropExtras();
    bool mainIsResting() const;

    DownloadView* m_view = nullptr;
    std::unique_ptr<SocketLayer> m_sock;
    std::unique_ptr<FileWriter> m_writer;
    State m_state = State::Idle;
    Prompt m_prompt = Prompt::None;
    Ask m_ask = Ask::Whole;
    QByteArray m_url;
    QByteArray m_suggestedName;
    // What the save prompt returned, once it has returned a usable name.
    QByteArray m_chosenPath;
    QString m_chosenFileName;
    // A response header that has not arrived whole yet.
    QByteArray m_headerBlock;
    // The first answer's body, waiting for the writer until the header has been judged.
    std::unique_ptr<Address> m_address;
    // How the current connection reaches m_address.
    ProxyRoute m_route;
    int m_redirects = 0;
    qint64 m_fileSize = 0;
    bool m_sizeKnown = false;
    qint64 m_received = 0;
    qint64 m_sessionStart = 0;
    quint64 m_run = 0;
    // The most the download has ever held, and the tries in a row that did not get past it.
    qint64 m_furthest = 0;
    int m_failedTries = 0;
    // A try whose answer could not be appended is made once more as a plain request before it counts.
    bool m_plainRetryUsed = false;
    // A part came where the whole file was asked for, and the whole has been asked for once more.
    bool m_wholeAskedAgain = false;
    // The first answer's strong validator (ETag unless weak, else Last-Modified); empty when it had none.
    QByteArray m_validator;
    // The validator of a left .part that the current try asks to continue.
    QByteArray m_askValidator;
    bool m_placed = false;
    // Reading stops while the writer has more than FileWriter::HighWater to write, and goes on once it has
    // caught up.
    bool m_readingPaused = false;
    // The writer reads the connection, or the socket's thread appends it to the writer; what has been
    // received counts from m_receiveBase.
    bool m_receiving = false;
    bool m_receivingOnSocket = false;
    quint32 m_receiveId = 0;
    qint64 m_receiveBase = 0;
    QString m_failure;
    int m_failureNumber = 0;
    // The writer closes the .part a failure left (abandon() until closed()): a retry waits for it.
    bool m_writerClosing = false;
    bool m_retryOnClose = false;
    // The window's Open reads Retry.
    bool m_retryShown = false;
    // The digest the caller's URL names, the one the file is checked against, and the times the whole file
    // was found to have another (a second time fails).
    std::optional<ExpectedDigest> m_urlDigest;
    std::optional<ExpectedDigest> m_digest;
    int m_mismatches = 0;
    QTimer m_retryTimer;
    QTimer m_stallTimer;
    std::vector<int> m_retryDelays{1000, 2000, 4000, 8000, 16000};
    int m_stallTimeout = 30000;
    int m_retryAfterUnit = 1000;
    // The wait of WaitingToRetry is one the server asked for.
    bool m_waitingAsAsked = false;
    PathCheck m_pathTaken;

    // Who fetches which range; owner 0 is the first connection, whose range ends at m_end (m_received is
    // where it has got to). It writes at the writer's append position until it moves to another range.
    RangePlan m_plan;
    qint64 m_end = 0;
    bool m_appending = true;
    static constexpr int MainOwner = 0;
    // The first answer offered ranges (Accept-Ranges: bytes).
    bool m_rangesOffered = false;
    // How many connections this download may still use; an extra one refused is not replaced.
    int m_connections = DefaultConnections;
    int m_nextOwner = MainOwner + 1;
    std::vector<std::unique_ptr<RangeConnection>> m_extras;
    std::unique_ptr<HostSlot> m_hostSlot;
    SocketFactory m_socketFactory;
    qint64 m_minSplitSize = MinSplitSize;
    qint64 m_minPiece = RangePlan::MinPiece;
};
