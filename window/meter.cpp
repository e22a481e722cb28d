#include "meter.h"

#include "failure.h"
#include "numbers.h"

namespace {

qint64 divide64(double dividend, double divisor)
{
    if (divisor == 0)
        failures::throwOverflow();
    return numbers::roundToInt64(dividend / divisor);
}

// Two digits at least: "0" before any value below 10, a negative one included.
QString field(qint64 value)
{
    return value < 10 ? QLatin1Char('0') + QString::number(value) : QString::number(value);
}

// Hours without limit, minutes and seconds from a count of seconds. Integer division truncates towards zero,
// so a negative count gives negative fields.
QString clockText(qint64 seconds)
{
    const qint64 hours = (seconds - seconds % 3600) / 3600;
    seconds = seconds % 3600;
    const qint64 minutes = (seconds - seconds % 60) / 60;
    seconds = seconds % 60;
    return field(hours) + QLatin1Char(':') + field(minutes) + QLatin1Char(':') + field(seconds);
}

QString speedText(qint64 speed)
{
    if (speed < 1000)
        return QString::number(speed) + QStringLiteral(" b/s");
    qint64 kilo = 0;
    failures::skipOnFailure([&] { kilo = divide64(static_cast<double>(speed), 1000.0); });
    return QString::number(kilo) + QStringLiteral(" Kb/s");
}

} // namespace

MeterTexts meterTick(qint32& meterTicks, qint64 fileSize, qint64 bytesReceived, qint64 sessionStart)
{
    qint64 speed = 0;
    qint64 remaining = 0;

    failures::skipOnFailure([&] { meterTicks = numbers::add32(meterTicks, 1); });
    failures::skipOnFailure([&] {
        speed = divide64(static_cast<double>(numbers::sub64(bytesReceived, sessionStart)), meterTicks);
    });
    failures::skipOnFailure([&] {
        remaining = divide64(static_cast<double>(numbers::sub64(fileSize, bytesReceived)),
                             static_cast<double>(speed));
    });
    return {speedText(speed), clockText(remaining)};
}
