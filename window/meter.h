#pragma once

#include <QString>
#include <QtGlobal>

// One tick of the speed and time-left meter. Each tick counts as one second: no clock is read.
struct MeterTexts
{
    QString speed;
    QString timeLeft;
};

// Adds one to meterTicks and works out the two texts from the average speed. A step that fails (division
// by zero, 32-bit overflow) is skipped and its value stays 0.
MeterTexts meterTick(qint32& meterTicks, qint32 fileSize, qint32 bytesReceived);

// The same for files past 2 GiB: size, count, speed and time left in 64 bits, the texts as above. A step that
// fails (division by zero, 64-bit overflow) is skipped and its value stays 0.
MeterTexts meterTick64(qint32& meterTicks, qint64 fileSize, qint64 bytesReceived);
