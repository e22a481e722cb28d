#pragma once

#include "httpanswer.h"
#include "proxy.h"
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

// One download, a state machine: it owns its connection and (through a writer on a worker thread) its file,
// decides alone how it ends and what each of the user's commands does, and tells its window what to show
// through DownloadView. The body goes to NAME.part, renamed to NAME once every announced byte is in it. A
// connection that ends early is made again and asked for the rest; only when that keeps failing does the
// download fail, keeping the .part.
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
    // is never stopped by it: it does nothing then.
    void openFile();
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
    qint64 bytesReceived() const { return m_received; }
    // The count this session started from: the size of a left .part it continues, else 0. What the meter
    // measures the speed by is what came after it.
    qint64 sessionStart() const { return m_sessionStart; }
    // The announced size of the body once the first answer has said it.
    bool sizeKnown() const { return m_sizeKnown; }
    SocketLayer& sock() const { return *m_sock; }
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

    // For tests: the waits before the tries (1, 2, 4, 8 and 16 s) and the stall limit (30 s).
    void setRetryDelays(std::vector<int> milliseconds) { m_retryDelays = std::move(milliseconds); }
    void setStallTimeout(int milliseconds) { m_stallTimeout = milliseconds; }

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
    void onWriterCompleted();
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
    void acceptBody(const QByteArray& body, bool show = true);
    void startOver(qint64 newSize, const QByteArray& validator);
    void chooseOutputFile();
    bool takeChosenFile();
    void placeFile();
    void continueLeftPart(const QByteArray& part, qint64 size, const QByteArray& validator);
    void showProgress();
    void finishIfWhole();
    // The connection ended before the whole file: try again or, when the tries are spent, fail.
    void connectionLost(const QString& reason);
    void fail(const QString& description);
    void endAttempt();
    void showCaption(const QString& text);
    QString chosenFileName() const;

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
    QTimer m_retryTimer;
    QTimer m_stallTimer;
    std::vector<int> m_retryDelays{1000, 2000, 4000, 8000, 16000};
    int m_stallTimeout = 30000;
    PathCheck m_pathTaken;
};
