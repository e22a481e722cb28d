#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Fixed-width arithmetic of the meter and the window: 64-bit sizes and counts, 32-bit meter ticks, a 16-bit
// percentage, halves-to-even rounding. Every overflow is failures::Overflow.
namespace numbers {

qint32 add32(qint32 a, qint64 b);
qint64 add64(qint64 a, qint64 b);
qint64 sub64(qint64 a, qint64 b);

// Nearest integer, halves to even.
qint16 roundToInt16(double value);
qint64 roundToInt64(double value);

// The window's percentage: 100 / size * received in double, to the nearest 16-bit integer (halves to even),
// with "%". Nothing when the size is 0 or the percentage leaves 16 bits.
QString percentText(qint64 received, qint64 size);

} // namespace numbers
