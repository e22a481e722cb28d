#pragma once

#include <QByteArray>

// Where to connect, and what to name in the Host line, taken from an http URL.
namespace urlHandling {

// The part between the seven-character scheme prefix and the first "/": the host, with ":" and the port
// where the URL names one. A host part over 32767 characters fails with 6; a remainder without "/" with 5.
QByteArray getServer(const QByteArray& url);

// The text before the first ":", or the whole text. Never fails.
QByteArray stripPort(const QByteArray& hostPart);

} // namespace urlHandling
