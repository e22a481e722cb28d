#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

// Fixed-width arithmetic of the system: 16-bit positions in the header, 64-bit sizes and counts, 32-bit
// meter ticks, halves-to-even rounding. Every overflow is failure 6.
namespace numbers {

// A 0-based index (or -1 for "not found") as a 1-based 16-bit position, 0 meaning not found.
qint16 position(qsizetype index);
qint16 add16(qint16 a, qint32 b);
qint32 add32(qint32 a, qint64 b);
qint64 add64(qint64 a, qint64 b);
qint64 sub64(qint64 a, qint64 b);

// Nearest integer, halves to even.
qint16 roundToInt16(double value);
qint64 roundToInt64(double value);

// A size value: a decimal integer with blanks (and the line's CR) around it. Not a number: failure 13;
// outside the signed 64-bit range: failure 6.
qint64 parseInt64(QByteArrayView text);

// The window's percentage: 100 / size * received in double, to the nearest 16-bit integer (halves to even),
// with "%". Nothing when the size is 0 or the percentage leaves 16 bits.
QString percentText(qint64 received, qint64 size);

// Case-insensitive search (ASCII), as a 0-based index or -1.
qsizetype indexOfNoCase(QByteArrayView haystack, QByteArrayView needle, qsizetype from = 0);

} // namespace numbers
