/*
 * Checks 64-bit adding and subtracting, rounding to 64 and 16 bits, the percentage text and the
 * folder part of a path, each from a table of rows. The arithmetic reports trouble by throwing a
 * Failure, which attempt() turns into a number beside a default value, so that a row can state
 * both the result and the failure. The percentage reports what it cannot show as an empty text
 * instead.
 */
#include "download.h"
#include "failure.h"
#include "numbers.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

// The 64-bit arithmetic for files past 2 GiB and 4 GiB: counts, rounding and the percentage.
class tst_Numbers final : public QObject
{
    Q_OBJECT

private slots:
    void addSub64_data();
    void addSub64();
    void rounding_data();
    void rounding();
    void percentText_data();
    void percentText();
    void folderOfPath_data();
    void folderOfPath();
};

namespace {
constexpr qint64 Int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 Int64Min = std::numeric_limits<qint64>::min();
// The cast comes before the shift, so products such as 4 * GiB are computed in 64 bits; in an int
// they would overflow.
constexpr qint64 GiB = qint64(1) << 30;
constexpr qint64 Size4_3GiB = 4617089843; // 4.3 GiB
// Past the signed 32-bit limit but below 2^32, while Size4_3GiB is past both.
constexpr qint64 Size2_5GiB = 2684354560;
// An int, as the failure column and attempt() use.
constexpr int Overflow = failures::Overflow;

// The value, or the failure's number (0 for none).
template <typename T> std::pair<T, int> attempt(const std::function<T()>& step)
{
    // Only a Failure is turned into a number; another exception leaves the function.
    try {
        return {step(), 0};
    } catch (const Failure& f) {
        // T() is 0 for the integers used here, which is why failing rows expect a result of 0.
        return {T(), f.number()};
    }
}
} // namespace

void tst_Numbers::addSub64_data()
{
    QTest::addColumn<bool>("subtract");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<qint64>("result");
    QTest::addColumn<int>("failure");

    // The casts are needed: a value's type must match its column, and a bare 1 would be an int.
    QTest::newRow("a chunk past 2 GiB")
        << false << qint64(2147483647) << qint64(1) << qint64(2147483648) << 0;
    QTest::newRow("a chunk past 4 GiB") << false << 4 * GiB - 1 << qint64(2) << 4 * GiB + 1 << 0;
    QTest::newRow("up to the largest") << false << Int64Max - 1 << qint64(1) << Int64Max << 0;
    QTest::newRow("past the largest") << false << Int64Max << qint64(1) << qint64(0) << Overflow;
    QTest::newRow("below the smallest") << false << Int64Min << qint64(-1) << qint64(0) << Overflow;
    QTest::newRow("left of 4.3 GiB") << true << Size4_3GiB << Size2_5GiB << Size4_3GiB - Size2_5GiB << 0;
    // A negative difference is a valid result, not an overflow: 1 GiB less 4 GiB is -3 GiB.
    QTest::newRow("received past the size") << true << GiB << 4 * GiB << -3 * GiB << 0;
    // -1 - (2^63 - 1) is exactly -2^63, which still fits.
    QTest::newRow("down to the smallest") << true << qint64(-1) << Int64Max << Int64Min << 0;
    QTest::newRow("past the smallest") << true << Int64Min << qint64(1) << qint64(0) << Overflow;
    // The result would be 2^63, one past the largest. Negating b first and adding is no way out,
    // as -Int64Min does not fit either.
    QTest::newRow("the smallest taken from 0") << true << qint64(0) << Int64Min << qint64(0) << Overflow;
}

void tst_Numbers::addSub64()
{
    QFETCH(bool, subtract);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(qint64, result);
    QFETCH(int, failure);

    // The type is named because it cannot be deduced from a lambda through std::function.
    const auto [got, failed] =
        attempt<qint64>([&] { return subtract ? numbers::sub64(a, b) : numbers::add64(a, b); });
    // Compared first, so that an unexpected failure shows its number and not just a wrong 0.
    QCOMPARE(failed, failure);
    QCOMPARE(got, result);
}

void tst_Numbers::rounding_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("value");
    QTest::addColumn<qint64>("result");
    QTest::addColumn<int>("failure");

    // A double holds 2^63 exactly, but not Int64Max, which would round up to it.
    const double two63 = std::ldexp(1.0, 63);
    QTest::newRow("64: half down to even") << 64 << 2.5 << qint64(2) << 0;
    QTest::newRow("64: half up to even") << 64 << 3.5 << qint64(4) << 0;
    QTest::newRow("64: negative half to even") << 64 << -2.5 << qint64(-2) << 0;
    QTest::newRow("64: a speed past 4 GiB per tick") << 64 << 4294967296.6 << qint64(4294967297) << 0;
    // Doubles just below 2^63 lie 1024 apart, hence 9223372036854775808 - 1024.
    QTest::newRow("64: largest double below 2^63")
        << 64 << std::nextafter(two63, 0.0) << qint64(9223372036854774784) << 0;
    QTest::newRow("64: 2^63 overflows") << 64 << two63 << qint64(0) << Overflow;
    QTest::newRow("64: -2^63 is the smallest") << 64 << -two63 << Int64Min << 0;
    QTest::newRow("64: below -2^63 overflows")
        << 64 << std::nextafter(-two63, -1e300) << qint64(0) << Overflow;
    // NaN is neither above nor below a limit, so asking only whether the value is too large or too
    // small would let it through.
    QTest::newRow("64: NaN overflows") << 64 << std::nan("") << qint64(0) << Overflow;
    QTest::newRow("64: infinity overflows") << 64 << HUGE_VAL << qint64(0) << Overflow;
    QTest::newRow("16: largest") << 16 << 32767.0 << qint64(32767) << 0;
    // The even neighbour of 32767.5 is 32768, which does not fit. The limits apply to the rounded
    // value, as the next row shows from the other side: -32768.5 goes to the even -32768 and fits.
    QTest::newRow("16: half past the largest rounds out") << 16 << 32767.5 << qint64(0) << Overflow;
    QTest::newRow("16: half below the smallest rounds in") << 16 << -32768.5 << qint64(-32768) << 0;
}

void tst_Numbers::rounding()
{
    QFETCH(int, bits);
    QFETCH(double, value);
    QFETCH(qint64, result);
    QFETCH(int, failure);

    // The stated return type lets both branches return through one type, whatever each function
    // gives.
    const auto [got, failed] = attempt<qint64>([&]() -> qint64 {
        switch (bits) {
        case 16:
            return numbers::roundToInt16(value);
        default:
            return numbers::roundToInt64(value);
        }
    });
    QCOMPARE(failed, failure);
    QCOMPARE(got, result);
}

void tst_Numbers::percentText_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");

    QTest::newRow("2.5 GiB of 4.3 GiB") << Size2_5GiB << Size4_3GiB << QStringLiteral("58%");
    // Rounding reaches 100% before the last byte is there, so this text does not prove that a
    // download is complete.
    QTest::newRow("one byte short of 4.3 GiB") << Size4_3GiB - 1 << Size4_3GiB << QStringLiteral("100%");
    QTest::newRow("all of 4.3 GiB") << Size4_3GiB << Size4_3GiB << QStringLiteral("100%");
    QTest::newRow("nothing of 4.3 GiB") << qint64(0) << Size4_3GiB << QStringLiteral("0%");
    QTest::newRow("just past 2 GiB of 3 GiB") << qint64(2147483649) << 3 * GiB << QStringLiteral("67%");
    QTest::newRow("half of 5 GiB") << 5 * GiB / 2 << 5 * GiB << QStringLiteral("50%");
    QTest::newRow("1.5 rounds to even 2") << 3 * GiB << 200 * GiB << QStringLiteral("2%");
    // Rounding halves up would give 3%.
    QTest::newRow("2.5 rounds to even 2") << 5 * GiB << 200 * GiB << QStringLiteral("2%");
    // Received times 100 would overflow 64 bits here.
    QTest::newRow("all of the largest size") << Int64Max << Int64Max << QStringLiteral("100%");
    QTest::newRow("small sizes as before") << qint64(987) << qint64(987) << QStringLiteral("100%");
    QTest::newRow("size 0 gives nothing") << 5 * GiB << qint64(0) << QString();
    // 327670 / 1000 * 100 is 32767, the most that 16 bits hold; the next row's 32768 gives no
    // text.
    QTest::newRow("largest 16-bit percentage") << 327670 * GiB << 1000 * GiB << QStringLiteral("32767%");
    QTest::newRow("beyond 16 bits gives nothing") << 327680 * GiB << 1000 * GiB << QString();
    QTest::newRow("far beyond gives nothing") << Int64Max << qint64(1) << QString();
}

void tst_Numbers::percentText()
{
    QFETCH(qint64, received);
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(numbers::percentText(received, size), text);
}

// The folder is everything up to and including the last slash: "/a/b/c.mp3" gives "/a/b/". Without
// a slash it is empty, and a path ending in one comes back unchanged.
void tst_Numbers::folderOfPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("folder");

    QTest::newRow("file in nested folders") << QByteArray("/a/b/c.mp3") << QByteArray("/a/b/");
    QTest::newRow("bare name") << QByteArray("c.mp3") << QByteArray();
    QTest::newRow("root alone") << QByteArray("/") << QByteArray("/");
    QTest::newRow("folder with trailing slash") << QByteArray("a/b/") << QByteArray("a/b/");
    QTest::newRow("empty text") << QByteArray() << QByteArray();
}

void tst_Numbers::folderOfPath()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, folder);
    QCOMPARE(Download::folderOfPath(path), folder);
}

// Brings a main() of its own, so these tests build as a separate program.
QTEST_GUILESS_MAIN(tst_Numbers)
#include "tst_numbers.moc"
