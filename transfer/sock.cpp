#include "sock.h"

#include "failure.h"

#include <QPointer>
#include <QSignalBlocker>
#include <QSslConfiguration>
#include <QSslSocket>

#include <limits>

namespace {
// Bytes the socket takes from the network per read: a chunk stays small enough to be copied while still in
// the processor's cache, and large enough that bringing the window up to date once per chunk costs little.
// Without a bound a chunk is whatever the kernel buffered, several megabytes.
constexpr qint64 ReadBufferSize = 1 << 20;
} // namespace

Sock::Sock(QObject* parent) : SocketLayer(parent)
{
    wire(m_plain);
    connect(&m_plain, &QTcpSocket::connected, this, [this] { enqueue(Event{Kind::Connect, 0, {}}); });
}

Sock::~Sock()
{
    Close();
}

void Sock::wire(QTcpSocket& socket)
{
    socket.setReadBufferSize(ReadBufferSize);
    connect(&socket, &QTcpSocket::readyRead, this, &Sock::onReadyRead);
    connect(&socket, &QTcpSocket::disconnected, this, &Sock::onDisconnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &Sock::onSocketError);
}

// Made on the first https address only: the TLS library is loaded with it, and a plain download never pays
// for that.
QSslSocket& Sock::tls()
{
    if (!m_tls) {
        m_tls = std::make_unique<QSslSocket>();
        wire(*m_tls);
        // The request goes out once the certificate has been verified, not at the TCP connection.
        connect(m_tls.get(), &QSslSocket::encrypted, this, [this] { enqueue(Event{Kind::Connect, 0, {}}); });
        QSslConfiguration config = m_tls->sslConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        m_tls->setSslConfiguration(config);
    }
    return *m_tls;
}

bool Sock::isClosed() const
{
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

void Sock::Connect(const QByteArray& remoteHost, quint16 remotePort, bool secure)
{
    if (!isClosed())
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    m_inbox.clear();
    m_queue.clear();
    m_paused = false;
    const QString host = QString::fromUtf8(remoteHost);
    if (secure) {
        // The system's trust store, the host name checked against the certificate: an answer that does not
        // verify ends in the socket's error, never in data.
        QSslSocket& socket = tls();
        m_socket = &socket;
        socket.connectToHostEncrypted(host, remotePort);
    } else {
        m_socket = &m_plain;
        m_plain.connectToHost(host, remotePort);
    }
}

void Sock::SendData(const QByteArray& data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    if (m_socket->write(data) != data.size())
        throw Failure(failures::SocketErrorBase + m_socket->error(), m_socket->errorString());
}

QByteArray Sock::GetData()
{
    take();
    return std::exchange(m_inbox, QByteArray());
}

void Sock::Close()
{
    {
        const QSignalBlocker blocker(m_socket);
        m_socket->abort();
    }
    m_inbox.clear();
    m_queue.clear();
}

void Sock::take()
{
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return;
    // Asking for exactly what is buffered lets the socket hand its buffer over without copying it.
    if (m_inbox.isEmpty())
        m_inbox = m_socket->read(available);
    else
        m_inbox += m_socket->read(available);
    if (available >= ReadBufferSize) {
        // A full read buffer may have switched the socket's read notification off; only a read that reaches
        // past the buffered bytes switches it on again, so that the rest of the body keeps coming.
        char next = 0;
        if (m_socket->read(&next, 1) == 1)
            m_inbox.append(next);
    }
}

void Sock::onReadyRead()
{
    // While paused the bytes stay in the socket's bounded buffer, and the kernel holds back the sender.
    if (!m_paused)
        take();
    const bool waiting = !m_inbox.isEmpty() || m_socket->bytesAvailable() > 0;
    if (waiting && (m_queue.empty() || m_queue.back().kind != Kind::Data))
        enqueue(Event{Kind::Data, 0, {}});
}

void Sock::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    if (!paused) {
        onReadyRead();
        schedule();
    }
}

void Sock::onDisconnected()
{
    // Bytes that came with the close are still to be handed over, before the close itself.
    onReadyRead();
    enqueue(Event{Kind::Close, 0, {}});
}

void Sock::onSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // the peer closing is told by disconnected()
    enqueue(
        Event{Kind::Error, static_cast<qint16>(failures::SocketErrorBase + error), m_socket->errorString()});
}

void Sock::enqueue(Event event)
{
    m_queue.push_back(std::move(event));
    schedule();
}

void Sock::schedule()
{
    if (m_pumpScheduled || m_queue.empty())
        return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(this, &Sock::pump, Qt::QueuedConnection);
}

// Delivers one event per turn of the event loop, so that other events run between them.
void Sock::pump()
{
    m_pumpScheduled = false;
    if (m_paused || m_queue.empty())
        return;
    Event event = std::move(m_queue.front());
    m_queue.pop_front();

    const QPointer<Sock> alive(this);
    switch (event.kind) {
    case Kind::Connect:
        emit Connected();
        break;
    case Kind::Data:
        take();
        if (!m_inbox.isEmpty())
            emit DataArrival(
                static_cast<qint32>(qMin<qsizetype>(m_inbox.size(), std::numeric_limits<qint32>::max())));
        break;
    case Kind::Close:
        emit Closed();
        break;
    case Kind::Error:
        emit Error(event.number, event.description);
        break;
    }
    if (alive)
        schedule();
}
