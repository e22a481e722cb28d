/*
 * Fetches one byte range of a file over its own connection, and after a drop goes on from the
 * position reached. fetch connects, onConnected asks for the range, onReadyRead checks the answer
 * and writes the first body bytes, and handOver then lets the writer or the socket's thread
 * receive the rest, reporting back by receive id. Progress goes through moveTo, which ends the
 * range once m_position reaches m_end. Drops and stalls meet in lost, which retries or gives up.
 * m_stage tells which signals still count.
 */
#include "rangeconnection.h"

#include "download.h"
#include "failure.h"
#include "filewriter.h"
#include "hostslots.h"
#include "httpanswer.h"
#include "socketlayer.h"

RangeConnection::RangeConnection(int owner, std::unique_ptr<SocketLayer> socket,
                                 std::unique_ptr<HostSlot> slot, FileWriter& writer, const Source& source,
                                 QObject* parent)
    : QObject(parent), m_owner(owner), m_sock(std::move(socket)), m_slot(std::move(slot)), m_writer(writer),
      m_source(source)
{
    connect(m_sock.get(), &SocketLayer::connected, this, &RangeConnection::onConnected);
    connect(m_sock.get(), &SocketLayer::readyRead, this, &RangeConnection::onReadyRead);
    connect(m_sock.get(), &SocketLayer::disconnected, this, &RangeConnection::lost);
    connect(m_sock.get(), &SocketLayer::errorOccurred, this, &RangeConnection::lost);
    connect(m_sock.get(), &SocketLayer::arrived, this, &RangeConnection::onSocketArrived);
    connect(m_sock.get(), &SocketLayer::receiveEnded, this, &RangeConnection::onReceiveEnded);
    // The writer is held by reference and must outlive this object, whose destructor calls close,
    // which may still end a receive on it.
    connect(&m_writer, &FileWriter::arrived, this, &RangeConnection::onArrived);
    connect(&m_writer, &FileWriter::receiveEnded, this, &RangeConnection::onReceiveEnded);
    connect(&m_writer, &FileWriter::drained, this, [this] { m_sock->setPaused(false); });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &RangeConnection::connectNow);
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &RangeConnection::onStall);
}

RangeConnection::~RangeConnection()
{
    close();
}

void RangeConnection::fetch(const ByteRanges::Range& range)
{
    m_position = range.first;
    m_end = range.end;
    m_furthest = range.first;
    m_failedTries = 0;
    // Cleared per range, not per try: once one answer has been accepted, later drops of the same
    // range are retried.
    m_worked = false;
    connectNow();
}

void RangeConnection::setEnd(qint64 end)
{
    m_end = end;
    // Limits count from where the receive began: with m_receiveBase 1000, an end moved to 3000
    // gives a limit of 2000.
    if (m_receiving && m_receivingOnSocket)
        m_sock->setReceiveLimit(m_end - m_receiveBase);
    else if (m_receiving)
        m_writer.setReceiveLimit(m_receiveId, m_end - m_receiveBase);
    else if (m_stage == Stage::Body && m_position >= m_end)
        // Not from inside the download's own handling of the connection that took the rest.
        QMetaObject::invokeMethod(
            this, [this] { moveTo(m_position); }, Qt::QueuedConnection);
}

void RangeConnection::connectNow()
{
    close();
    m_headerBlock.clear();
    m_stage = Stage::Connecting;
    m_sock->connectToHost(m_source.address.host, m_source.address.port, m_source.address.secure,
                          m_source.route);
    m_stallTimer.start(m_stallTimeout);
}

void RangeConnection::onConnected()
{
    if (m_stage != Stage::Connecting)
        return;
    m_stage = Stage::AwaitingAnswer;
    // setEnd may move m_end while the answer is on its way, so accepts checks against the end that
    // was asked. For m_position 1000 and m_end 5000 the request says bytes=1000-4999, as the last
    // byte in an HTTP range is inclusive.
    m_askedEnd = m_end;
    const QByteArray range = "Range: bytes=" + QByteArray::number(m_position) + '-' +
                             QByteArray::number(m_end - 1) + "\r\nIf-Range: " + m_source.validator + "\r\n";
    try {
        m_sock->write(Download::buildRequest(m_source.route.requestTarget(m_source.address),
                                             m_source.address.hostLine,
                                             m_source.route.requestHeaderLines() + range));
    } catch (const Failure&) {
    }
    m_stallTimer.start(m_stallTimeout);
}

void RangeConnection::onReadyRead()
{
    QByteArray chunk = m_sock->readAll();
    m_stallTimer.start(m_stallTimeout);
    if (m_stage == Stage::AwaitingAnswer) {
        // The blank line may be split between chunks: when the block so far ends in LF CR, the LF
        // that completes it comes next, so the search steps back two bytes.
        const qsizetype searchFrom = qMax<qsizetype>(0, m_headerBlock.size() - 2);
        m_headerBlock += chunk;
        const qsizetype size = HttpAnswer::headerSize(m_headerBlock, searchFrom);
        if (size == 0)
            return;
        if (size == HttpAnswer::TooLong ||
            !accepts(HttpAnswer::parse(QByteArrayView(m_headerBlock).first(size)))) {
            end(Outcome::Refused);
            return;
        }
        m_worked = true;
        m_stage = Stage::Body;
        chunk = std::exchange(m_headerBlock, QByteArray()).sliced(size);
    }
    if (m_stage == Stage::Body) {
        takeBody(chunk);
        if (m_stage == Stage::Body)
            handOver();
    }
}

// Only exactly the range asked, of the version and total of the first answer: anything else may be another
// file's bytes, or a server that does not want this connection.
bool RangeConnection::accepts(const HttpAnswer& answer) const
{
    const std::optional<HttpAnswer::Range> range = answer.contentRange();
    const std::optional<qint64> length = answer.contentLength();
    return answer.status() == 206 && !answer.lengthUnreadable() && range && range->first == m_position &&
           range->last == m_askedEnd - 1 && range->total == m_source.size &&
           (!length || *length == m_askedEnd - m_position) && answer.strongValidator() == m_source.validator;
}

void RangeConnection::takeBody(const QByteArray& chunk)
{
    const QByteArray mine = chunk.first(qMin(chunk.size(), m_end - m_position));
    if (!mine.isEmpty()) {
        m_writer.writeAt(m_position, mine);
        // Reading pauses while the writer has too much queued and resumes on its drained signal,
        // which bounds the memory held.
        if (m_writer.queuedBytes() > FileWriter::HighWater)
            m_sock->setPaused(true);
    }
    moveTo(m_position + mine.size());
}

// The rest of the range comes straight off the connection into the writer, past this thread: by the writer
// off the descriptor, or, over TLS, by the socket's own thread.
void RangeConnection::handOver()
{
    if (m_receiving)
        return;
    const int socket = m_writer.canReceive() ? m_sock->takeDescriptor() : -1;
    // The owner fills the top 8 bits and the receive count the low 24, so connections sharing the
    // writer can tell their signals apart: owner 2 with count 1 gives 33554433.
    const quint32 id = (static_cast<quint32>(m_owner) << 24) | ((m_receives + 1) & 0xffffff);
    if (socket < 0 && !m_sock->receiveInto(m_writer, m_end - m_position, id, m_position))
        return;
    ++m_receives;
    m_receiving = true;
    m_receivingOnSocket = socket < 0;
    m_receiveBase = m_position;
    m_receiveId = id;
    if (socket >= 0)
        m_writer.receive(socket, m_end - m_position, m_receiveId, m_position);
}

void RangeConnection::onArrived(quint32 id)
{
    if (!m_receiving || m_receivingOnSocket || id != m_receiveId)
        return;
    m_writer.acknowledgeArrival(id);
    m_stallTimer.start(m_stallTimeout);
    moveTo(m_receiveBase + m_writer.receivedBytes(id));
}

void RangeConnection::onSocketArrived(quint32 id, qint64 received)
{
    if (!m_receiving || !m_receivingOnSocket || id != m_receiveId)
        return;
    m_stallTimer.start(m_stallTimeout);
    moveTo(m_receiveBase + received);
}

// From the writer or from the socket, whichever receives: their ids never meet.
void RangeConnection::onReceiveEnded(quint32 id, int code, qint64 received)
{
    if (!m_receiving || id != m_receiveId)
        return;
    // Cleared first, so that a close reached through moveTo does not end this receive a second
    // time.
    m_receiving = false;
    moveTo(m_receiveBase + received);
    Q_UNUSED(code); // a range ended short, however, is a drop
    if (m_stage == Stage::Body)
        lost();
}

void RangeConnection::moveTo(qint64 position)
{
    m_position = qMin(position, m_end);
    emit progressed(m_owner, m_position);
    if (m_stage == Stage::Body && m_position >= m_end)
        end(Outcome::Done);
}

void RangeConnection::onStall()
{
    if (m_receiving) {
        // The timer restarts only on what this thread is told, so the receiving side is asked how
        // long it has really been quiet. With a timeout of 30000 ms and 12000 ms of quiet, the
        // timer runs 18000 ms more.
        const qint64 quiet =
            m_receivingOnSocket ? m_sock->receiveQuietFor() : m_writer.socketQuietFor(m_receiveId);
        if (quiet < m_stallTimeout) {
            m_stallTimer.start(static_cast<int>(m_stallTimeout - quiet));
            return;
        }
    }
    lost();
}

// The connection ended before its range did: tried again when it had worked, under the first connection's
// rule (a try that gets further starts the count anew), else given up.
void RangeConnection::lost()
{
    // A dropped connection can signal both an error and a disconnection; the first call handles it
    // and the second finds the stage changed.
    if (m_stage == Stage::Idle || m_stage == Stage::WaitingToRetry)
        return;
    if (!m_worked) {
        end(Outcome::Refused);
        return;
    }
    const qint64 before = m_position;
    close();
    // The socket's thread may have written more than it had told.
    if (m_position != before)
        emit progressed(m_owner, m_position);
    if (m_position > m_furthest) {
        m_furthest = m_position;
        m_failedTries = 0;
    }
    // The second test keeps the index below within m_retryDelays.
    if (m_failedTries >= Download::MaxTries || m_failedTries >= static_cast<int>(m_retryDelays.size())) {
        end(Outcome::Failed);
        return;
    }
    m_stage = Stage::WaitingToRetry;
    m_retryTimer.start(m_retryDelays[static_cast<size_t>(m_failedTries++)]);
}

void RangeConnection::end(Outcome outcome)
{
    // Closed before the signal, so that its receiver may call fetch at once.
    close();
    emit ended(m_owner, outcome);
}

// Ends without the ended signal and gives up the host slot, which end keeps.
void RangeConnection::stop()
{
    close();
    m_slot.reset();
}

void RangeConnection::close()
{
    // Set before the abort below: a disconnection signalled by it then finds Idle, and lost
    // ignores it.
    m_stage = Stage::Idle;
    m_stallTimer.stop();
    m_retryTimer.stop();
    m_sock->setPaused(false);
    // What the socket's thread has written up to here is what the file keeps, and the count; aborting first
    // would forget it.
    if (m_receiving && m_receivingOnSocket) {
        m_receiving = false;
        m_position = qMin(m_receiveBase + m_sock->endReceive(), m_end);
    }
    m_sock->abort();
    if (m_receiving) {
        // The writer is told how much of its receive has been counted, the same point from which a
        // retry asks again.
        m_receiving = false;
        m_writer.endReceive(m_receiveId, m_position - m_receiveBase);
    }
}
