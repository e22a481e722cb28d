/*
 * Does checked arithmetic and raises failures by number. The 64-bit sum, the difference and the
 * roundings throw failures::Overflow when a result does not fit; percentText catches that and
 * answers with an empty text. Separately, mendedByRetry sorts failure numbers into those worth
 * another try and those that would only recur.
 */
#include "numbers.h"

#include "failure.h"

#include <QAbstractSocket>

#include <cmath>
#include <limits>

namespace failures {
void throwOverflow()
{
    throw Failure(Overflow, QStringLiteral("Overflow"));
}
void throwMoreThanAnnounced()
{
    throw Failure(MoreThanAnnounced, QStringLiteral("Invalid property value"));
}
void throwNotSuccess(const QString& status)
{
    throw Failure(NotSuccess, status);
}
void throwNoSize()
{
    throw Failure(NoSize, QStringLiteral("The server did not say how long the file is"));
}

bool mendedByRetry(int number)
{
    if (number == ServerFailed)
        return true;
    // Taking the base off a socket failure's number gives back Qt's error value; a number that
    // matches no case here counts as not mended.
    switch (number - SocketErrorBase) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
    case QAbstractSocket::TemporaryError:
        return true;
    default:
        // A certificate refused, a proxy that wants other credentials, a socket misused: the same again.
        return false;
    }
}
} // namespace failures

namespace numbers {

namespace {
template <typename T> T narrow(qint64 v)
{
    // The comparison is made in 64 bits, before the cast could drop high bits: 2147483648 throws
    // for qint32, 2147483647 passes.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        failures::throwOverflow();
    return static_cast<T>(v);
}

template <typename T> T roundTo(double value)
{
    if (!std::isfinite(value))
        failures::throwOverflow();
    // nearbyint follows the default rounding mode, which is to nearest with halves to even.
    const double r = std::nearbyint(value);
    // -min is max + 1, a power of two that double holds exactly; max itself is not exact for 64 bits.
    const double lowest = static_cast<double>(std::numeric_limits<T>::min());
    // The range is tested after rounding: for qint16, 32767.4 becomes 32767 and passes, while
    // 32767.5 becomes 32768 and throws.
    if (!(r >= lowest && r < -lowest))
        failures::throwOverflow();
    return static_cast<T>(r);
}

} // namespace

qint32 add32(qint32 a, qint64 b)
{
    return narrow<qint32>(static_cast<qint64>(a) + b);
}

qint64 add64(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        failures::throwOverflow();
    return sum;
}

qint64 sub64(qint64 a, qint64 b)
{
    qint64 difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        failures::throwOverflow();
    return difference;
}

qint16 roundToInt16(double value)
{
    return roundTo<qint16>(value);
}

qint64 roundToInt64(double value)
{
    return roundTo<qint64>(value);
}

QString percentText(qint64 received, qint64 size)
{
    if (size == 0)
        return {};
    try {
        // With size 200 and received 25 this is 0.5 * 25 = 12.5, shown as 12%; with size 1 and
        // received 400 it is 40000, past 16 bits, and the text is empty.
        const double percent = 100.0 / static_cast<double>(size) * static_cast<double>(received);
        return QString::number(roundToInt16(percent)) + QLatin1Char('%');
    } catch (const Failure&) {
        return {};
    }
}

} // namespace numbers
