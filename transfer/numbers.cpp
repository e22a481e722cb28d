#include "numbers.h"

#include "failure.h"

#include <cmath>
#include <limits>

namespace failures {
void throwInvalidCall()
{
    throw Failure(InvalidCall, QStringLiteral("Invalid procedure call or argument"));
}
void throwOverflow()
{
    throw Failure(Overflow, QStringLiteral("Overflow"));
}
void throwTypeMismatch()
{
    throw Failure(TypeMismatch, QStringLiteral("Type mismatch"));
}
void throwInvalidPropertyValue()
{
    throw Failure(InvalidPropertyValue, QStringLiteral("Invalid property value"));
}
void throwNotSuccess(const QString& status)
{
    throw Failure(NotSuccess, status);
}
void throwNoSize()
{
    throw Failure(NoSize, QStringLiteral("The server did not say how long the file is"));
}
} // namespace failures

namespace numbers {

namespace {
template <typename T> T narrow(qint64 v)
{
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
    if (!(r >= lowest && r < -lowest))
        failures::throwOverflow();
    return static_cast<T>(r);
}

inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
} // namespace

qint16 position(qsizetype index)
{
    return narrow<qint16>(static_cast<qint64>(index) + 1);
}

qint16 add16(qint16 a, qint32 b)
{
    return narrow<qint16>(static_cast<qint64>(a) + b);
}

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

qint64 parseInt64(QByteArrayView text)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end)
        failures::throwTypeMismatch();
    // The magnitude is gathered unsigned: the smallest value, -2^63, has no positive counterpart.
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    quint64 magnitude = 0;
    bool tooLarge = false;
    // Every byte is looked at before the overflow is told: a value that is not a number is a type mismatch
    // however long it is.
    for (qsizetype i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            failures::throwTypeMismatch();
        const quint64 digit = static_cast<quint64>(c - '0');
        if (!tooLarge && magnitude > (limit - digit) / 10)
            tooLarge = true;
        if (!tooLarge)
            magnitude = magnitude * 10 + digit;
    }
    if (tooLarge)
        failures::throwOverflow();
    return negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
}

QString percentText(qint64 received, qint64 size)
{
    if (size == 0)
        return {};
    try {
        const double percent = 100.0 / static_cast<double>(size) * static_cast<double>(received);
        return QString::number(roundToInt16(percent)) + QLatin1Char('%');
    } catch (const Failure&) {
        return {};
    }
}

qsizetype indexOfNoCase(QByteArrayView haystack, QByteArrayView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    if (n == 0)
        return from <= haystack.size() ? from : -1;
    const char first = lower(needle[0]);
    const char firstUpper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - ('a' - 'A')) : first;
    const char* data = haystack.data();
    for (qsizetype i = from; i + n <= haystack.size(); ++i) {
        const char c = data[i];
        if (c != first && c != firstUpper)
            continue;
        qsizetype k = 1;
        while (k < n && lower(data[i + k]) == lower(needle[k]))
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

} // namespace numbers
