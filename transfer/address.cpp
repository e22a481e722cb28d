#include "address.h"

#include "failure.h"

#include <QString>
#include <QUrl>

namespace {

const char NotHttp[] = "Only http and https addresses can be downloaded";
const char NoHost[] = "The address names no host";
const char Unreadable[] = "The address cannot be read";
const char BadPort[] = "The address names a port that cannot be used";
const char UserName[] = "An address with a user name cannot be downloaded";

[[noreturn]] void throwBadAddress(const char* why)
{
    throw Failure(failures::BadAddress, QString::fromLatin1(why));
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A byte that cannot stand in a request line: a blank or a control character.
bool isUnsendable(char c)
{
    return static_cast<uchar>(c) <= 0x20 || c == 0x7f;
}

// The five parts of a URI reference (RFC 3986, appendix B); an absent part is not the same as an empty one.
struct Reference
{
    std::optional<QByteArray> scheme;
    std::optional<QByteArray> authority;
    QByteArray path;
    std::optional<QByteArray> query;
    std::optional<QByteArray> fragment;
};

Reference split(QByteArrayView text)
{
    Reference r;
    qsizetype at = 0;
    if (!text.isEmpty() && isAlpha(text[0])) {
        qsizetype end = 1;
        while (end < text.size() && (isAlpha(text[end]) || isDigit(text[end]) || text[end] == '+' ||
                                     text[end] == '-' || text[end] == '.'))
            ++end;
        if (end < text.size() && text[end] == ':') {
            r.scheme = text.first(end).toByteArray();
            at = end + 1;
        }
    }
    auto upTo = [&](const char* stops) {
        qsizetype end = at;
        while (end < text.size() && !QByteArrayView(stops).contains(text[end]))
            ++end;
        const QByteArray part = text.sliced(at, end - at).toByteArray();
        at = end;
        return part;
    };
    if (text.sliced(at).startsWith("//")) {
        at += 2;
        r.authority = upTo("/?#");
    }
    r.path = upTo("?#");
    if (at < text.size() && text[at] == '?') {
        ++at;
        r.query = upTo("#");
    }
    if (at < text.size() && text[at] == '#')
        r.fragment = text.sliced(at + 1).toByteArray();
    return r;
}

QByteArray compose(const Reference& r)
{
    QByteArray text;
    if (r.scheme)
        text += *r.scheme + ':';
    if (r.authority)
        text += "//" + *r.authority;
    text += r.path;
    if (r.query)
        text += '?' + *r.query;
    if (r.fragment)
        text += '#' + *r.fragment;
    return text;
}

// RFC 3986, 5.2.4. The input is walked as a view, so that a long run of "./" costs no copying.
QByteArray removeDotSegments(QByteArrayView in)
{
    QByteArray out;
    auto dropLastSegment = [&out] { out.truncate(qMax<qsizetype>(0, out.lastIndexOf('/'))); };
    while (!in.isEmpty()) {
        if (in.startsWith("../")) {
            in = in.sliced(3);
        } else if (in.startsWith("./")) {
            in = in.sliced(2);
        } else if (in.startsWith("/./")) {
            in = in.sliced(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.startsWith("/../")) {
            in = in.sliced(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            qsizetype end = in.indexOf('/', 1);
            if (end < 0)
                end = in.size();
            out += in.first(end);
            in = in.sliced(end);
        }
    }
    return out;
}

// RFC 3986, 5.2.2 and 5.2.3, on the bytes as they are: QUrl::resolved would decode escapes such as "%41".
Reference resolve(const Reference& base, const Reference& ref)
{
    Reference t;
    if (ref.scheme) {
        t = ref;
        t.path = removeDotSegments(ref.path);
        return t;
    }
    t.scheme = base.scheme;
    t.fragment = ref.fragment;
    if (ref.authority) {
        t.authority = ref.authority;
        t.path = removeDotSegments(ref.path);
        t.query = ref.query;
        return t;
    }
    t.authority = base.authority;
    if (ref.path.isEmpty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
    } else {
        if (ref.path.startsWith('/')) {
            t.path = removeDotSegments(ref.path);
        } else if (base.authority && base.path.isEmpty()) {
            t.path = removeDotSegments("/" + ref.path);
        } else {
            t.path = removeDotSegments(base.path.left(base.path.lastIndexOf('/') + 1) + ref.path);
        }
        t.query = ref.query;
    }
    return t;
}

quint16 readPort(QByteArrayView text, quint16 fallback)
{
    // "host:" with nothing after the colon stands for the scheme's own port.
    if (text.isEmpty())
        return fallback;
    qint64 port = 0;
    for (char c : text) {
        if (!isDigit(c))
            throwBadAddress(BadPort);
        port = qMin<qint64>(port * 10 + (c - '0'), 65536);
    }
    if (port < 1 || port > 65535)
        throwBadAddress(BadPort);
    return static_cast<quint16>(port);
}

} // namespace

Address Address::parse(QByteArrayView url)
{
    if (url.isEmpty())
        throwBadAddress(Unreadable);
    // A line break would add lines of its own to the request, a blank would end the target early.
    for (char c : url)
        if (isUnsendable(c))
            throwBadAddress(Unreadable);

    const Reference ref = split(url);
    Address a;
    if (ref.scheme && ref.scheme->compare("https", Qt::CaseInsensitive) == 0)
        a.secure = true;
    else if (!ref.scheme || ref.scheme->compare("http", Qt::CaseInsensitive) != 0)
        throwBadAddress(NotHttp);
    if (!ref.authority)
        throwBadAddress(NoHost);

    // A user name in an http address mostly serves to make another host look like the one named.
    const QByteArrayView authority = *ref.authority;
    if (authority.contains('@'))
        throwBadAddress(UserName);

    QByteArrayView hostText = authority;
    QByteArrayView portText;
    const bool bracketed = authority.startsWith('[');
    if (bracketed) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0)
            throwBadAddress(Unreadable);
        hostText = authority.first(close + 1);
        const QByteArrayView rest = authority.sliced(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            throwBadAddress(Unreadable);
        portText = rest.isEmpty() ? rest : rest.sliced(1);
        // An address of a future IP version names nothing this program can connect to.
        if (hostText.size() > 1 && (hostText[1] == 'v' || hostText[1] == 'V'))
            throwBadAddress(Unreadable);
    } else if (const qsizetype colon = authority.indexOf(':'); colon >= 0) {
        hostText = authority.first(colon);
        portText = authority.sliced(colon + 1);
    }
    if (hostText.isEmpty())
        throwBadAddress(NoHost);
    a.port = readPort(portText, a.secure ? HttpsPort : HttpPort);

    // QUrl judges the host: an IPv6 address, an IPv4 address in any of its forms, a name (to IDNA).
    const QUrl hostUrl = QUrl::fromEncoded("http://" + hostText.toByteArray() + '/');
    if (!hostUrl.isValid() || hostUrl.host().isEmpty())
        throwBadAddress(Unreadable);
    const QByteArray encodedHost = hostUrl.host(QUrl::FullyEncoded).toLatin1();
    if (bracketed) {
        a.host =
            hostUrl.host(QUrl::FullyDecoded).toUtf8(); // a zone id as the socket takes it: "fe80::1%eth0"
        a.hostLine = '[' + encodedHost + ']';
    } else {
        a.host = encodedHost;
        a.hostLine = encodedHost;
    }
    if (a.port != (a.secure ? HttpsPort : HttpPort))
        a.hostLine += ':' + QByteArray::number(a.port);

    a.target = ref.path.isEmpty() ? QByteArray("/") : ref.path;
    if (ref.query)
        a.target += '?' + *ref.query;
    if (ref.fragment)
        a.fragment = *ref.fragment;
    a.url = url.toByteArray();
    return a;
}

std::optional<Address> Address::redirected(QByteArrayView location) const
{
    location = location.trimmed();
    if (location.isEmpty())
        return std::nullopt;
    // Servers send blanks unescaped now and then; a browser escapes them and so does this.
    QByteArray escaped;
    for (char c : location) {
        if (isUnsendable(c))
            escaped += '%' + QByteArray::number(static_cast<uchar>(c), 16).rightJustified(2, '0').toUpper();
        else
            escaped += c;
    }
    try {
        return parse(compose(resolve(split(url), split(escaped))));
    } catch (const Failure&) {
        return std::nullopt;
    }
}

namespace redirects {
void count(int& followed)
{
    if (followed >= Max)
        throw Failure(failures::TooManyRedirects, QStringLiteral("Too many redirects"));
    ++followed;
}
} // namespace redirects
