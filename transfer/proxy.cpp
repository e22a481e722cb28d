#include "proxy.h"

#include "address.h"

#include <QHostAddress>
#include <QUrl>

#include <optional>

#include <initializer_list>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// "host:port", an IPv6 address in brackets: the form of a CONNECT target and of the proxy's name.
QByteArray authority(const QByteArray& host, quint16 port)
{
    const QByteArray shown = host.contains(':') ? '[' + host + ']' : host;
    return shown + ':' + QByteArray::number(port);
}

std::optional<QHostAddress> ipAddress(QByteArrayView text)
{
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(QString::fromLatin1(text)))
        return std::nullopt;
    return address;
}

// A no_proxy entry against a host name: the name itself or a name below it; the entry may start with a dot,
// and a dot at the end of either is left out.
bool nameMatches(QByteArrayView name, QByteArrayView entry)
{
    if (entry.endsWith('.'))
        entry.chop(1);
    if (entry.startsWith('.'))
        entry = entry.sliced(1);
    if (entry.size() == name.size())
        return QByteArrayView(name).compare(entry, Qt::CaseInsensitive) == 0;
    if (entry.size() < name.size())
        return name[name.size() - entry.size() - 1] == '.' &&
               name.last(entry.size()).compare(entry, Qt::CaseInsensitive) == 0;
    return false;
}

// A no_proxy entry against an IP address: the address, or a range "address/bits" of the same family. As
// curl reads it, a missing or zero prefix length compares the whole address.
bool addressMatches(const QHostAddress& host, QByteArrayView entry)
{
    int bits = 0;
    if (const qsizetype slash = entry.indexOf('/'); slash >= 0) {
        bits = entry.sliced(slash + 1).toByteArray().toInt();
        entry = entry.first(slash);
    }
    if (entry.startsWith('[') && entry.endsWith(']'))
        entry = entry.sliced(1, entry.size() - 2);
    const std::optional<QHostAddress> range = ipAddress(entry);
    if (!range || range->protocol() != host.protocol())
        return false;
    const int length = host.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    if (bits <= 0)
        bits = length;
    if (bits > length)
        return false;
    return host.isInSubnet(*range, bits);
}

} // namespace

QString ProxyRoute::name() const
{
    return QString::fromUtf8(authority(host, port));
}

QByteArray ProxyRoute::requestTarget(const Address& address) const
{
    if (kind != Kind::Http || address.secure)
        return address.target;
    // The Host line's form of the origin: its port only when it is not 80.
    return "http://" + address.hostLine + address.target;
}

QByteArray ProxyRoute::requestHeaderLines() const
{
    if (kind != Kind::Http || tunnel || (user.isEmpty() && password.isEmpty()))
        return {};
    return "Proxy-Authorization: Basic " + (user + ':' + password).toBase64() + "\r\n";
}

QByteArray ProxyRoute::connectRequest(const QByteArray& originHost, quint16 originPort) const
{
    const QByteArray target = authority(originHost, originPort);
    QByteArray credentials;
    if (!user.isEmpty() || !password.isEmpty())
        credentials = "Proxy-Authorization: Basic " + (user + ':' + password).toBase64() + "\r\n";
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + credentials + "\r\n";
}

ProxyRoute ProxyRoute::fromUrl(QByteArrayView url, const QString& variable)
{
    ProxyRoute route;
    const auto unusable = [&](const QString& why) {
        route = ProxyRoute();
        route.kind = Kind::Unusable;
        route.problem = QStringLiteral("The proxy set in %1 cannot be used: %2").arg(variable, why);
        return route;
    };
    QByteArray text = url.trimmed().toByteArray();
    if (!text.contains("://"))
        text.prepend("http://");
    const QUrl parsed(QString::fromUtf8(text), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return unusable(QStringLiteral("its address cannot be read"));

    const QString scheme = parsed.scheme();
    if (scheme == QLatin1String("http"))
        route.kind = Kind::Http;
    else if (scheme == QLatin1String("socks5"))
        route.kind = Kind::Socks5;
    else if (scheme == QLatin1String("socks5h"))
        route.kind = Kind::Socks5h;
    else
        return unusable(QStringLiteral("%1 proxies are not supported").arg(scheme));

    const int port = parsed.port(DefaultPort);
    if (port <= 0)
        return unusable(QStringLiteral("its port cannot be used"));
    route.port = static_cast<quint16>(port);
    route.host = parsed.host(QUrl::FullyEncoded).toUtf8();
    // Decoded to the bytes the user wrote: a password may hold anything, in any encoding.
    route.user = QByteArray::fromPercentEncoding(parsed.userName(QUrl::FullyEncoded).toUtf8());
    route.password = QByteArray::fromPercentEncoding(parsed.password(QUrl::FullyEncoded).toUtf8());
    return route;
}

ProxySettings ProxySettings::fromEnvironment(const QProcessEnvironment& environment)
{
    // The first variable that is set decides, even when it is empty (no proxy then).
    const auto first = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const QString variable = QString::fromLatin1(name);
            if (!environment.contains(variable))
                continue;
            const QByteArray value = environment.value(variable).toUtf8();
            return value.trimmed().isEmpty() ? ProxyRoute() : ProxyRoute::fromUrl(value, variable);
        }
        return ProxyRoute();
    };
    ProxySettings settings;
    // HTTP_PROXY is never read: under CGI it is whatever a client sent as a "Proxy:" header.
    settings.m_http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
    settings.m_https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    const QString lower = QStringLiteral("no_proxy");
    settings.m_noProxy =
        environment.value(environment.contains(lower) ? lower : QStringLiteral("NO_PROXY")).toUtf8();
    return settings;
}

ProxyRoute ProxySettings::routeFor(const Address& address) const
{
    ProxyRoute route = address.secure ? m_https : m_http;
    if (route.isDirect() || bypasses(address.host))
        return {};
    route.tunnel = address.secure && route.kind == ProxyRoute::Kind::Http;
    return route;
}

bool ProxySettings::bypasses(const QByteArray& host) const
{
    const std::optional<QHostAddress> ip = ipAddress(host);
    QByteArrayView name = host;
    if (!ip && name.endsWith('.'))
        name.chop(1);
    if (ip ? ip->isLoopback() : name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    if (m_noProxy == "*")
        return true;

    // Entries end at a comma or a blank; the list ends at anything else that follows an entry's blanks.
    const QByteArray& list = m_noProxy;
    qsizetype at = 0;
    while (at < list.size()) {
        while (at < list.size() && isBlank(list[at]))
            ++at;
        const qsizetype start = at;
        while (at < list.size() && !isBlank(list[at]) && list[at] != ',')
            ++at;
        const QByteArrayView entry = QByteArrayView(list).sliced(start, at - start);
        if (!entry.isEmpty() && (ip ? addressMatches(*ip, entry) : nameMatches(name, entry)))
            return true;
        while (at < list.size() && isBlank(list[at]))
            ++at;
        if (at >= list.size() || list[at] != ',')
            break;
        while (at < list.size() && list[at] == ',')
            ++at;
    }
    return false;
}
