#include "download.h"

#include "abstractsavedialog.h"
#include "address.h"
#include "downloadview.h"
#include "failure.h"
#include "filewriter.h"
#include "hostslots.h"
#include "networksock.h"
#include "numbers.h"

#include <QAbstractSocket>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>

namespace {

constexpr AbstractSaveDialog::Options SaveOptions =
    AbstractSaveDialog::Option::PathMustExist | AbstractSaveDialog::Option::OverwritePrompt;

[[noreturn]] void throwNotLoaded()
{
    throw Failure(failures::NotLoaded, QStringLiteral("The download window is not loaded"));
}

// Named by its file, so that it stays in the user's folder whatever Qt's user scope is set to.
QSettings settingsStore()
{
    return QSettings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/Tarnwick.conf"),
                     QSettings::NativeFormat);
}

// A store that cannot be read leaves the prompt in the download folder: it never ends a download.
QByteArray readLastSaveDir()
{
    QSettings settings = settingsStore();
    if (settings.status() == QSettings::AccessError) {
        std::fputs("TarnwickExt: the settings store cannot be read\n", stderr);
        return {};
    }
    return settings.value(QStringLiteral("Settings/LastSaveDir"), QString()).toString().toUtf8();
}

// A store that cannot be written costs the remembered folder, not the file the user has just placed.
void writeLastSaveDir(const QByteArray& folder)
{
    const QString key = QStringLiteral("Settings/LastSaveDir");
    const QString value = QString::fromUtf8(folder);
    QSettings settings = settingsStore();
    // The same folder as last time is already stored. Writing it again would sync the store to the disk,
    // which waits for the disk (long while big files are being written) with the transfer waiting behind it.
    const QVariant stored = settings.value(key);
    if (settings.status() == QSettings::NoError && stored.isValid() && stored.toString() == value)
        return;
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        std::fputs("TarnwickExt: the settings store cannot be written; the folder is not remembered\n",
                   stderr);
}

// The suggested name only names a file: whatever folder it carries is dropped, so that it cannot steer the
// prompt away from the remembered folder.
QByteArray lastPathComponent(const QByteArray& name)
{
    const QByteArray last = name.mid(name.lastIndexOf('/') + 1);
    return (last == "." || last == "..") ? QByteArray() : last;
}

bool isBlank(const QByteArray& text)
{
    for (char c : text)
        if (c != ' ')
            return false;
    return true;
}

// How long the file is when the answer holds all of it: its length, or for a part the total that the part
// covers from the first byte to the last; nothing otherwise.
std::optional<qint64> wholeFileSize(const HttpAnswer& answer)
{
    const std::optional<qint64> length = answer.contentLength();
    if (answer.status() != 206)
        return length;
    const std::optional<HttpAnswer::Range> range = answer.contentRange();
    if (!range || range->first != 0 || range->last + 1 != range->total || (length && *length != range->total))
        return std::nullopt;
    return range->total;
}

// What the server's refusal of the file counts as: a 5xx is its own failure, which a later try may not meet.
int refusalNumber(int status)
{
    return status >= 500 && status <= 599 ? failures::ServerFailed : failures::NotSuccess;
}

// A connection that ended or went quiet before the file was whole.
constexpr int ClosedNumber = failures::SocketErrorBase + QAbstractSocket::RemoteHostClosedError;
constexpr int StalledNumber = failures::SocketErrorBase + QAbstractSocket::SocketTimeoutError;

// How many connections a download may use for one file: TARNWICK_CONNECTIONS, else the default.
int configuredConnections()
{
    const int connections = qEnvironmentVariableIntValue("TARNWICK_CONNECTIONS");
    return connections > 0 ? connections : Download::DefaultConnections;
}

// A digest that cannot be read checks nothing, and the user who gave it learns why.
void printUnreadable(const QByteArrayList& unreadable, const char* source)
{
    for (const QByteArray& text : unreadable)
        std::fprintf(stderr, "TarnwickExt: a digest in %s cannot be read and is not checked: %s\n", source,
                     text.constData());
}

} // namespace

Download::Download(std::unique_ptr<SocketLayer> socket, QObject* parent)
    : QObject(parent), m_sock(socket ? std::move(socket) : std::make_unique<NetworkSock>()),
      m_writer(std::make_unique<FileWriter>()),
      m_socketFactory([] { return std::make_unique<NetworkSock>(); })
{
    connect(m_sock.get(), &SocketLayer::connected, this, &Download::onConnected);
    connect(m_sock.get(), &SocketLayer::readyRead, this, &Download::onReadyRead);
    connect(m_sock.get(), &SocketLayer::disconnected, this, &Download::onDisconnected);
    connect(m_sock.get(), &SocketLayer::errorOccurred, this, &Download::onErrorOccurred);
    connect(m_sock.get(), &SocketLayer::arrived, this, &Download::onSocketArrived);
    connect(m_sock.get(), &SocketLayer::receiveEnded, this, &Download::onReceiveEnded);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &Download::connectNow);
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &Download::onStall);
    // A longer limit for links that go quiet for long on purpose (and for tests of windows that wait).
    if (const int seconds = qEnvironmentVariableIntValue("TARNWICK_STALL_SECONDS"); seconds > 0)
        m_stallTimeout = seconds * 1000;
}

Download::~Download()
{
    dropExtras();
    closeConnection();
    // The writer goes on its own thread: the .part keeps what it holds, and nothing waits here.
}

void Download::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

bool Download::isLive() const
{
    switch (m_state) {
    case State::Idle:
    case State::Complete:
    case State::Failed:
    case State::Cancelled:
        return false;
    default:
        return true;
    }
}

bool Download::hasEnded() const
{
    return !isLive() && m_prompt == Prompt::None && m_sock->isClosed() && !m_receiving && m_extras.empty();
}

qint64 Download::bytesReceived() const
{
    // What the first connection got past the file's end is counted too, so that the window can say so.
    return m_sizeKnown ? m_plan.held().total() + qMax<qint64>(0, m_received - m_fileSize) : m_received;
}

bool Download::start(const QByteArray& url, const QByteArray& suggestedName)
{
    if (!hasEnded())
        return false;
    endAttempt();
    ++m_run;
    m_url = url;
    m_suggestedName = suggestedName;
    m_chosenPath.clear();
    m_chosenFileName.clear();
    m_headerBlock.clear();
    m_prompt = Prompt::None;
    m_ask = Ask::Whole;
    m_redirects = 0;
    m_fileSize = 0;
    m_sizeKnown = false;
    m_received = 0;
    m_sessionStart = 0;
    m_furthest = 0;
    m_failedTries = 0;
    m_plainRetryUsed = false;
    m_wholeAskedAgain = false;
    m_validator.clear();
    m_askValidator.clear();
    m_placed = false;
    m_failure.clear();
    m_failureNumber = 0;
    m_retryOnClose = false;
    m_urlDigest.reset();
    m_digest.reset();
    m_mismatches = 0;
    if (m_view)
        m_view->setVerifiedText({});
    m_plan = RangePlan();
    m_end = 0;
    m_appending = true;
    m_rangesOffered = false;
    m_connections = configuredConnections();
    makeWriter();
    setState(State::Idle);
    // A reused window's Open is no longer the Retry of the download before; what a completed one left stays
    // until this one changes it.
    if (m_view && std::exchange(m_retryShown, false))
        m_view->setRetryOffered(false);
    try {
        m_address = std::make_unique<Address>(Address::parse(url));
    } catch (const Failure& failure) {
        // Nothing is fetched, nothing goes to the desktop; the window stays and says why.
        m_failure = failure.description();
        m_failureNumber = failure.number();
        // As every failure: shown before anyone hears of it. A reused window shows nothing of the download
        // before.
        showCaption(QStringLiteral("Error ") + failure.description());
        if (m_view) {
            m_view->setGotoEnabled(false);
            m_view->setOpenEnabled(false);
            m_view->setMeterEnabled(false);
        }
        setState(State::Failed);
        return true;
    }
    QByteArrayList unreadable;
    m_urlDigest = ExpectedDigest::fromFragment(m_address->fragment, unreadable);
    printUnreadable(unreadable, "the address");
    connectNow();
    return true;
}

void Download::makeWriter()
{
    m_writer = std::make_unique<FileWriter>();
    m_writerClosing = false;
    connect(m_writer.get(), &FileWriter::failed, this, &Download::onWriterFailed);
    connect(m_writer.get(), &FileWriter::completed, this, &Download::onWriterCompleted);
    connect(m_writer.get(), &FileWriter::mismatched, this, &Download::onWriterMismatched);
    connect(m_writer.get(), &FileWriter::closed, this, &Download::onWriterClosed);
    connect(m_writer.get(), &FileWriter::drained, this, &Download::onWriterDrained);
    connect(m_writer.get(), &FileWriter::arrived, this, &Download::onWriterArrived);
    connect(m_writer.get(), &FileWriter::receiveEnded, this, &Download::onReceiveEnded);
}

bool Download::retryable() const
{
    return m_state == State::Failed && failures::mendedByRetry(m_failureNumber);
}

bool Download::retry()
{
    if (!retryable() || !hasEnded())
        return false;
    // Nothing was saved yet: the download starts again as the call did.
    if (m_chosenPath.isEmpty())
        return start(m_url, m_suggestedName);
    // The path was free when this download failed; another may have taken it since.
    if (m_pathTaken && m_pathTaken(m_chosenPath)) {
        showCaption(QStringLiteral("Error ") + pathTakenText(QString::fromUtf8(m_chosenPath)));
        return false;
    }
    ++m_run;
    m_failure.clear();
    m_failureNumber = 0;
    // Live from here on, and so holding its path, even while the writer before still closes the .part.
    m_waitingAsAsked = false;
    m_failedTries = 0;
    setState(State::WaitingToRetry);
    if (m_view) {
        m_retryShown = false;
        m_view->setRetryOffered(false);
        m_view->setGotoEnabled(false);
        m_view->setMeterEnabled(true);
    }
    showProgress();
    m_retryOnClose = m_writerClosing;
    if (!m_retryOnClose)
        takeUpAgain();
    return true;
}

void Download::onWriterClosed()
{
    m_writerClosing = false;
    if (std::exchange(m_retryOnClose, false) && m_state == State::WaitingToRetry)
        takeUpAgain();
}

// The caller's address again (a redirect may have led to a mirror that has failed), and the .part under the
// same proof as a later download's prompt gives it: the size and strong validator it was fetched under.
void Download::takeUpAgain()
{
    makeWriter();
    m_address = std::make_unique<Address>(Address::parse(m_url));
    m_redirects = 0;
    m_headerBlock.clear();
    m_plainRetryUsed = false;
    m_wholeAskedAgain = false;
    m_connections = configuredConnections();
    const QByteArray part = partPath(m_chosenPath);
    if (const std::optional<ByteRanges> kept = provenLeftPart(part); kept && kept->total() < m_fileSize) {
        continueLeftPart(part, *kept, m_validator);
        return;
    }
    // Gone, changed or never proven: the same path, from byte 0.
    m_writer->place(part);
    m_placed = true;
    m_writer->setResumeInfo(m_url, m_validator, m_fileSize);
    planWholeFile();
    m_furthest = 0;
    m_ask = Ask::Whole;
    showProgress();
    connectNow();
}

void Download::setReading(bool on)
{
    if (m_readingPaused == !on)
        return;
    m_readingPaused = !on;
    m_sock->setPaused(!on);
    // A connection held back on purpose is not a stalled one.
    if (on && (m_state == State::Transferring || m_state == State::AwaitingAnswer))
        m_stallTimer.start(m_stallTimeout);
    else if (!on)
        m_stallTimer.stop();
}

void Download::onWriterDrained()
{
    setReading(true);
}

void Download::connectNow()
{
    m_headerBlock.clear();
    closeConnection();
    m_readingPaused = false;
    setState(State::Connecting);
    try {
        connectToAddress();
    } catch (const Failure&) {
        setState(State::Cancelled);
        if (m_view)
            m_view->unload();
        return;
    }
    m_stallTimer.start(m_stallTimeout);
}

// Through the proxy that the environment names for this address, if any.
void Download::connectToAddress()
{
    m_route = ProxySettings::fromEnvironment().routeFor(*m_address);
    m_hostSlot =
        std::make_unique<HostSlot>(m_address->host + ':' + QByteArray::number(m_address->port), true);
    m_sock->connectToHost(m_address->host, m_address->port, m_address->secure, m_route);
}

QByteArray Download::buildRequest(const QByteArray& target, const QByteArray& hostName,
                                  const QByteArray& extraLines)
{
    // Accept-Encoding and Accept-Language are well-formed header names, and the encoding is identity: the
    // body is saved exactly as it arrives, so it must not arrive compressed.
    return "GET " + target +
           " HTTP/1.0\r\n"
           "Connection: Keep -Alive\r\n"
           "User-Agent: Tarnwick [en] (Win98; U)\r\n"
           "Host: " +
           hostName +
           "\r\n"
           "Accept: */*\r\n"
           "Accept-Encoding: identity\r\n"
           "Accept-Language: en\r\n"
           "Accept-Charset: iso-8859-1,*,utf-8\r\n" +
           extraLines + "\r\n";
}

void Download::onConnected()
{
    if (m_state != State::Connecting)
        return;
    // A validator that is no plain value would write lines of its own into the request: the file is asked
    // for whole instead, which the answer then starts over with.
    if (m_ask == Ask::Rest && !HttpAnswer::isPlainValue(m_askValidator))
        m_ask = Ask::Whole;
    QByteArray extra;
    if (m_ask == Ask::Rest)
        // Open-ended when the range goes to the file's end, as a single connection has always asked.
        extra = "Range: bytes=" + QByteArray::number(m_received) + '-' +
                (m_end < m_fileSize ? QByteArray::number(m_end - 1) : QByteArray()) +
                "\r\nIf-Range: " + m_askValidator + "\r\n";
    setState(State::AwaitingAnswer);
    m_stallTimer.start(m_stallTimeout);
    try {
        m_sock->write(buildRequest(m_route.requestTarget(*m_address), m_address->hostLine,
                                   m_route.requestHeaderLines() + extra));
    } catch (const Failure&) {
    }
}

void Download::onReadyRead()
{
    QByteArray chunk = m_sock->readAll();
    if (m_state == State::AwaitingAnswer || m_state == State::Transferring)
        m_stallTimer.start(m_stallTimeout);
    try {
        if (m_state == State::AwaitingAnswer) {
            if (const std::optional<HttpAnswer> answer = gatherHeaderBlock(chunk)) {
                // Where the body ends cannot be told: nothing of it is taken.
                if (answer->lengthUnreadable())
                    throw Failure(failures::UnreadableLength,
                                  QStringLiteral("The answer's length is not readable"));
                if (!followRedirect(*answer)) {
                    if (m_sizeKnown)
                        readRetryHeader(chunk, *answer);
                    else
                        readFirstHeader(chunk, *answer);
                }
            }
        } else if (m_state == State::Transferring) {
            acceptBody(chunk);
        }
    } catch (const Failure& failure) {
        if (failure.number() == failures::Cancelled)
            stop();
        else if (m_sizeKnown && m_state == State::AwaitingAnswer)
            connectionLost(failure.number(), failure.description());
        else
            fail(failure.number(), failure.description());
    }
    if (m_state == State::Transferring && !m_receiving)
        handOverConnection();
    emit chunkHandled();
}

void Download::handOverConnection()
{
    const int socket = m_writer->canReceive() ? m_sock->takeDescriptor() : -1;
    const qint64 offset = m_appending ? FileWriter::AtEnd : m_received;
    // Over TLS the socket's own thread hands the decrypted body to the writer instead.
    if (socket < 0 && !m_sock->receiveInto(*m_writer, m_end - m_received, m_receiveId + 1, offset))
        return;
    m_receiving = true;
    m_receivingOnSocket = socket < 0;
    m_receiveBase = m_received;
    m_readingPaused = false;
    ++m_receiveId;
    if (socket >= 0)
        m_writer->receive(socket, m_end - m_received, m_receiveId, offset);
    m_stallTimer.start(m_stallTimeout);
}

void Download::closeConnection()
{
    // What the socket's thread has appended up to here is what the .part keeps, and the count.
    if (m_receiving && m_receivingOnSocket) {
        m_receiving = false;
        moveTo(m_receiveBase + m_sock->endReceive());
    }
    m_sock->abort();
    m_hostSlot.reset();
    if (m_receiving) {
        m_receiving = false;
        m_writer->endReceive(m_receiveId, m_received - m_receiveBase);
    }
}

void Download::onWriterArrived(quint32 id)
{
    if (!m_receiving || id != m_receiveId)
        return;
    m_writer->acknowledgeArrival(id);
    moveTo(m_receiveBase + m_writer->receivedBytes(id));
    m_stallTimer.start(m_stallTimeout);
    showProgress();
    emit chunkHandled();
}

void Download::onSocketArrived(quint32 id, qint64 received)
{
    if (!m_receiving || id != m_receiveId)
        return;
    moveTo(m_receiveBase + received);
    m_stallTimer.start(m_stallTimeout);
    showProgress();
    emit chunkHandled();
}

void Download::onReceiveEnded(quint32 id, int code, qint64 received)
{
    if (!m_receiving || id != m_receiveId)
        return;
    m_receiving = false;
    moveTo(m_receiveBase + received);
    try {
        // More than the answer announced: what came is kept in the .part, and the window says so.
        if (m_received > m_fileSize)
            failures::throwMoreThanAnnounced();
        showProgress();
        if (code == FileWriter::ReceivedAll)
            finishIfWhole();
        else if (code == FileWriter::PeerClosed)
            connectionLost(ClosedNumber, QStringLiteral("The connection closed"));
        else
            connectionLost(failures::SocketErrorBase + QAbstractSocket::NetworkError,
                           QString::fromLocal8Bit(std::strerror(code)));
    } catch (const Failure& failure) {
        fail(failure.number(), failure.description());
    }
    emit chunkHandled();
}

// The header is read only once its end has arrived; until then the chunks are gathered. Header bytes never
// reach the output file: once the answer is read, chunk holds what came after it.
std::optional<HttpAnswer> Download::gatherHeaderBlock(QByteArray& chunk)
{
    // The blank line may have begun in the chunks before: its first LF is at most two bytes back.
    const qsizetype searchFrom = qMax<qsizetype>(0, m_headerBlock.size() - 2);
    m_headerBlock += chunk;
    chunk.clear();
    const qsizetype size = HttpAnswer::headerSize(m_headerBlock, searchFrom);
    if (size == HttpAnswer::TooLong) {
        m_headerBlock.clear();
        throw Failure(failures::HeaderTooLong, QStringLiteral("The answer's header is too long"));
    }
    if (size == 0)
        return std::nullopt;
    const HttpAnswer answer = HttpAnswer::parse(QByteArrayView(m_headerBlock).first(size));
    chunk = std::exchange(m_headerBlock, QByteArray()).sliced(size);
    return answer;
}

// A redirection with a usable Location: the same request goes to the address it names, in a new connection,
// and the next answer is read from its start. The address box keeps the caller's URL. An https address never
// hands the download to plain http: what it fetched would no longer be protected.
bool Download::followRedirect(const HttpAnswer& answer)
{
    if (!answer.isRedirect())
        return false;
    const std::optional<Address> next = m_address->redirected(answer.value("Location"));
    if (!next)
        return false; // answered as the error it is
    if (m_address->secure && !next->secure)
        throw Failure(failures::BadAddress,
                      QStringLiteral("The https address redirects to plain http, which is refused"));
    redirects::count(m_redirects);
    *m_address = *next;
    connectNow();
    return true;
}

// The first answer, up to the save prompt: what is the file and how long is it.
void Download::readFirstHeader(const QByteArray& body, const HttpAnswer& answer)
{
    // A busy server's page is often HTML: that it asked to be asked later comes first.
    if (waitAsAsked(answer))
        return;
    if (answer.isHtml()) {
        closeConnection();
        m_stallTimer.stop();
        setState(State::Cancelled);
        if (!m_view)
            return;
        m_prompt = Prompt::Question;
        m_view->openQuestion(QStringLiteral("File appears to be an HTML/Text,\r\n do you wish to view it?"));
        return;
    }

    // An error page, a redirection that cannot be followed, a status that cannot be read: not a file. It is
    // refused with the code and reason as the server sent them.
    if (answer.isRefused())
        throw Failure(refusalNumber(answer.status()), QString::fromLatin1(answer.statusText()));

    const std::optional<qint64> size = wholeFileSize(answer);
    if (answer.status() == 206 && !size) {
        askWholeAgain();
        return;
    }
    // Without a size the end of the file cannot be told from a connection that broke off.
    if (!size)
        failures::throwNoSize();
    m_fileSize = *size;

    if (m_view) {
        m_view->setSizeText(QString::number(m_fileSize));
        m_view->setBarValue(0);
        m_view->setBarMax(static_cast<float>(m_fileSize));
    }

    m_sizeKnown = true;
    m_validator = answer.strongValidator();
    takeDigest(answer);
    m_rangesOffered = answer.value("Accept-Ranges").compare("bytes", Qt::CaseInsensitive) == 0;
    planWholeFile();
    if (m_view)
        m_view->setMeterEnabled(true);
    setState(State::Transferring);
    chooseOutputFile();
    openExtras();
    // The first chunk's count is shown once the prompt has been answered, with the name chosen.
    acceptBody(body, false);
    finishIfWhole();
}

// The answer to a try after the first: appended when it continues the file where it stopped, started over
// when it is the whole file anew, tried once more as a plain request when it is neither.
void Download::readRetryHeader(const QByteArray& body, const HttpAnswer& answer)
{
    if (waitAsAsked(answer))
        return;
    const int status = answer.status();
    const bool html = answer.isHtml();
    const std::optional<qint64> wholeSize =
        (status == 200 || status == 206) && !html ? wholeFileSize(answer) : std::nullopt;
    if (m_ask == Ask::Rest && status == 206) {
        const std::optional<HttpAnswer::Range> range = answer.contentRange();
        // A part that names another version than the one asked for, or none, may belong to another file,
        // whatever its range says (a server that ignored If-Range).
        if (range && range->first == m_received && range->total == m_fileSize &&
            answer.strongValidator() == m_askValidator && !html) {
            setState(State::Transferring);
            acceptBody(body);
            finishIfWhole();
            return;
        }
    } else if (wholeSize) {
        // The server ignored the range, or the file changed: this answer is the file, from its first byte.
        startOver(*wholeSize, answer.strongValidator());
        takeDigest(answer);
        acceptBody(body);
        finishIfWhole();
        return;
    } else if (m_ask == Ask::Whole && status == 206 && !html) {
        // A part where the whole was asked for, as on the first answer.
        askWholeAgain();
        return;
    } else if (status != 416 && !(m_ask == Ask::Rest && status == 200)) {
        // Anything else is a try that failed.
        connectionLost(refusalNumber(status), status ? QString::fromLatin1(answer.statusText())
                                                     : QStringLiteral("The server's answer cannot be read"));
        return;
    }
    // A part from another byte or of another file, a range the server cannot give, a size that cannot be
    // read: nothing of it is appended.
    if (m_plainRetryUsed) {
        connectionLost(failures::NotSuccess, QStringLiteral("The server cannot continue the file"));
        return;
    }
    m_plainRetryUsed = true;
    m_ask = Ask::Whole;
    connectNow();
}

// A part came where the whole file was asked for, on the first answer or on a later try: it is asked for
// once more, and a second part ends the download, since saving it would give a file that only looks whole.
void Download::askWholeAgain()
{
    if (m_wholeAskedAgain) {
        fail(failures::NotSuccess,
             QStringLiteral("The server sent part of the file when the whole was asked"));
        return;
    }
    m_wholeAskedAgain = true;
    m_ask = Ask::Whole;
    connectNow();
}

// The server is busy or asks this client to slow down, and says when to come back: the request goes again
// after that, as it was, and the wait counts as a try. Longer waits are not the user's to sit through.
bool Download::waitAsAsked(const HttpAnswer& answer)
{
    if (answer.status() != 503 && answer.status() != 429)
        return false;
    const std::optional<qint64> seconds = answer.retryAfter();
    if (!seconds || *seconds > MaxRetryAfter)
        return false;
    closeConnection();
    m_stallTimer.stop();
    if (m_received > m_furthest) {
        m_furthest = m_received;
        m_failedTries = 0;
    }
    const QString status = QString::fromLatin1(answer.statusText());
    if (m_failedTries >= MaxTries || m_failedTries >= static_cast<int>(m_retryDelays.size())) {
        fail(refusalNumber(answer.status()),
             m_sizeKnown
                 ? QStringLiteral("%1 after %2 of %3 bytes").arg(status).arg(bytesReceived()).arg(m_fileSize)
                 : status);
        return true;
    }
    ++m_failedTries;
    m_waitingAsAsked = true;
    setState(State::WaitingToRetry);
    if (m_sizeKnown)
        showProgress();
    else
        showCaption(QStringLiteral("Waiting 0%  ") + chosenFileName());
    m_retryTimer.start(static_cast<int>(*seconds * m_retryAfterUnit));
    return true;
}

// The file is fetched again from its first byte, over the one connection: another version is never mixed
// with ranges of this one.
void Download::startOver(qint64 newSize, const QByteArray& validator)
{
    dropExtras();
    m_connections = 1;
    m_writer->restart();
    m_fileSize = newSize;
    planWholeFile();
    m_validator = validator;
    if (m_placed)
        m_writer->setResumeInfo(m_url, m_validator, m_fileSize);
    setState(State::Transferring);
    if (m_view) {
        m_view->setSizeText(QString::number(m_fileSize));
        m_view->setBarValue(0);
        m_view->setBarMax(static_cast<float>(m_fileSize));
    }
    showProgress();
}

// The first connection owns the whole file, from its first byte, appending.
void Download::planWholeFile()
{
    m_plan = RangePlan(m_fileSize, {}, m_minPiece);
    m_plan.take(MainOwner);
    m_end = m_fileSize;
    m_appending = true;
    m_received = 0;
    m_sessionStart = 0;
}

void Download::acceptBody(const QByteArray& body, bool show)
{
    if (body.isEmpty())
        return;
    // A range cut short by another connection ends where that one's begins; the file's end is not a limit
    // here, so that an answer longer than it announced is told.
    const QByteArray mine =
        m_end < m_fileSize ? body.first(qBound<qint64>(0, m_end - m_received, body.size())) : body;
    if (!mine.isEmpty()) {
        if (m_appending)
            m_writer->append(mine);
        else
            m_writer->writeAt(m_received, mine);
        if (m_writer->queuedBytes() > FileWriter::HighWater)
            setReading(false);
    }
    moveTo(numbers::add64(m_received, mine.size()));
    // More than the answer announced: every byte is kept in the .part, and the window says the count is
    // wrong. The count is compared whole, not as the bar's single-precision value.
    if (m_received > m_fileSize)
        failures::throwMoreThanAnnounced();
    if (show)
        showProgress();
    finishIfWhole();
}

void Download::moveTo(qint64 position)
{
    m_received = position;
    m_plan.advance(MainOwner, position);
}

void Download::finishIfWhole()
{
    if (m_state != State::Transferring)
        return;
    if (!m_plan.isWhole()) {
        if (m_received >= m_end && m_plan.rangeOf(MainOwner))
            takeNextRange();
        return;
    }
    dropExtras();
    closeConnection();
    m_stallTimer.stop();
    if (!m_placed) {
        setState(State::Arrived);
        return;
    }
    completeFile();
}

void Download::takeDigest(const HttpAnswer& answer)
{
    if (m_urlDigest) {
        m_digest = m_urlDigest;
        return;
    }
    QByteArrayList unreadable;
    m_digest = answer.expectedDigest(unreadable);
    printUnreadable(unreadable, "the answer");
}

void Download::completeFile()
{
    setState(State::Finishing);
    if (m_digest)
        showCaption(QStringLiteral("Verifying  ") + chosenFileName());
    // The second whole file that does not match goes: it is known to be wrong.
    m_writer->complete(m_chosenPath, m_url, m_digest, m_mismatches > 0);
}

// The whole file has another digest than expected: it is fetched once more from its first byte, over one
// connection (ranges of two versions may have met in it), into the .part the writer has emptied.
void Download::onWriterMismatched()
{
    if (m_state != State::Finishing)
        return;
    ++m_mismatches;
    const QString text = QStringLiteral("The file does not match its ") + m_digest->name();
    std::fprintf(stderr, "TarnwickExt: %s; it is fetched again\n", qPrintable(text));
    // Nobody sees the window any more: nothing is fetched for it.
    if (!m_view || !m_view->isLoaded()) {
        fail(failures::DigestMismatch, text);
        return;
    }
    startOver(m_fileSize, m_validator);
    m_furthest = 0;
    m_failedTries = 0;
    m_plainRetryUsed = false;
    m_wholeAskedAgain = false;
    m_ask = Ask::Whole;
    connectNow();
}

QString Download::verifiedText() const
{
    return m_state == State::Complete && m_digest ? m_digest->name() + QStringLiteral(" verified")
                                                  : QString();
}

void Download::onWriterCompleted()
{
    if (m_state != State::Finishing)
        return;
    setState(State::Complete);
    if (!m_view)
        return;
    const qint64 received = bytesReceived();
    m_view->setReceivedText(QString::number(received));
    m_view->setBarValue(static_cast<float>(received));
    m_view->setTitle(numbers::percentText(received, m_fileSize) + QStringLiteral("  ") + chosenFileName());
    m_view->setGotoEnabled(true);
    m_view->setOpenEnabled(true);
    m_view->setMeterEnabled(false);
    if (m_digest)
        m_view->setVerifiedText(verifiedText());
}

void Download::onWriterFailed(int number, const QString& description)
{
    m_writerClosing = false;
    fail(number, description);
}

// The save prompt, up to the user's answer.
void Download::chooseOutputFile()
{
    const QByteArray lastSaveDir = readLastSaveDir();
    QByteArray offered = lastSaveDir + lastPathComponent(m_suggestedName);

    AbstractSaveDialog* dialog = m_view ? m_view->saveDialog() : nullptr;
    if (!dialog)
        throwNotLoaded();
    // A .part that an earlier download of this address left where the prompt opens is offered by its name,
    // so that accepting it continues it (the answer still has to prove it the same file).
    if (const QByteArray folder = lastSaveDir.isEmpty() ? dialog->firstFolder() : lastSaveDir;
        !folder.isEmpty()) {
        const QByteArray left = FileWriter::leftPartFor(folder, {m_url, m_address->url});
        const QByteArray path = (folder.endsWith('/') ? folder : folder + '/') + left;
        if (!left.isEmpty() && !(m_pathTaken && m_pathTaken(path)))
            offered = path;
    }
    // Until the answer, what arrives waits near where the file will most likely go.
    m_writer->hold(lastSaveDir);
    dialog->setFilter(QStringLiteral("MP3 (*.mp3)|*.mp3|All File (*.*)|*.*"));
    dialog->setOptions(SaveOptions);
    dialog->selectFile(offered);
    m_prompt = Prompt::Save;
    dialog->open();
}

void Download::saveDialogReturned()
{
    if (m_prompt != Prompt::Save)
        return;
    m_prompt = Prompt::None;
    try {
        if (takeChosenFile())
            placeFile();
    } catch (const Failure& failure) {
        if (failure.number() == failures::Cancelled)
            stop();
        else
            fail(failure.number(), failure.description());
    }
}

// The save prompt's answer. False when the download ends here (a blank name).
bool Download::takeChosenFile()
{
    AbstractSaveDialog* dialog = m_view ? m_view->saveDialog() : nullptr;
    if (!dialog)
        throwNotLoaded();
    dialog->takeAnswer();

    const QByteArray chosen = dialog->selectedFile();
    writeLastSaveDir(folderOfPath(chosen));

    if (isBlank(chosen)) {
        closeConnection();
        m_stallTimer.stop();
        m_retryTimer.stop();
        // A download that has failed stays failed; otherwise what was held goes with it.
        if (m_state != State::Failed)
            setState(State::Cancelled);
        m_prompt = Prompt::Message;
        m_view->openMessage(QStringLiteral("Shit"));
        return false;
    }
    if (m_pathTaken && m_pathTaken(chosen))
        throw Failure(failures::BadAddress, pathTakenText(QString::fromUtf8(chosen)));
    m_chosenPath = chosen;
    m_chosenFileName = dialog->chosenFileName();
    return true;
}

// The chosen path is known: what is held goes into its .part (replacing whatever was there), or a .part that
// an earlier download of this same file left there is continued.
void Download::placeFile()
{
    const QByteArray part = partPath(m_chosenPath);
    if (isLive()) {
        const std::optional<ByteRanges> kept = provenLeftPart(part);
        if (kept && kept->total() > bytesReceived() && kept->total() < m_fileSize) {
            continueLeftPart(part, *kept, m_validator);
            return;
        }
    }
    m_writer->place(part);
    m_placed = true;
    m_writer->setResumeInfo(m_url, m_validator, m_fileSize);
    switch (m_state) {
    case State::Failed:
        // An error stays as it was shown, buttons included; the bytes it got are kept for a later try.
        m_writer->abandon();
        m_writerClosing = true;
        return;
    case State::Arrived:
        completeFile();
        return;
    default:
        showProgress();
        return;
    }
}

// The same file only when proven so: the total it was part of and the strong validator it was fetched under
// are those of this answer. Equal dates alone are not proof, and a stored value that is no plain header value
// is no validator at all. A part without a record of its ranges holds its first bytes.
std::optional<ByteRanges> Download::provenLeftPart(const QByteArray& part) const
{
    const FileWriter::ResumeInfo left = FileWriter::readResumeInfo(part);
    if (left.totalSize != m_fileSize || m_validator.isEmpty() || !HttpAnswer::isPlainValue(left.validator) ||
        left.validator != m_validator)
        return std::nullopt;
    return left.ranges ? *left.ranges : ByteRanges{{0, qMax<qint64>(0, left.size)}};
}

// An earlier download of this file stopped short and left its .part: the server is asked for the rest of it,
// and the validator it kept decides whether the rest still belongs to those bytes (a 200 starts over).
// The first connection asks for the first range missing, the others for the rest.
void Download::continueLeftPart(const QByteArray& part, const ByteRanges& kept, const QByteArray& validator)
{
    dropExtras();
    closeConnection();
    m_stallTimer.stop();
    m_retryTimer.stop();
    m_writer->resume(part, kept);
    m_placed = true;
    m_plan = RangePlan(m_fileSize, kept, m_minPiece);
    const ByteRanges::Range first = m_plan.take(MainOwner)->range;
    m_received = first.first;
    m_end = first.end;
    // Appends go on after the kept bytes that begin the file: the first connection writes there as long as
    // nothing is kept after them.
    m_appending = kept.ranges().size() <= 1 && kept.prefix() == kept.total();
    m_sessionStart = kept.total();
    m_furthest = m_received;
    m_failedTries = 0;
    m_plainRetryUsed = false;
    m_askValidator = validator;
    m_ask = Ask::Rest;
    showProgress();
    connectNow();
    openExtras();
}

void Download::questionAnswered(bool yes)
{
    if (m_prompt != Prompt::Question)
        return;
    m_prompt = Prompt::None;
    if (!m_view)
        return;
    if (yes)
        m_view->shellOpenUrl(m_url);
    m_view->unload();
}

void Download::messageClosed()
{
    if (m_prompt != Prompt::Message)
        return;
    m_prompt = Prompt::None;
    if (m_view)
        m_view->unload();
}

QString Download::chosenFileName() const
{
    if (!m_chosenFileName.isEmpty())
        return m_chosenFileName;
    const AbstractSaveDialog* dialog = m_view ? m_view->saveDialog() : nullptr;
    return dialog ? dialog->chosenFileName() : QString();
}

void Download::showCaption(const QString& text)
{
    if (m_view)
        m_view->setTitle(text);
}

void Download::showProgress()
{
    emit progressed();
    if (!m_view || m_state == State::Failed)
        return;
    const qint64 received = bytesReceived();
    m_view->setReceivedText(QString::number(received));
    m_view->setBarValue(static_cast<float>(received));
    // Never "100%" before the file is whole and in place: its writer says when that is.
    if (received == m_fileSize && m_placed)
        return;
    QString percent = numbers::percentText(received, m_fileSize);
    if (percent == QStringLiteral("100%"))
        percent = QStringLiteral("99%");
    const QString prefix =
        m_state == State::WaitingToRetry && m_waitingAsAsked ? QStringLiteral("Waiting ")
        : m_state == State::WaitingToRetry || (m_state != State::Transferring && m_failedTries > 0)
            ? QStringLiteral("Reconnecting ")
            : QString();
    m_view->setTitle(prefix + percent + QStringLiteral("  ") + chosenFileName());
}

void Download::onDisconnected()
{
    connectionLost(ClosedNumber, QStringLiteral("The connection closed"));
}

void Download::onErrorOccurred(int number, const QString& description)
{
    connectionLost(number, description);
}

void Download::onStall()
{
    // The writer reads the connection: only the time it has waited on the socket counts, never its disk's.
    if (m_receiving) {
        const qint64 quiet =
            m_receivingOnSocket ? m_sock->receiveQuietFor() : m_writer->socketQuietFor(m_receiveId);
        if (quiet < m_stallTimeout) {
            m_stallTimer.start(static_cast<int>(m_stallTimeout - quiet));
            return;
        }
    }
    const int seconds = (m_stallTimeout + 999) / 1000;
    if (m_state == State::Connecting)
        connectionLost(StalledNumber, QStringLiteral("No connection was made within %1 s").arg(seconds));
    else if (m_state == State::AwaitingAnswer || m_state == State::Transferring)
        connectionLost(StalledNumber, QStringLiteral("Nothing arrived for %1 s").arg(seconds));
}

void Download::connectionLost(int number, const QString& reason)
{
    if (m_state != State::Connecting && m_state != State::AwaitingAnswer && m_state != State::Transferring)
        return;
    closeConnection();
    m_stallTimer.stop();
    // Before the first answer has said how long the file is there is nothing to continue.
    if (!m_sizeKnown) {
        fail(number, reason);
        return;
    }
    if (m_received > m_furthest) {
        m_furthest = m_received;
        m_failedTries = 0;
    }
    if (m_failedTries >= MaxTries || m_failedTries >= static_cast<int>(m_retryDelays.size())) {
        fail(number,
             QStringLiteral("%1 after %2 of %3 bytes").arg(reason).arg(bytesReceived()).arg(m_fileSize));
        return;
    }
    const int delay = m_retryDelays[static_cast<size_t>(m_failedTries)];
    ++m_failedTries;
    m_plainRetryUsed = false;
    m_askValidator = m_validator;
    // A range that others fetch beside it is asked for again as that range, never as the whole file.
    m_ask = (m_received > 0 || m_end < m_fileSize) && !m_validator.isEmpty() ? Ask::Rest : Ask::Whole;
    m_waitingAsAsked = false;
    setState(State::WaitingToRetry);
    showProgress();
    m_retryTimer.start(delay);
}

void Download::fail(int number, const QString& description)
{
    if (m_state == State::Failed || m_state == State::Complete || m_state == State::Cancelled)
        return;
    m_failure = description;
    m_failureNumber = number;
    dropExtras();
    closeConnection();
    m_stallTimer.stop();
    m_retryTimer.stop();
    if (m_placed) {
        m_writer->abandon();
        m_writerClosing = true;
    }
    // The window shows the failure before anyone hears of it: whoever does may take it up again at once.
    if (m_view) {
        m_view->setTitle(QStringLiteral("Error ") + description);
        m_view->setMeterEnabled(false);
        m_view->setOpenEnabled(false);
        m_retryShown = failures::mendedByRetry(number);
        m_view->setRetryOffered(m_retryShown);
        // Goto shows what the failure left, when there is a .part to show.
        m_view->setGotoEnabled(m_placed && QFileInfo::exists(QFile::decodeName(partPath(m_chosenPath))));
    }
    setState(State::Failed);
}

void Download::endAttempt()
{
    dropExtras();
    closeConnection();
    m_readingPaused = false;
    m_stallTimer.stop();
    m_retryTimer.stop();
}

void Download::stop()
{
    endAttempt();
    // While the writer puts the whole file in place it finishes; everything else ends here.
    if (m_state != State::Complete && m_state != State::Failed && m_state != State::Finishing) {
        if (m_placed)
            m_writer->abandon();
        setState(State::Cancelled);
    }
    m_prompt = Prompt::None;
    if (m_view)
        m_view->unload();
}

void Download::showInFolder()
{
    if (isLive())
        return;
    // Only a path the user chose goes to the desktop, never the name that a caller suggested.
    if (m_view && m_state == State::Complete)
        m_view->showInFileManager(m_chosenPath);
    else if (m_view && m_state == State::Failed && m_placed)
        m_view->showInFileManager(partPath(m_chosenPath));
    stop();
}

void Download::openFile()
{
    // The window stays: what it shows is the download going on.
    if (retryable()) {
        retry();
        return;
    }
    if (isLive())
        return;
    if (m_view && m_state == State::Complete)
        m_view->openLocalFile(m_chosenPath);
    stop();
}

QString Download::pathTakenText(const QString& path)
{
    return QStringLiteral("%1 is being written by another download.").arg(path);
}

QByteArray Download::folderOfPath(const QByteArray& path)
{
    const qsizetype last = path.lastIndexOf('/');
    return last < 0 ? QByteArray() : path.left(last + 1);
}

// The first connection has fetched its range and the file is not whole: it takes the next range free, else
// half of the largest one left, over a new connection; with neither it rests while the others finish.
void Download::takeNextRange()
{
    closeConnection();
    m_stallTimer.stop();
    const std::optional<RangePlan::Grant> grant = m_plan.take(MainOwner);
    if (!grant)
        return;
    shorten(grant->shortened);
    m_appending = false;
    m_received = grant->range.first;
    m_end = grant->range.end;
    m_furthest = m_received;
    m_failedTries = 0;
    m_plainRetryUsed = false;
    m_askValidator = m_validator;
    m_ask = Ask::Rest;
    connectNow();
}

bool Download::mainIsResting() const
{
    return m_state == State::Transferring && !m_plan.rangeOf(MainOwner);
}

// Further connections, when the server offers ranges of this version of a big file, as many as the download
// may use and the host has slots free. Each takes its range from the plan, which cuts the first
// connection's short.
void Download::openExtras()
{
    if (!isLive() || !m_rangesOffered || m_fileSize < m_minSplitSize || m_validator.isEmpty() ||
        !HttpAnswer::isPlainValue(m_validator))
        return;
    const QByteArray host = m_address->host + ':' + QByteArray::number(m_address->port);
    while (1 + static_cast<int>(m_extras.size()) < m_connections) {
        auto slot = std::make_unique<HostSlot>(host, false);
        if (!slot->isHeld())
            return;
        const int owner = m_nextOwner++;
        const std::optional<RangePlan::Grant> grant = m_plan.take(owner);
        if (!grant)
            return;
        m_appending = false;
        shorten(grant->shortened);
        m_extras.push_back(std::make_unique<RangeConnection>(
            owner, m_socketFactory(), std::move(slot), *m_writer,
            RangeConnection::Source{*m_address, m_route, m_validator, m_fileSize}));
        RangeConnection& extra = *m_extras.back();
        extra.setRetryDelays(m_retryDelays);
        extra.setStallTimeout(m_stallTimeout);
        connect(&extra, &RangeConnection::progressed, this, &Download::onExtraProgressed);
        connect(&extra, &RangeConnection::ended, this, &Download::onExtraEnded);
        extra.fetch(grant->range);
    }
}

// The owner's range now ends earlier: another connection has taken its second half.
void Download::shorten(const std::optional<int>& owner)
{
    const std::optional<RangePlan::Range> range = owner ? m_plan.rangeOf(*owner) : std::nullopt;
    if (!range)
        return;
    if (*owner == MainOwner) {
        m_end = range->end;
        if (m_receiving && m_receivingOnSocket)
            m_sock->setReceiveLimit(m_end - m_receiveBase);
        else if (m_receiving)
            m_writer->setReceiveLimit(m_receiveId, m_end - m_receiveBase);
        return;
    }
    for (const std::unique_ptr<RangeConnection>& extra : m_extras)
        if (extra->owner() == *owner)
            extra->setEnd(range->end);
}

void Download::onExtraProgressed(int owner, qint64 position)
{
    m_plan.advance(owner, position);
    showProgress();
    finishIfWhole();
}

// An extra connection that has fetched its range takes the next one; one that was refused or kept failing
// gives back what it had not fetched and is not replaced.
void Download::onExtraEnded(int owner, RangeConnection::Outcome outcome)
{
    const auto it = std::find_if(
        m_extras.begin(), m_extras.end(),
        [owner](const std::unique_ptr<RangeConnection>& extra) { return extra->owner() == owner; });
    if (it == m_extras.end())
        return;
    // A first connection of another download may have brought the host past its limit (first connections
    // are never refused): an extra that has finished its range then gives its slot back instead.
    const bool hostFull =
        HostSlot::inUse(m_address->host + ':' + QByteArray::number(m_address->port)) > HostSlot::MaxPerHost;
    if (outcome == RangeConnection::Outcome::Done && !hostFull) {
        if (const std::optional<RangePlan::Grant> grant = m_plan.take(owner)) {
            shorten(grant->shortened);
            (*it)->fetch(grant->range);
            return;
        }
    } else if (outcome != RangeConnection::Outcome::Done) {
        --m_connections;
    }
    m_plan.giveBack(owner);
    // It is still inside its own signal.
    it->release()->deleteLater();
    m_extras.erase(it);
    if (mainIsResting())
        takeNextRange();
}

void Download::dropExtras()
{
    for (std::unique_ptr<RangeConnection>& extra : m_extras) {
        m_plan.giveBack(extra->owner());
        extra->disconnect(this);
        extra->stop();
        extra.release()->deleteLater();
    }
    m_extras.clear();
}
