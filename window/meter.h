#pragma once

#include <QString>
#include <QtGlobal>

// One tick of the speed and time-left meter. Each tick counts as one second: no clock is read.
struct MeterTexts
{
    QString speed;
    QString timeLeft;
};

// Adds one to meterTicks and works out the two texts from the average speed: size, count, speed and time left
// in 64 bits, so that files past 2 GiB and 4 GiB are measured right. A step that fails (division by zero,
// overflow) is skipped and its value stays 0. The speed counts the bytes of this session only, those past
// sessionStart (what a continued .part already held was not received in these ticks).
MeterTexts meterTick(qint32& meterTicks, qint64 fileSize, qint64 bytesReceived, qint64 sessionStart = 0);
