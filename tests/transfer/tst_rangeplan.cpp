/*
 * Replays scripted steps on a RangePlan, with no connection and no event loop involved.
 * plan_data() gives a row its file size, the ranges held at the start and a list of Steps; plan()
 * runs them in order on one plan and notes each take as text. At the end those notes and the text
 * of the held bytes are compared with the row's, so the order of the steps decides the result. The
 * rows count in MiB, while the plan itself and heldAfter count in bytes.
 */
#include "rangeplan.h"

#include <QTest>

namespace {

constexpr qint64 MiB = 1 << 20;

// One thing a connection does to the plan: take a range, get as far as a position, or give its range back
// (refused, a wrong 206, a connection that failed).
struct Step
{
    enum Kind { Take, Advance, Back } kind;
    int owner = 0;
    qint64 position = 0;
};

Step take(int owner)
{
    return {Step::Take, owner};
}

// The position is counted from the start of the file, not of the owner's range: advance(1, 10) on
// the range 8-16 means that 8 to 10 have been fetched.
Step advance(int owner, double mib)
{
    return {Step::Advance, owner, static_cast<qint64>(mib * MiB)};
}

Step back(int owner)
{
    return {Step::Back, owner};
}

QString mib(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / MiB);
}

} // namespace

Q_DECLARE_METATYPE(Step)

class RangePlanTest final : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
};

void RangePlanTest::plan_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<ByteRanges>("held");
    QTest::addColumn<std::vector<Step>>("steps");
    // What each take gave, in MiB: "first-end", the owner cut short to make it, or "none".
    QTest::addColumn<QStringList>("grants");
    QTest::addColumn<QByteArray>("heldAfter");

    // With pieces of equal length the earlier one is cut: when 0-8 and 8-16 are both untouched,
    // the third take halves owner 0's.
    QTest::newRow("16 MiB in four: quarters, each halving the largest")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), take(1), take(2), take(3)}
        << QStringList{"0-16", "8-16 cut 0", "4-8 cut 0", "12-16 cut 1"} << QByteArray();
    // The first halving leaves two pieces of 1.5 MiB. Another would make 0.75 MiB, so the third
    // take gets nothing.
    QTest::newRow("3 MiB: no piece under 1 MiB is made")
        << 3.0 << ByteRanges() << std::vector<Step>{take(0), take(1), take(2)}
        << QStringList{"0-3", "1.5-3 cut 0", "none"} << QByteArray();
    // From position 6 there are 10 MiB left, so the cut falls at 6 + 5 = 11. heldAfter names its
    // last byte inclusively: 6 * 1048576 - 1 = 6291455.
    QTest::newRow("a connection that got on leaves less to halve")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), advance(0, 6), take(1)}
        << QStringList{"0-16", "11-16 cut 0"} << QByteArray("0-6291455");
    QTest::newRow("a range refused is free again and taken whole")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), take(1), back(1), take(2)}
        << QStringList{"0-16", "8-16 cut 0", "8-16"} << QByteArray();
    QTest::newRow("a wrong 206 gives back only what was not fetched")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), take(1), advance(1, 10), back(1), take(2)}
        << QStringList{"0-16", "8-16 cut 0", "10-16"} << QByteArray("8388608-10485759");
    QTest::newRow("a connection done with its range halves the largest left")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), take(1), advance(0, 2), advance(1, 16), take(1)}
        << QStringList{"0-16", "8-16 cut 0", "5-8 cut 0"} << QByteArray("0-2097151,8388608-16777215");
    QTest::newRow("a position past the range counts only up to its end")
        << 16.0 << ByteRanges() << std::vector<Step>{take(0), take(1), advance(0, 9), take(2)}
        << QStringList{"0-16", "8-16 cut 0", "12-16 cut 1"} << QByteArray("0-8388607");
    // The gaps are 2-6 and 8-16. Once both are taken, the larger one, owner 1's 8 MiB, is halved
    // at 12.
    QTest::newRow("a left part: the first missing byte first, then the gaps, then halves")
        << 16.0 << ByteRanges{{0, 2 * MiB}, {6 * MiB, 8 * MiB}}
        << std::vector<Step>{take(0), take(1), take(2)} << QStringList{"2-6", "8-16", "12-16 cut 1"}
        << QByteArray("0-2097151,6291456-8388607");
    QTest::newRow("all held: nothing to take")
        << 8.0 << ByteRanges{{0, 8 * MiB}} << std::vector<Step>{take(0)} << QStringList{"none"}
        << QByteArray("0-8388607");
    QTest::newRow("every range fetched: the file is whole")
        << 8.0 << ByteRanges()
        << std::vector<Step>{take(0), take(1), advance(1, 8), advance(0, 4), take(0), take(1)}
        << QStringList{"0-8", "4-8 cut 0", "none", "none"} << QByteArray("0-8388607");
}

void RangePlanTest::plan()
{
    QFETCH(double, size);
    QFETCH(ByteRanges, held);
    QFETCH(std::vector<Step>, steps);
    QFETCH(QStringList, grants);
    QFETCH(QByteArray, heldAfter);

    RangePlan plan(static_cast<qint64>(size * MiB), held);
    QStringList given;
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Take:
            if (const std::optional<RangePlan::Grant> grant = plan.take(step.owner)) {
                // The plan must remember the same range it handed out, since later steps name only
                // the owner.
                QCOMPARE(plan.rangeOf(step.owner), std::optional(grant->range));
                given << mib(grant->range.first) + '-' + mib(grant->range.end) +
                             (grant->shortened ? QStringLiteral(" cut %1").arg(*grant->shortened)
                                               : QString());
            } else {
                given << QStringLiteral("none");
            }
            break;
        case Step::Advance:
            plan.advance(step.owner, step.position);
            break;
        case Step::Back:
            plan.giveBack(step.owner);
            QVERIFY(!plan.rangeOf(step.owner));
            break;
        }
    }
    QCOMPARE(given, grants);
    QCOMPARE(plan.held().toText(), heldAfter);
    QCOMPARE(plan.isWhole(), plan.held().covers(0, plan.size()));
    // A grant's end is exclusive but the text's last byte is inclusive, hence size - 1: 8 MiB held
    // whole reads 0-8388607.
    QCOMPARE(plan.isWhole(), heldAfter == QByteArray::number(plan.size() - 1).prepend("0-"));
}

QTEST_APPLESS_MAIN(RangePlanTest)
#include "tst_rangeplan.moc"
