#include "meter.h"

#include "failure.h"
#include "numbers.h"

namespace {

qint32 divide(double dividend, double divisor)
{
    if (divisor == 0)
        failures::throwOverflow(); // division by zero: the step is skipped like any other failure
    return numbers::roundToInt32(dividend / divisor);
}

// Two digits at least: "0" before any value below 10, a negative one included.
QString field(qint32 value)
{
    return value < 10 ? QLatin1Char('0') + QString::number(value) : QString::number(value);
}

} // namespace

MeterTexts meterTick(qint32& meterTicks, qint32 fileSize, qint32 bytesReceived)
{
    qint32 speed = 0;
    qint32 remaining = 0;
    qint32 hours = 0;
    qint32 minutes = 0;

    failures::skipOnFailure([&] { meterTicks = numbers::add32(meterTicks, 1); });
    failures::skipOnFailure([&] { speed = divide(bytesReceived, meterTicks); });
    failures::skipOnFailure([&] { remaining = divide(numbers::sub32(fileSize, bytesReceived), speed); });
    hours = (remaining - remaining % 3600) / 3600;
    remaining = remaining % 3600;
    minutes = (remaining - remaining % 60) / 60;
    remaining = remaining % 60;

    MeterTexts texts;
    texts.timeLeft = field(hours) + QLatin1Char(':') + field(minutes) + QLatin1Char(':') + field(remaining);
    if (speed < 1000) {
        texts.speed = QString::number(speed) + QStringLiteral(" b/s");
    } else {
        qint32 kilo = 0;
        failures::skipOnFailure([&] { kilo = divide(speed, 1000.0); });
        texts.speed = QString::number(kilo) + QStringLiteral(" Kb/s");
    }
    return texts;
}
