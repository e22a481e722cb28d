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

bool ResponseHead::isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ResponseHead::isRedirect() const
{
    return isRedirectStatus(status);
}

bool ResponseHead::isRefused() const
{
    return hasStatusLine && !(status >= 200 && status <= 299);
}

namespace {

// "HTTP/<digits>.<digits>", blanks, three digits, then the end of the line or a blank: the code; else 0.
int readStatus(QByteArrayView line)
{
    if (line.size() < 5 || line.first(5).compare("HTTP/", Qt::CaseInsensitive) != 0)
        return 0;
    qsizetype at = 5;
    auto digits = [&] {
        const qsizetype from = at;
        while (at < line.size() && isDigit(line[at]))
            ++at;
        return at > from;
    };
    if (!digits() || at >= line.size() || line[at++] != '.' || !digits() || at >= line.size() ||
        line[at] != ' ')
        return 0;
    while (at < line.size() && line[at] == ' ')
        ++at;
    const QByteArrayView status = line.sliced(at);
    if (status.size() < 3 || !isDigit(status[0]) || !isDigit(status[1]) || !isDigit(status[2]) ||
        (status.size() > 3 && status[3] != ' '))
        return 0;
    return (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
}

} // namespace

ResponseHead ResponseHead::read(QByteArrayView block)
{
    ResponseHead head;
    bool first = true;
    bool haveLocation = false;
    bool haveEtag = false;
    bool haveLastModified = false;
    bool haveRange = false;
    bool haveLength = false;
    bool haveType = false;
    while (!block.isEmpty()) {
        const qsizetype lf = block.indexOf('\n');
        QByteArrayView line = lf < 0 ? block : block.first(lf);
        block = lf < 0 ? QByteArrayView() : block.sliced(lf + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (first) {
            head.hasStatusLine = line.size() >= 5 && line.first(5).compare("HTTP/", Qt::CaseInsensitive) == 0;
            head.status = readStatus(line);
            const qsizetype blank = line.indexOf(' ');
            QByteArrayView text = blank < 0 ? QByteArrayView() : line.sliced(blank + 1);
            while (text.startsWith(' '))
                text = text.sliced(1);
            head.statusText = (text.isEmpty() ? line : text).toByteArray();
            first = false;
            continue;
        }
        if (line.isEmpty())
            break;
        // A line that begins with a blank continues the one before: it names no header.
        if (line.startsWith(' ') || line.startsWith('\t'))
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArrayView name = line.first(colon);
        const auto take = [&](const char* wanted, QByteArray& field, bool& taken) {
            if (!taken && name.compare(wanted, Qt::CaseInsensitive) == 0) {
                field = line.sliced(colon + 1).trimmed().toByteArray();
                taken = true;
            }
        };
        take("Location", head.location, haveLocation);
        take("ETag", head.etag, haveEtag);
        take("Last-Modified", head.lastModified, haveLastModified);
        take("Content-Range", head.contentRange, haveRange);
        take("Content-Length", head.contentLength, haveLength);
        take("Content-Type", head.contentType, haveType);
    }
    return head;
}

namespace {
// Digits only, within 63 bits.
bool readCount(QByteArrayView text, qint64& value)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}
} // namespace

QByteArray ResponseHead::strongValidator() const
{
    if (!etag.isEmpty() && !etag.startsWith("W/") && !etag.startsWith("w/"))
        return etag;
    return lastModified;
}

bool ResponseHead::readContentRange(qint64& first, qint64& last, qint64& total) const
{
    QByteArrayView text(contentRange);
    if (!text.startsWith("bytes "))
        return false;
    text = text.sliced(6).trimmed();
    const qsizetype dash = text.indexOf('-');
    const qsizetype slash = text.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    return readCount(text.first(dash).trimmed(), first) &&
           readCount(text.sliced(dash + 1, slash - dash - 1).trimmed(), last) &&
           readCount(text.sliced(slash + 1).trimmed(), total) && first <= last && last < total;
}

bool ResponseHead::readContentLength(qint64& length) const
{
    return readCount(QByteArrayView(contentLength).trimmed(), length);
}

namespace redirects {
void count(int& followed)
{
    if (followed >= Max)
        throw Failure(failures::TooManyRedirects, QStringLiteral("Too many redirects"));
    ++followed;
}
} // namespace redirects
