#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

// Where a download goes: an http or https URL taken apart into what the connection and the request need.
// Path and query reach the request exactly as they were given: a server may tell "%41" from "A" (a signed
// address does), so nothing is decoded or encoded again. The fragment belongs to the reader of the page and
// is never sent.
struct Address
{
    // The absolute URL: the caller's bytes, or a redirect's Location resolved against the address before.
    QByteArray url;
    bool secure = false;
    // What to connect to: a host name (IDNA-encoded), an IPv4 address or an IPv6 address without brackets.
    QByteArray host;
    quint16 port = 0;
    // The Host line's value: the host (an IPv6 address in brackets), with ":port" when the port is not the
    // scheme's own.
    QByteArray hostLine;
    // Path and query as given, "/" when the path is empty.
    QByteArray target;

    static constexpr quint16 HttpPort = 80;
    static constexpr quint16 HttpsPort = 443;

    // Fails with BadAddress, the description saying why, when the URL is not an http or https URL that names
    // a host: no connection is made for it.
    static Address parse(QByteArrayView url);

    // The address a Location value sends the download to (absolute, scheme-relative or relative to this one),
    // or nothing when it cannot be followed: empty, not http or https, naming no host, carrying a user name.
    std::optional<Address> redirected(QByteArrayView location) const;
};

// What the header block of a response (everything up to and including the blank line) says of its status and
// of a redirect.
struct ResponseHead
{
    // The first line begins "HTTP/": it is a status line, to be judged.
    bool hasStatusLine = false;
    // 0 when the status line cannot be read.
    int status = 0;
    // What the server says of its status: the status line after the version and its blanks, or the whole line
    // when nothing follows the version.
    QByteArray statusText;
    // The first Location line's value, blanks around it trimmed; empty when there is none.
    QByteArray location;
    // What a try that continues a file needs: the first of each line's value, trimmed; empty when absent.
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentRange;
    QByteArray contentLength;
    QByteArray contentType;

    // The strong validator that If-Range may carry: the ETag unless it is weak, else Last-Modified.
    QByteArray strongValidator() const;
    // A Content-Range of "bytes FIRST-LAST/TOTAL" with a known total; false otherwise.
    bool readContentRange(qint64& first, qint64& last, qint64& total) const;
    // Content-Length as a non-negative number; false when absent or unusable.
    bool readContentLength(qint64& length) const;

    bool isRedirect() const;
    // A status line that reads as anything but "HTTP/<digits>.<digits> 2xx": an error page, a redirection, a
    // status that cannot be read. A first line of another kind is not judged.
    bool isRefused() const;

    static ResponseHead read(QByteArrayView block);
    // 301, 302, 303, 307 and 308 are followed; every other status is answered as it is.
    static bool isRedirectStatus(int status);
};

namespace redirects {
// Redirects one download follows before it gives up.
inline constexpr int Max = 10;
// Counts one more redirect followed; past Max fails with TooManyRedirects, "Too many redirects".
void count(int& followed);
} // namespace redirects
