#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>

struct Address;

// How one connection reaches its origin: straight, or through a proxy named by the environment.
struct ProxyRoute
{
    // Unusable: the environment names a proxy that cannot be used (problem says why); the download fails
    // rather than going around the proxy the user asked for.
    enum class Kind { Direct, Http, Socks5, Socks5h, Unusable };

    Kind kind = Kind::Direct;
    // A host name or an IP address (an IPv6 address without brackets).
    QByteArray host;
    quint16 port = 0;
    // Percent-decoded; no credentials are sent when user is empty.
    QByteArray user;
    QByteArray password;
    QString problem;
    // https through an HTTP proxy: a CONNECT tunnel first, then TLS with the origin inside it.
    bool tunnel = false;

    // curl's port when the proxy URL names none, whatever the kind.
    static constexpr quint16 DefaultPort = 1080;

    bool isDirect() const { return kind == Kind::Direct; }
    // "host:port" as the window names the proxy ("[::1]:port" for IPv6).
    QString name() const;
    // The request line's target: the absolute URL for plain http through an HTTP proxy, else the origin's.
    QByteArray requestTarget(const Address& address) const;
    // Lines added to the GET before its blank line, each ending in CR LF: the proxy's credentials for plain
    // http through an HTTP proxy. Empty otherwise.
    QByteArray requestHeaderLines() const;
    // What opens a tunnel to host:port through an HTTP proxy, up to and including its blank line.
    QByteArray connectRequest(const QByteArray& host, quint16 port) const;

    // A proxy URL as curl reads it: http:// when no scheme is given, socks5:// and socks5h://, user and
    // password percent-decoded, port 1080 unless named. Anything else is Unusable; variable names the
    // setting in the description.
    static ProxyRoute fromUrl(QByteArrayView url, const QString& variable);
};

// The proxies of the process's environment, read as curl reads them: http_proxy (lower case only) for http,
// https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for both where the first is not set; the
// first of these that is set decides, and set but empty means no proxy. no_proxy or NO_PROXY lists the
// hosts reached directly. Loopback is always reached directly.
class ProxySettings
{
public:
    static ProxySettings
    fromEnvironment(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    ProxyRoute routeFor(const Address& address) const;
    // Whether the no_proxy list or loopback sends this host (a name, or an IP address without brackets)
    // around the proxy.
    bool bypasses(const QByteArray& host) const;

private:
    ProxyRoute m_http;
    ProxyRoute m_https;
    QByteArray m_noProxy;
};
