#include "urlhandling.h"

#include "failure.h"
#include "numbers.h"

namespace urlHandling {

QByteArray getServer(const QByteArray& url)
{
    if (url.isEmpty())
        return {};
    // The prefix is taken to be "http://" and never looked at.
    const QByteArray remainder = url.mid(7);
    const qsizetype slash = remainder.indexOf('/');
    // The host part's length, p - 1 for the 1-based position p of the slash, is a 16-bit count.
    qint16 n = numbers::to16(slash);
    if (n == 0)
        n = numbers::to16(remainder.size()); // "/" first: the whole remainder
    if (n < 0)
        failures::throwInvalidCall(); // no "/" at all
    return remainder.left(n);
}

QByteArray stripPort(const QByteArray& hostPart)
{
    const qsizetype colon = hostPart.indexOf(':');
    return colon < 0 ? hostPart : hostPart.left(colon);
}

} // namespace urlHandling
