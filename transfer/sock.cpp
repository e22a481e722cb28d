#include "sock.h"

#include "failure.h"
#include "httpanswer.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QSignalBlocker>
#include <QSslConfiguration>
#include <QSslSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {
// Bytes the socket takes from the network per read. A chunk is written by the download's writer on another
// core: small enough that it is still in the shared cache when written (with several downloads at once a
// megabyte a chunk was copied from memory twice over), large enough that a chunk's event costs little.
// Without a bound a chunk is whatever the kernel buffered, several megabytes.
constexpr qint64 ReadBufferSize = 128 << 10;

QString proxyRefused(const ProxyRoute& route, const QString& why)
{
    return QStringLiteral("The proxy %1 refused the connection: %2").arg(route.name(), why);
}

QString proxyUnreachable(const ProxyRoute& route, const QString& why)
{
    return QStringLiteral("The proxy %1 cannot be reached: %2").arg(route.name(), why);
}

// The socket's own proxy: SOCKS through Qt; an HTTP proxy is spoken to here, over a plain connection to it.
QNetworkProxy socketProxy(const ProxyRoute& route)
{
    if (route.kind != ProxyRoute::Kind::Socks5 && route.kind != ProxyRoute::Kind::Socks5h)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, QString::fromUtf8(route.host), route.port,
                        QString::fromUtf8(route.user), QString::fromUtf8(route.password));
    // socks5:// resolves the name here and hands the proxy an address; socks5h:// hands it the name.
    if (route.kind == ProxyRoute::Kind::Socks5)
        proxy.setCapabilities(proxy.capabilities() &
                              ~QNetworkProxy::Capabilities(QNetworkProxy::HostNameLookupCapability));
    return proxy;
}
// Whether one end of a kernel socket is the address and port that Qt names.
bool isEnd(const sockaddr_storage& end, const QHostAddress& address, quint16 port)
{
    quint16 endPort = 0;
    if (end.ss_family == AF_INET)
        endPort = ntohs(reinterpret_cast<const sockaddr_in&>(end).sin_port);
    else if (end.ss_family == AF_INET6)
        endPort = ntohs(reinterpret_cast<const sockaddr_in6&>(end).sin6_port);
    else
        return false;
    return endPort == port && QHostAddress(reinterpret_cast<const sockaddr*>(&end))
                                  .isEqual(address, QHostAddress::TolerantConversion);
}

// Whether the descriptor that the socket reports is its connection: a kernel socket whose two ends are those
// the socket names. Qt's SOCKS engine, for one, reports a number of its own, which may be any file of the
// process.
bool isOwnConnection(const QTcpSocket& socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    struct stat status = {};
    if (descriptor < 0 || ::fstat(static_cast<int>(descriptor), &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    sockaddr_storage peer = {}, local = {};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return false;
    return isEnd(peer, socket.peerAddress(), socket.peerPort()) &&
           isEnd(local, socket.localAddress(), socket.localPort());
}
} // namespace

Sock::Sock(QObject* parent) : SocketLayer(parent)
{
    wire(m_plain);
}

Sock::~Sock()
{
    abort();
}

void Sock::wire(QTcpSocket& socket)
{
    socket.setReadBufferSize(ReadBufferSize);
    connect(&socket, &QTcpSocket::connected, this, &Sock::onConnected);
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

void Sock::connectToHost(const QByteArray& remoteHost, quint16 remotePort, bool secure,
                         const ProxyRoute& route)
{
    if (!isClosed())
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    m_inbox.clear();
    m_queue.clear();
    m_paused = false;
    m_route = route;
    m_originHost = remoteHost;
    m_originPort = remotePort;
    m_stage = route.isDirect() ? Stage::Open : Stage::ReachingProxy;
    if (route.kind == ProxyRoute::Kind::Unusable) {
        // Going around a proxy the user named would be worse than not going at all.
        enqueue(Event{Kind::Error, failures::SocketErrorBase + QAbstractSocket::ProxyProtocolError,
                      route.problem});
        return;
    }
    const QString host = QString::fromUtf8(remoteHost);
    m_socket = secure ? &tls() : &m_plain;
    m_socket->setProxy(socketProxy(route));
    // Qt's SOCKS engine reads its connection to the proxy whole into a buffer of its own, and tells of what
    // it holds only when more comes: with this buffer bounded, the end of an answer that has all arrived
    // would wait in there unannounced. Through SOCKS the bound would hold nothing back anyway.
    const bool socks = route.kind == ProxyRoute::Kind::Socks5 || route.kind == ProxyRoute::Kind::Socks5h;
    m_socket->setReadBufferSize(socks ? 0 : ReadBufferSize);
    if (route.kind == ProxyRoute::Kind::Http) {
        // To the proxy itself: the request, or the tunnel and TLS with the origin inside it, follows.
        if (secure)
            tls().setPeerVerifyName(host);
        m_socket->connectToHost(QString::fromUtf8(route.host), route.port);
    } else if (secure) {
        // The system's trust store, the host name checked against the certificate: an answer that does not
        // verify ends in the socket's error, never in data. The name is set each time: it outlives a
        // connection, and one through a tunnel sets it to the origin's.
        QSslSocket& socket = tls();
        socket.setPeerVerifyName(host);
        socket.connectToHostEncrypted(host, remotePort);
    } else {
        m_plain.connectToHost(host, remotePort);
    }
}

void Sock::write(const QByteArray& data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        throw Failure(failures::SocketInvalidOperation, QStringLiteral("Invalid operation at current state"));
    if (m_socket->write(data) != data.size())
        throw Failure(failures::SocketErrorBase + m_socket->error(), m_socket->errorString());
}

QByteArray Sock::readAll()
{
    take();
    return std::exchange(m_inbox, QByteArray());
}

void Sock::abort()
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

// The TCP connection is made; through a SOCKS proxy, so is the proxy's handshake.
void Sock::onConnected()
{
    const bool plain = m_socket == &m_plain;
    if (m_stage == Stage::ReachingProxy && m_route.kind == ProxyRoute::Kind::Http) {
        if (!plain) {
            m_stage = Stage::Tunnel;
            m_socket->write(m_route.connectRequest(m_originHost, m_originPort));
            return;
        }
        m_stage = Stage::FirstStatus;
    } else {
        m_stage = Stage::Open;
    }
    // Over TLS the request waits for the certificate: encrypted() tells.
    if (plain)
        enqueue(Event{Kind::Connect, 0, {}});
}

void Sock::onReadyRead()
{
    // While paused the bytes stay in the socket's bounded buffer, and the kernel holds back the sender.
    if (m_paused && m_stage == Stage::Open) {
        const bool waiting = !m_inbox.isEmpty() || m_socket->bytesAvailable() > 0;
        if (waiting && (m_queue.empty() || m_queue.back().kind != Kind::Data))
            enqueue(Event{Kind::Data, 0, {}});
        return;
    }
    take();
    if (m_stage == Stage::Tunnel) {
        readTunnelAnswer();
        return;
    }
    if (m_stage == Stage::FirstStatus && !passFirstStatus(false))
        return;
    if (!m_inbox.isEmpty() && (m_queue.empty() || m_queue.back().kind != Kind::Data))
        enqueue(Event{Kind::Data, 0, {}});
}

int Sock::takeDescriptor()
{
    // Only a connection made straight or to an HTTP proxy is this process's own socket; through SOCKS the
    // bytes come out of Qt's engine, and over TLS out of its decryption.
    const bool ownSocket = m_route.kind == ProxyRoute::Kind::Direct || m_route.kind == ProxyRoute::Kind::Http;
    if (!ownSocket || m_socket != &m_plain || m_stage != Stage::Open ||
        m_plain.state() != QAbstractSocket::ConnectedState || !m_queue.empty() || !m_inbox.isEmpty() ||
        m_plain.bytesAvailable() > 0 || m_plain.bytesToWrite() > 0 || !isOwnConnection(m_plain))
        return -1;
    const int fd = ::fcntl(static_cast<int>(m_plain.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Closing this descriptor leaves the connection to the duplicate: no shutdown goes to the peer.
    const QSignalBlocker blocker(m_plain);
    m_plain.abort();
    return fd;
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

// The HTTP proxy's answer to CONNECT: a success starts TLS with the origin, checked as without a proxy;
// anything else is the proxy's refusal.
void Sock::readTunnelAnswer()
{
    const qsizetype end = HttpAnswer::headerSize(m_inbox);
    if (end == HttpAnswer::TooLong) {
        failProxy(proxyRefused(m_route, QStringLiteral("its answer cannot be read")));
        return;
    }
    if (end == 0)
        return;
    const HttpAnswer answer = HttpAnswer::parse(QByteArrayView(m_inbox).first(end));
    // Nothing of the proxy's may reach the download; nothing of the origin's can have come yet.
    m_inbox.clear();
    if (!answer.hasStatusLine() || answer.isRefused()) {
        failProxy(proxyRefused(m_route, QString::fromLatin1(answer.statusText())));
        return;
    }
    m_stage = Stage::Open;
    tls().startClientEncryption();
}

// Plain http through an HTTP proxy: a 407 answers for the proxy, not the origin, and is told as the proxy's
// refusal. False while the status line is incomplete, or when the refusal has ended the connection.
bool Sock::passFirstStatus(bool closing)
{
    const qsizetype lf = m_inbox.indexOf('\n');
    if (lf < 0 && !closing && m_inbox.size() <= HttpAnswer::MaxHeaderSize)
        return false;
    m_stage = Stage::Open;
    const HttpAnswer answer =
        HttpAnswer::parse(QByteArrayView(m_inbox).first(lf < 0 ? m_inbox.size() : lf + 1));
    if (answer.hasStatusLine() && answer.status() == 407) {
        failProxy(proxyRefused(m_route, QString::fromLatin1(answer.statusText())));
        return false;
    }
    return true;
}

void Sock::failProxy(const QString& description)
{
    {
        const QSignalBlocker blocker(m_socket);
        m_socket->abort();
    }
    m_inbox.clear();
    m_queue.clear();
    m_stage = Stage::Open;
    enqueue(Event{Kind::Error, failures::SocketErrorBase + QAbstractSocket::ProxyProtocolError, description});
}

void Sock::onDisconnected()
{
    take();
    if (m_stage == Stage::Tunnel) {
        readTunnelAnswer();
        if (m_stage == Stage::Tunnel)
            failProxy(proxyRefused(m_route, QStringLiteral("it closed the connection")));
        return;
    }
    if (m_stage == Stage::FirstStatus && !passFirstStatus(true))
        return;
    // Bytes that came with the close are still to be handed over, before the close itself.
    onReadyRead();
    enqueue(Event{Kind::Close, 0, {}});
}

void Sock::onSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // the peer closing is told by disconnected()
    enqueue(Event{Kind::Error, failures::SocketErrorBase + error, proxyErrorText(error)});
}

// The socket's error as the window tells it: naming the proxy while the way to the origin goes through it.
QString Sock::proxyErrorText(QAbstractSocket::SocketError error) const
{
    const QString text = m_socket->errorString();
    switch (m_stage) {
    case Stage::Open:
        return text;
    case Stage::Tunnel:
    case Stage::FirstStatus:
        return proxyRefused(m_route, text);
    case Stage::ReachingProxy:
        break;
    }
    if (m_route.kind == ProxyRoute::Kind::Http)
        return proxyUnreachable(m_route, text);
    switch (error) {
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return proxyUnreachable(m_route, text);
    case QAbstractSocket::HostNotFoundError:
        // socks5:// looks the origin's name up here, before the proxy is asked anything.
        if (m_route.kind == ProxyRoute::Kind::Socks5)
            return text;
        break;
    default:
        break;
    }
    return proxyRefused(m_route, text);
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
        emit connected();
        break;
    case Kind::Data:
        take();
        if (!m_inbox.isEmpty())
            emit readyRead();
        break;
    case Kind::Close:
        emit disconnected();
        break;
    case Kind::Error:
        emit errorOccurred(event.number, event.description);
        break;
    }
    if (alive)
        schedule();
}
