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
    // What follows the '#', as given (never sent; a caller may name the file's digest there); empty when
    // there is none.
    QByteArray fragment;

    static constexpr quint16 HttpPort = 80;
    static constexpr quint16 HttpsPort = 443;

    // Fails with BadAddress, the description saying why, when the URL is not an http or https URL that names
    // a host: no connection is made for it.
    static Address parse(QByteArrayView url);

    // The address a Location value sends the download to (absolute, scheme-relative or relative to this one),
    // or nothing when it cannot be followed: empty, not http or https, naming no host, carrying a user name.
    std::optional<Address> redirected(QByteArrayView location) const;
};

namespace redirects {
// Redirects one download follows before it gives up.
inline constexpr int Max = 10;
// Counts one more redirect followed; past Max fails with TooManyRedirects, "Too many redirects".
void count(int& followed);
} // namespace redirects
