#include "address.h"
#include "countedsock.h"
#include "fakeview.h"
#include "filewriter.h"
#include "proxy.h"
#include "testpeer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

namespace {

const char ProxyAddress[] = "127.0.0.9";
constexpr quint16 ProxyPort = 3128;
// Nothing listens there.
constexpr quint16 DeadPort = 3999;
const char OriginHost[] = "origin.tarnwick.test";
const QByteArray Body = QByteArrayLiteral("hello");

const char* const Variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

QString dataFile(const char* name)
{
    return QStringLiteral(TARNWICK_TEST_DATA "/") + QLatin1String(name);
}

QByteArray readData(const char* name)
{
    QFile file(dataFile(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray expectedRequest(const QByteArray& target, const QByteArray& host, const QByteArray& extra = {})
{
    // clang-format off
    return "GET " + target + " HTTP/1.0\r\n"
           "Connection: Keep -Alive\r\n"
           "User-Agent: Tarnwick [en] (Win98; U)\r\n"
           "Host: " + host + "\r\n"
           "Accept: */*\r\n"
           "Accept-Encoding: identity\r\n"
           "Accept-Language: en\r\n"
           "Accept-Charset: iso-8859-1,*,utf-8\r\n" + extra +
           "\r\n";
    // clang-format on
}

QByteArray basic(const QByteArray& credentials)
{
    return "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
}

quint16 readPort(QByteArrayView bytes)
{
    return static_cast<quint16>((static_cast<uchar>(bytes[0]) << 8) | static_cast<uchar>(bytes[1]));
}

} // namespace

// A proxy on loopback that is its own origin: an HTTP proxy (a proxied GET, or CONNECT and then TLS with the
// test authority's certificate for origin.tarnwick.test) or a SOCKS 5 proxy (then TLS when port 443 is
// asked for). It records how it was asked, and the origin answers every request with a five-byte file.
class FakeProxy final : public QTcpServer
{
public:
    enum class Protocol { Http, Socks5 };

    explicit FakeProxy(Protocol protocol) : m_protocol(protocol)
    {
        listen(QHostAddress(QString::fromLatin1(ProxyAddress)), ProxyPort);
    }

    // Sent instead of accepting the CONNECT or the proxied GET, the connection then closed.
    QByteArray refusal;
    // The CONNECT is not answered: the connection closes.
    bool closeUnanswered = false;
    // The SOCKS proxy takes only a user name and password.
    bool wantsCredentials = false;
    // The file the origin answers with.
    QByteArray body = Body;

    int connections = 0;
    QByteArray connectHead;
    // "user:password" as the SOCKS client sent them, and the origin it asked for: "host:port", the address
    // in the request's own form (0x01 IPv4, 0x03 a name).
    QByteArray socksCredentials;
    QByteArray socksTarget;
    char socksAddressType = 0;
    // What reached the origin, through the tunnel if there was one.
    QByteArray request;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(QSslCertificate(readData("origin.pem")));
        socket->setPrivateKey(QSslKey(readData("origin.key"), QSsl::Ec));
        auto link = std::make_shared<Link>();
        link->stage = m_protocol == Protocol::Http ? Stage::HttpHead : Stage::Greeting;
        connect(socket, &QSslSocket::readyRead, this, [this, socket, link] {
            link->buffer += socket->readAll();
            while (step(*socket, *link)) {
            }
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    enum class Stage { HttpHead, Greeting, Credentials, SocksRequest, Origin, Done };
    struct Link
    {
        Stage stage;
        QByteArray buffer;
    };

    // Takes one message from the buffer; false when more bytes are needed.
    bool step(QSslSocket& socket, Link& link)
    {
        QByteArray& in = link.buffer;
        switch (link.stage) {
        case Stage::HttpHead: {
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const QByteArray head = in.left(end + 4);
            in.remove(0, end + 4);
            const bool tunnel = head.startsWith("CONNECT ");
            if (tunnel)
                connectHead = head;
            if (closeUnanswered || !refusal.isEmpty()) {
                socket.write(refusal);
                socket.disconnectFromHost();
                link.stage = Stage::Done;
                return false;
            }
            if (!tunnel)
                return answer(socket, link, head);
            socket.write("HTTP/1.1 200 Connection established\r\n\r\n");
            socket.startServerEncryption();
            link.stage = Stage::Origin;
            return true;
        }
        case Stage::Greeting: {
            if (in.size() < 2 || in.size() < 2 + static_cast<uchar>(in[1]))
                return false;
            const QByteArray methods = in.mid(2, static_cast<uchar>(in[1]));
            in.remove(0, 2 + methods.size());
            const char method = wantsCredentials ? '\x02' : '\x00';
            if (!methods.contains(method)) {
                socket.write(QByteArray("\x05\xff", 2));
                socket.disconnectFromHost();
                link.stage = Stage::Done;
                return false;
            }
            socket.write(QByteArray("\x05", 1) + method);
            link.stage = wantsCredentials ? Stage::Credentials : Stage::SocksRequest;
            return true;
        }
        case Stage::Credentials: {
            if (in.size() < 2)
                return false;
            const int userLength = static_cast<uchar>(in[1]);
            if (in.size() < 3 + userLength ||
                in.size() < 3 + userLength + static_cast<uchar>(in[2 + userLength]))
                return false;
            const int passwordLength = static_cast<uchar>(in[2 + userLength]);
            socksCredentials = in.mid(2, userLength) + ':' + in.mid(3 + userLength, passwordLength);
            in.remove(0, 3 + userLength + passwordLength);
            socket.write(QByteArray("\x01\x00", 2));
            link.stage = Stage::SocksRequest;
            return true;
        }
        case Stage::SocksRequest: {
            if (in.size() < 5)
                return false;
            socksAddressType = in[3];
            qsizetype length = 0;
            QByteArray host;
            if (socksAddressType == 1) {
                length = 4 + 4 + 2;
                if (in.size() >= length)
                    host = QHostAddress(qFromBigEndian<quint32>(in.constData() + 4)).toString().toLatin1();
            } else if (socksAddressType == 3) {
                length = 5 + static_cast<uchar>(in[4]) + 2;
                host = in.mid(5, static_cast<uchar>(in[4]));
            } else {
                length = 4 + 16 + 2;
                host = "IPv6";
            }
            if (in.size() < length)
                return false;
            const quint16 port = readPort(QByteArrayView(in).sliced(length - 2));
            socksTarget = host + ':' + QByteArray::number(port);
            in.remove(0, length);
            socket.write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            if (port == 443)
                socket.startServerEncryption();
            link.stage = Stage::Origin;
            return true;
        }
        case Stage::Origin: {
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const QByteArray head = in.left(end + 4);
            in.remove(0, end + 4);
            return answer(socket, link, head);
        }
        case Stage::Done:
            return false;
        }
        return false;
    }

    bool answer(QSslSocket& socket, Link& link, const QByteArray& head)
    {
        request = head;
        socket.write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                     body);
        socket.disconnectFromHost();
        link.stage = Stage::Done;
        return false;
    }

    Protocol m_protocol;
};

// Proxies as the environment names them: which route each address takes, the bytes that go to an HTTP
// proxy, tunnels with TLS to the origin, SOCKS 5, and the captions of a proxy that refuses or cannot be
// reached.
class tst_Proxy final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void routes_data();
    void routes();
    void throughHttpProxy_data();
    void throughHttpProxy();
    void loopbackGoesDirect();
    void tunnel_data();
    void tunnel();
    void tunnelChecksTheOriginsCertificate();
    void socks_data();
    void socks();
    void socks5LooksTheNameUpHere();
    void writerReadsOnlyItsOwnSocket_data();
    void writerReadsOnlyItsOwnSocket();
    void refusals_data();
    void refusals();

private:
    void setEnvironment(const QStringList& settings);
    void startDownload(FakeView& win, const QByteArray& url);
    void expectSaved(FakeView& win, const QByteArray& body = Body);

    std::unique_ptr<QTemporaryDir> m_out;
};

void tst_Proxy::initTestCase()
{
    testSettings::useTemporaryHome();
    // The test authority is trusted in this process only, as the system's store would trust it.
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(dataFile("ca.pem"));
    QCOMPARE(authority.size(), 1);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(config);
}

void tst_Proxy::init()
{
    for (const char* name : Variables)
        qunsetenv(name);
    m_out = std::make_unique<QTemporaryDir>();
    testSettings::clear();
}

void tst_Proxy::cleanup()
{
    for (const char* name : Variables)
        qunsetenv(name);
    m_out.reset();
}

// As the server does before it ends: a writer's thread still finishing when the process ends would be a leak.
void tst_Proxy::cleanupTestCase()
{
    QVERIFY(FileWriter::waitForAll(10000));
}

// "name=value" each; a value may be empty.
void tst_Proxy::setEnvironment(const QStringList& settings)
{
    for (const QString& setting : settings) {
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        qputenv(setting.left(equals).toLatin1().constData(), setting.mid(equals + 1).toUtf8());
    }
}

void tst_Proxy::startDownload(FakeView& win, const QByteArray& url)
{
    win.dialog.chosenPath = QFile::encodeName(m_out->filePath(QStringLiteral("a.mp3")));
    win.start(url, "a.mp3");
}

void tst_Proxy::expectSaved(FakeView& win, const QByteArray& body)
{
    QTRY_COMPARE(win.lastCaption(), QStringLiteral("100%  a.mp3"));
    QFile saved(m_out->filePath(QStringLiteral("a.mp3")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes.size(), body.size());
    QVERIFY(bytes == body);
}

void tst_Proxy::routes_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");

    using K = ProxyRoute::Kind;
    const QByteArray web = "http://www.example.com/a.mp3";
    const QByteArray secure = "https://www.example.com/a.mp3";
    const auto direct = [](const char* name, const QStringList& environment, const QByteArray& url) {
        QTest::newRow(name) << environment << url << int(K::Direct) << QByteArray() << 0 << QByteArray()
                            << QByteArray();
    };
    const auto via = [](const char* name, const QStringList& environment, const QByteArray& url, K kind,
                        const QByteArray& host, int port) {
        QTest::newRow(name) << environment << url << int(kind) << host << port << QByteArray()
                            << QByteArray();
    };
    const QStringList httpProxy{QStringLiteral("http_proxy=http://p.test:3128")};
    const QStringList allProxy{QStringLiteral("all_proxy=http://p.test:3128")};

    // Which variable serves which scheme, and in which order.
    direct("nothing set: direct", {}, web);
    via("http_proxy serves http", httpProxy, web, K::Http, "p.test", 3128);
    direct("http_proxy does not serve https", httpProxy, secure);
    direct("HTTP_PROXY is never read", {QStringLiteral("HTTP_PROXY=http://p.test:3128")}, web);
    via("https_proxy serves https", {QStringLiteral("https_proxy=http://s.test:8080")}, secure, K::Http,
        "s.test", 8080);
    direct("https_proxy does not serve http", {QStringLiteral("https_proxy=http://s.test:8080")}, web);
    via("HTTPS_PROXY serves https", {QStringLiteral("HTTPS_PROXY=http://S.test:8080")}, secure, K::Http,
        "s.test", 8080);
    via("https_proxy before HTTPS_PROXY",
        {QStringLiteral("HTTPS_PROXY=http://upper.test:1"),
         QStringLiteral("https_proxy=http://lower.test:2")},
        secure, K::Http, "lower.test", 2);
    via("all_proxy serves http", allProxy, web, K::Http, "p.test", 3128);
    via("all_proxy serves https", allProxy, secure, K::Http, "p.test", 3128);
    via("ALL_PROXY when all_proxy is not set", {QStringLiteral("ALL_PROXY=socks5h://u.test")}, web,
        K::Socks5h, "u.test", 1080);
    via("all_proxy before ALL_PROXY",
        {QStringLiteral("ALL_PROXY=http://upper.test:1"), QStringLiteral("all_proxy=http://lower.test:2")},
        web, K::Http, "lower.test", 2);
    via("the scheme's own before all_proxy",
        {QStringLiteral("all_proxy=http://all.test:1"), QStringLiteral("https_proxy=http://own.test:2")},
        secure, K::Http, "own.test", 2);
    direct("set but empty: no proxy, all_proxy unread",
           {QStringLiteral("https_proxy="), QStringLiteral("all_proxy=http://all.test:1")}, secure);

    // The proxy URL.
    via("no scheme is http, port 1080", {QStringLiteral("http_proxy=p.test")}, web, K::Http, "p.test", 1080);
    via("socks5", {QStringLiteral("http_proxy=socks5://p.test:9050")}, web, K::Socks5, "p.test", 9050);
    via("socks5h, scheme in capitals", {QStringLiteral("http_proxy=SOCKS5H://p.test")}, web, K::Socks5h,
        "p.test", 1080);
    via("an IPv6 proxy", {QStringLiteral("http_proxy=http://[fd00::3]:3128/")}, web, K::Http, "fd00::3",
        3128);
    QTest::newRow("user and password percent-decoded")
        << QStringList{QStringLiteral("http_proxy=http://tarn%20wick:p%40ss%3Aw%25rd@p.test:3128")} << web
        << int(K::Http) << QByteArray("p.test") << 3128 << QByteArray("tarn wick") << QByteArray("p@ss:w%rd");
    QTest::newRow("a user without a password")
        << QStringList{QStringLiteral("all_proxy=socks5://someone@p.test")} << web << int(K::Socks5)
        << QByteArray("p.test") << 1080 << QByteArray("someone") << QByteArray();
    via("another scheme is unusable", {QStringLiteral("http_proxy=ftp://p.test")}, web, K::Unusable, {}, 0);
    via("an unreadable proxy is unusable", {QStringLiteral("http_proxy=http://p.test:99999")}, web,
        K::Unusable, {}, 0);

    // no_proxy.
    const auto bypass = [&](const char* name, const QString& noProxy, const QByteArray& url) {
        direct(name, allProxy + QStringList{noProxy}, url);
    };
    const auto kept = [&](const char* name, const QString& noProxy, const QByteArray& url) {
        via(name, allProxy + QStringList{noProxy}, url, K::Http, "p.test", 3128);
    };
    bypass("no_proxy * for all", QStringLiteral("no_proxy=*"), web);
    kept("no_proxy * inside a list is no wildcard", QStringLiteral("no_proxy=a.test,*"), web);
    bypass("a name itself", QStringLiteral("no_proxy=www.example.com"), web);
    bypass("a name's subdomain", QStringLiteral("no_proxy=example.com"), web);
    bypass("a leading dot", QStringLiteral("no_proxy=.example.com"), web);
    bypass("case and a trailing dot", QStringLiteral("no_proxy=EXAMPLE.com."), "http://www.example.com./a");
    kept("a longer label is not a subdomain", QStringLiteral("no_proxy=ample.com"), web);
    kept("a parent is not a subdomain", QStringLiteral("no_proxy=www.example.com"), "http://example.com/");
    bypass("among others, with blanks", QStringLiteral("no_proxy=a.test , example.com,,b.test"), web);
    kept("an entry with a port matches nothing", QStringLiteral("no_proxy=www.example.com:80"), web);
    bypass("NO_PROXY when no_proxy is not set", QStringLiteral("NO_PROXY=example.com"), web);
    via("no_proxy before NO_PROXY",
        allProxy + QStringList{QStringLiteral("no_proxy=other.test"), QStringLiteral("NO_PROXY=example.com")},
        web, K::Http, "p.test", 3128);
    bypass("an IPv4 address", QStringLiteral("no_proxy=10.1.2.3"), "http://10.1.2.3/");
    kept("another IPv4 address", QStringLiteral("no_proxy=10.1.2.3"), "http://10.1.2.4/");
    bypass("an IPv4 range", QStringLiteral("no_proxy=10.0.0.0/8"), "http://10.200.1.1/");
    kept("outside an IPv4 range", QStringLiteral("no_proxy=10.0.0.0/8"), "http://11.0.0.1/");
    bypass("an IPv6 range", QStringLiteral("no_proxy=fd00::/8"), "http://[fd12::1]/");
    kept("outside an IPv6 range", QStringLiteral("no_proxy=fd00::/8"), "http://[fe80::1]/");
    bypass("an IPv6 address in brackets", QStringLiteral("no_proxy=[2001:db8::7]"),
           "http://[2001:db8::7]:81/");
    kept("a name does not match an address", QStringLiteral("no_proxy=example.com"), "http://10.1.2.3/");
    kept("an IPv4 range does not match IPv6", QStringLiteral("no_proxy=0.0.0.0/1"), "http://[fd00::1]/");

    // Loopback is never proxied.
    direct("localhost", allProxy, "http://LocalHost./a");
    direct("127.0.0.0/8", allProxy, "https://127.3.2.1/a");
    direct("::1", allProxy, "http://[::1]:8080/a");
    direct("no_proxy applies to an unusable proxy",
           {QStringLiteral("http_proxy=gopher://p.test"), QStringLiteral("no_proxy=example.com")}, web);
}

void tst_Proxy::routes()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, url);
    QFETCH(int, kind);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);

    QProcessEnvironment env;
    for (const QString& setting : std::as_const(environment)) {
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        env.insert(setting.left(equals), setting.mid(equals + 1));
    }

    const ProxyRoute route = ProxySettings::fromEnvironment(env).routeFor(Address::parse(url));
    QCOMPARE(int(route.kind), kind);
    if (route.kind == ProxyRoute::Kind::Unusable) {
        QVERIFY(route.problem.startsWith(QStringLiteral("The proxy set in http_proxy cannot be used: ")));
        return;
    }
    QCOMPARE(route.host, host);
    QCOMPARE(int(route.port), port);
    QCOMPARE(route.user, user);
    QCOMPARE(route.password, password);
}

void tst_Proxy::throughHttpProxy_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("request");

    const QString plain = QStringLiteral("127.0.0.9:3128");
    QTest::newRow("the absolute URL, escapes as given")
        << plain << QByteArray("http://origin.tarnwick.test/DIR/a.mp3?q=%41#part")
        << expectedRequest("http://origin.tarnwick.test/DIR/a.mp3?q=%41", OriginHost);
    QTest::newRow("port 80 is not named") << plain << QByteArray("HTTP://origin.tarnwick.test:80")
                                          << expectedRequest("http://origin.tarnwick.test/", OriginHost);
    QTest::newRow("another port is named")
        << plain << QByteArray("http://origin.tarnwick.test:8080/a.mp3")
        << expectedRequest("http://origin.tarnwick.test:8080/a.mp3", "origin.tarnwick.test:8080");
    QTest::newRow("an IPv6 origin") << plain << QByteArray("http://[fd00::5]:81/a")
                                    << expectedRequest("http://[fd00::5]:81/a", "[fd00::5]:81");
    QTest::newRow("credentials, decoded")
        << QStringLiteral("http://tarn%20wick:p%40ss:w@127.0.0.9:3128")
        << QByteArray("http://origin.tarnwick.test/a.mp3")
        << expectedRequest("http://origin.tarnwick.test/a.mp3", OriginHost, basic("tarn wick:p@ss:w"));
}

// The request goes to the proxy byte for byte as it would go to the origin, but for its target and the
// proxy's credentials; the answer is saved as the origin's.
void tst_Proxy::throughHttpProxy()
{
    QFETCH(QString, proxy);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, request);

    FakeProxy fake(FakeProxy::Protocol::Http);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    setEnvironment({QStringLiteral("http_proxy=") + proxy, QStringLiteral("no_proxy=example.com,fd01::/16")});
    FakeView win;
    startDownload(win, url);
    expectSaved(win);
    QCOMPARE(fake.request, request);
    QCOMPARE(fake.connections, 1);
}

void tst_Proxy::loopbackGoesDirect()
{
    TestPeer origin(QStringLiteral("127.0.0.12"));
    QVERIFY2(origin.isListening(), qPrintable(origin.errorString()));
    FakeProxy fake(FakeProxy::Protocol::Http);
    setEnvironment({QStringLiteral("http_proxy=127.0.0.9:3128"), QStringLiteral("all_proxy=127.0.0.9:3128")});
    FakeView win;
    startDownload(win, "http://127.0.0.12/a.mp3");
    QVERIFY(origin.waitForRequest());
    QCOMPARE(origin.received(), expectedRequest("/a.mp3", "127.0.0.12"));
    QCOMPARE(fake.connections, 0);
}

void tst_Proxy::tunnel_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("connectHead");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("https_proxy, port 443")
        << QStringList{QStringLiteral("https_proxy=127.0.0.9:3128")}
        << QByteArray("https://origin.tarnwick.test/a.mp3")
        << QByteArray("CONNECT origin.tarnwick.test:443 HTTP/1.1\r\nHost: origin.tarnwick.test:443\r\n\r\n")
        << expectedRequest("/a.mp3", OriginHost);
    // The credentials go to the proxy only: the origin never sees them.
    QTest::newRow("credentials on the CONNECT, another port")
        << QStringList{QStringLiteral("all_proxy=http://tarn:wick@127.0.0.9:3128")}
        << QByteArray("https://origin.tarnwick.test:8443/a.mp3?x")
        << QByteArray("CONNECT origin.tarnwick.test:8443 HTTP/1.1\r\nHost: origin.tarnwick.test:8443\r\n" +
                      basic("tarn:wick") + "\r\n")
        << expectedRequest("/a.mp3?x", "origin.tarnwick.test:8443");
}

// https through an HTTP proxy: CONNECT, then TLS with the origin inside the tunnel.
void tst_Proxy::tunnel()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, connectHead);
    QFETCH(QByteArray, request);

    FakeProxy fake(FakeProxy::Protocol::Http);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    setEnvironment(environment);
    FakeView win;
    startDownload(win, url);
    expectSaved(win);
    QCOMPARE(fake.connectHead, connectHead);
    QCOMPARE(fake.request, request);
}

// The certificate is checked against the origin's name, exactly as without a proxy: one that names another
// host is refused with the same caption, and no request goes out.
void tst_Proxy::tunnelChecksTheOriginsCertificate()
{
    FakeProxy fake(FakeProxy::Protocol::Http);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    setEnvironment({QStringLiteral("https_proxy=127.0.0.9:3128")});
    FakeView win;
    startDownload(win, "https://other.tarnwick.test/a.mp3");
    QTRY_COMPARE(
        win.lastCaption(),
        QStringLiteral("Error The host name did not match any of the valid hosts for this certificate"));
    QVERIFY(fake.connectHead.startsWith("CONNECT other.tarnwick.test:443 HTTP/1.1\r\n"));
    QVERIFY(fake.request.isEmpty());
    QCOMPARE(win.dialog.shows, 0);
}

void tst_Proxy::socks_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<bool>("wantsCredentials");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<char>("addressType");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("socks5h hands the proxy the name")
        << QStringLiteral("socks5h://127.0.0.9:3128") << false
        << QByteArray("http://origin.tarnwick.test/a.mp3") << '\x03' << QByteArray("origin.tarnwick.test:80")
        << QByteArray() << expectedRequest("/a.mp3", OriginHost);
    QTest::newRow("socks5h with a password, over TLS")
        << QStringLiteral("socks5h://tarn%20wick:p%40ss@127.0.0.9:3128") << true
        << QByteArray("https://origin.tarnwick.test/a.mp3") << '\x03'
        << QByteArray("origin.tarnwick.test:443") << QByteArray("tarn wick:p@ss")
        << expectedRequest("/a.mp3", OriginHost);
    QTest::newRow("socks5 hands the proxy an address")
        << QStringLiteral("socks5://127.0.0.9:3128") << false << QByteArray("http://10.9.8.7:8080/a.mp3")
        << '\x01' << QByteArray("10.9.8.7:8080") << QByteArray()
        << expectedRequest("/a.mp3", "10.9.8.7:8080");
}

void tst_Proxy::socks()
{
    QFETCH(QString, proxy);
    QFETCH(bool, wantsCredentials);
    QFETCH(QByteArray, url);
    QFETCH(char, addressType);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, credentials);
    QFETCH(QByteArray, request);

    FakeProxy fake(FakeProxy::Protocol::Socks5);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    fake.wantsCredentials = wantsCredentials;
    setEnvironment({QStringLiteral("all_proxy=") + proxy});
    FakeView win;
    startDownload(win, url);
    expectSaved(win);
    QCOMPARE(fake.socksAddressType, addressType);
    QCOMPARE(fake.socksTarget, target);
    QCOMPARE(fake.socksCredentials, credentials);
    QCOMPARE(fake.request, request);
}

// socks5:// looks the name up before asking the proxy: a name only the proxy could find fails here, and the
// proxy is never asked.
void tst_Proxy::socks5LooksTheNameUpHere()
{
    FakeProxy fake(FakeProxy::Protocol::Socks5);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    setEnvironment({QStringLiteral("http_proxy=socks5://127.0.0.9:3128")});
    FakeView win;
    startDownload(win, "http://origin.tarnwick.test/a.mp3");
    QTRY_COMPARE(win.lastCaption(), QStringLiteral("Error Host not found"));
    QCOMPARE(fake.connections, 0);
}

// A body long enough to outlast the header's chunk is handed, with its connection, to the writer's thread
// only where the socket's descriptor is the connection itself: to an HTTP proxy. Through SOCKS the bytes come
// out of Qt's engine, whose descriptor is a number of its own, so they stay on the window's thread; a writer
// given that number would read whatever file it is and never the body.
void tst_Proxy::writerReadsOnlyItsOwnSocket_data()
{
    QTest::addColumn<bool>("socks");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("handedOver");

    QTest::newRow("an http proxy's connection goes to the writer")
        << false << QStringLiteral("http://127.0.0.9:3128") << QByteArray("http://origin.tarnwick.test/a.mp3")
        << true;
    QTest::newRow("socks5h stays on the window's thread")
        << true << QStringLiteral("socks5h://127.0.0.9:3128")
        << QByteArray("http://origin.tarnwick.test/a.mp3") << false;
    QTest::newRow("socks5 stays on the window's thread") << true << QStringLiteral("socks5://127.0.0.9:3128")
                                                         << QByteArray("http://10.9.8.7:8080/a.mp3") << false;
}

void tst_Proxy::writerReadsOnlyItsOwnSocket()
{
    QFETCH(bool, socks);
    QFETCH(QString, proxy);
    QFETCH(QByteArray, url);
    QFETCH(bool, handedOver);

    FakeProxy fake(socks ? FakeProxy::Protocol::Socks5 : FakeProxy::Protocol::Http);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    fake.body.resize(4 << 20);
    for (qsizetype i = 0; i < fake.body.size(); ++i)
        fake.body[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
    setEnvironment({QStringLiteral("all_proxy=") + proxy});
    auto counted = std::make_unique<CountedSock>();
    const CountedSock& sock = *counted;
    FakeView win(std::move(counted));
    startDownload(win, url);
    expectSaved(win, fake.body);
    QCOMPARE(fake.connections, 1);
    QCOMPARE(sock.handOvers, handedOver ? 1 : 0);
}

void tst_Proxy::refusals_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<bool>("closeUnanswered");
    QTest::addColumn<QString>("caption");

    const QByteArray secure = "https://origin.tarnwick.test/a.mp3";
    const QByteArray web = "http://origin.tarnwick.test/a.mp3";
    const QByteArray authenticate = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                    "realm=\"tarnwick\"\r\nContent-Length: 0\r\n\r\n";
    const QString refused = QStringLiteral("Error The proxy 127.0.0.9:3128 refused the connection: ");
    const QString unreachable = QStringLiteral("Error The proxy 127.0.0.9:3999 cannot be reached: ");

    QTest::newRow("407 to CONNECT") << QStringLiteral("http://127.0.0.9:3128") << secure << authenticate
                                    << false << refused + QStringLiteral("407 Proxy Authentication Required");
    QTest::newRow("403 to CONNECT") << QStringLiteral("127.0.0.9:3128") << secure
                                    << QByteArray("HTTP/1.0 403 Forbidden\r\n\r\n") << false
                                    << refused + QStringLiteral("403 Forbidden");
    QTest::newRow("CONNECT unanswered") << QStringLiteral("127.0.0.9:3128") << secure << QByteArray() << true
                                        << refused + QStringLiteral("it closed the connection");
    QTest::newRow("407 to a plain GET") << QStringLiteral("127.0.0.9:3128") << web << authenticate << false
                                        << refused + QStringLiteral("407 Proxy Authentication Required");
    // Any other status may be the origin's, relayed: it is told as without a proxy.
    QTest::newRow("502 to a plain GET is the answer")
        << QStringLiteral("127.0.0.9:3128") << web << QByteArray("HTTP/1.0 502 Bad Gateway\r\n\r\n") << false
        << QStringLiteral("Error 502 Bad Gateway");
    QTest::newRow("no HTTP proxy for http") << QStringLiteral("127.0.0.9:3999") << web << QByteArray()
                                            << false << unreachable + QStringLiteral("Connection refused");
    QTest::newRow("no HTTP proxy for https") << QStringLiteral("127.0.0.9:3999") << secure << QByteArray()
                                             << false << unreachable + QStringLiteral("Connection refused");
    QTest::newRow("no SOCKS proxy") << QStringLiteral("socks5h://127.0.0.9:3999") << secure << QByteArray()
                                    << false << unreachable + QStringLiteral("Connection to proxy refused");
    QTest::newRow("an unusable proxy")
        << QStringLiteral("ftp://127.0.0.9") << secure << QByteArray() << false
        << QStringLiteral("Error The proxy set in all_proxy cannot be used: ftp proxies are not supported");
}

// The window's caption names the proxy; nothing is asked or saved.
void tst_Proxy::refusals()
{
    QFETCH(QString, proxy);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, refusal);
    QFETCH(bool, closeUnanswered);
    QFETCH(QString, caption);

    FakeProxy fake(FakeProxy::Protocol::Http);
    QVERIFY2(fake.isListening(), qPrintable(fake.errorString()));
    fake.refusal = refusal;
    fake.closeUnanswered = closeUnanswered;
    setEnvironment({QStringLiteral("all_proxy=") + proxy});
    FakeView win;
    startDownload(win, url);
    QTRY_VERIFY(win.lastCaption().startsWith(QStringLiteral("Error ")));
    QCOMPARE(win.lastCaption(), caption);
    QCOMPARE(win.dialog.shows, 0);
    QVERIFY(fake.request.isEmpty());
    QTRY_VERIFY(win.download.sock().isClosed());
}

QTEST_GUILESS_MAIN(tst_Proxy)
#include "tst_proxy.moc"
