#pragma once

#include "address.h"
#include "byteranges.h"
#include "proxy.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

class FileWriter;
class HostSlot;
class HttpAnswer;
class SocketLayer;

// One connection beside a download's first, fetching one range of the file at a time into the download's
// writer at the range's place. Its answer is used only when it is a 206 for exactly the range asked, of the
// same version (strong validator) and total; anything else, or a connection that is refused or reset before
// that, ends it as Refused and it is not tried again. Once a range has come through it, a drop or a stall is
// tried again from where it stopped, with the waits and the five tries of the first connection.
class RangeConnection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RangeConnection)

public:
    // What every range of the download is asked from: the address after redirects, the route to it, the
    // version and the total the first answer gave.
    struct Source
    {
        Address address;
        ProxyRoute route;
        QByteArray validator;
        qint64 size = 0;
    };
    enum class Outcome { Done, Refused, Failed };
    Q_ENUM(Outcome)

    // owner names it in the download's plan and in the writer's receives.
    RangeConnection(int owner, std::unique_ptr<SocketLayer> socket, std::unique_ptr<HostSlot> slot,
                    FileWriter& writer, const Source& source, QObject* parent = nullptr);
    ~RangeConnection() override;

    int owner() const { return m_owner; }
    // Fetches [range.first, range.end), its tries counted anew.
    void fetch(const ByteRanges::Range& range);
    // The range was cut short by another connection taking its second half.
    void setEnd(qint64 end);
    qint64 position() const { return m_position; }
    // Closes the connection and frees its slot on the host, nothing signalled.
    void stop();

    void setRetryDelays(const std::vector<int>& milliseconds) { m_retryDelays = milliseconds; }
    void setStallTimeout(int milliseconds) { m_stallTimeout = milliseconds; }

signals:
    void progressed(int owner, qint64 position);
    // The range is fetched (Done), or what is left of it is given up.
    void ended(int owner, RangeConnection::Outcome outcome);

private:
    enum class Stage { Idle, Connecting, AwaitingAnswer, Body, WaitingToRetry };

    void connectNow();
    void onConnected();
    void onReadyRead();
    void onStall();
    void onArrived(quint32 id);
    void onSocketArrived(quint32 id, qint64 received);
    void onReceiveEnded(quint32 id, int code, qint64 received);
    bool accepts(const HttpAnswer& answer) const;
    void takeBody(const QByteArray& chunk);
    void handOver();
    void moveTo(qint64 position);
    void lost();
    void end(Outcome outcome);
    void close();

    int m_owner;
    std::unique_ptr<SocketLayer> m_sock;
    std::unique_ptr<HostSlot> m_slot;
    FileWriter& m_writer;
    Source m_source;
    Stage m_stage = Stage::Idle;
    qint64 m_position = 0;
    qint64 m_end = 0;
    // The end of the range the request out asked for.
    qint64 m_askedEnd = 0;
    // An answer for this range has been used: a drop after it is tried again.
    bool m_worked = false;
    qint64 m_furthest = 0;
    int m_failedTries = 0;
    QByteArray m_headerBlock;
    bool m_receiving = false;
    // The socket's own thread writes the body (TLS), not the writer off the descriptor.
    bool m_receivingOnSocket = false;
    quint32 m_receiveId = 0;
    quint32 m_receives = 0;
    qint64 m_receiveBase = 0;
    QTimer m_retryTimer;
    QTimer m_stallTimer;
    std::vector<int> m_retryDelays;
    int m_stallTimeout = 30000;
};
