/*
 * Checks the set of byte ranges: how it merges, cuts and reports them, and how it is written as
 * text and read back. A Range is half open, while the text names the last byte itself, so {0, 10}
 * is written "0-9" and holds 10 bytes. Adding is tested with a round trip through the text, and
 * the stored rows then pin down which texts the reader must refuse.
 */
#include "byteranges.h"

#include <QTest>

using Range = ByteRanges::Range;

class ByteRangesTest final : public QObject
{
    Q_OBJECT

private slots:
    void adding_data();
    void adding();
    void missingAndPrefix();
    void stored_data();
    void stored();
};

void ByteRangesTest::adding_data()
{
    QTest::addColumn<std::vector<Range>>("added");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("total");

    QTest::newRow("nothing") << std::vector<Range>{} << QByteArray() << qint64(0);
    QTest::newRow("an empty interval adds nothing")
        << std::vector<Range>{{5, 5}} << QByteArray() << qint64(0);
    QTest::newRow("apart stay apart, in order")
        << std::vector<Range>{{20, 30}, {0, 10}} << QByteArray("0-9,20-29") << qint64(20);
    QTest::newRow("adjacent ones merge")
        << std::vector<Range>{{0, 10}, {10, 20}} << QByteArray("0-19") << qint64(20);
    // The first two become {0, 15}, so the total is 15 + 10 = 25, not the 30 bytes added.
    QTest::newRow("overlapping ones merge")
        << std::vector<Range>{{0, 10}, {5, 15}, {30, 40}} << QByteArray("0-14,30-39") << qint64(25);
    // {4, 21} touches all three earlier ranges, and the union runs from 0 to 25.
    QTest::newRow("one that bridges several")
        << std::vector<Range>{{0, 5}, {10, 15}, {20, 25}, {4, 21}} << QByteArray("0-24") << qint64(25);
    QTest::newRow("one inside another")
        << std::vector<Range>{{0, 100}, {10, 20}} << QByteArray("0-99") << qint64(100);
}

void ByteRangesTest::adding()
{
    QFETCH(std::vector<Range>, added);
    QFETCH(QByteArray, text);
    QFETCH(qint64, total);
    ByteRanges set;
    for (const Range& range : added)
        set.add(range);
    QCOMPARE(set.toText(), text);
    QCOMPARE(set.total(), total);
    // The size of 1000 lies above every row's ranges. Empty text must give an empty set, not a
    // missing one.
    QCOMPARE(ByteRanges::fromText(text, 1000), std::optional<ByteRanges>(set));
}

void ByteRangesTest::missingAndPrefix()
{
    const ByteRanges set{{0, 10}, {20, 30}, {40, 50}};
    QCOMPARE(set.missing(60), (ByteRanges{{10, 20}, {30, 40}, {50, 60}}));
    // The set ends exactly at 50, so no empty range may be reported at the end.
    QCOMPARE(set.missing(50), (ByteRanges{{10, 20}, {30, 40}}));
    QCOMPARE(ByteRanges().missing(8), (ByteRanges{{0, 8}}));
    QCOMPARE(set.prefix(), qint64(10));
    // The prefix counts from byte 0 only; a set starting at 5 has none.
    QCOMPARE((ByteRanges{{5, 10}}).prefix(), qint64(0));
    QVERIFY(set.covers(20, 30));
    // Bytes 15 to 19 are missing, and in the next check byte 10 is: partial overlap is not cover.
    QVERIFY(!set.covers(15, 25));
    QVERIFY(!set.covers(5, 11));
    ByteRanges cut = set;
    // Trims {0, 10} to {0, 5}, drops {20, 30} whole and trims {40, 50} to {45, 50}.
    cut.remove(5, 45);
    QCOMPARE(cut, (ByteRanges{{0, 5}, {45, 50}}));
}

void ByteRangesTest::stored_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("trusted");

    QTest::newRow("one range") << QByteArray("0-99") << true;
    // 999 is the last byte of a file of 1000, and a single byte is written with both ends equal.
    QTest::newRow("several in order") << QByteArray("0-9,20-29,999-999") << true;
    QTest::newRow("none") << QByteArray() << true;
    // Byte 1000 would be the 1001st, one past the end.
    QTest::newRow("past the size") << QByteArray("0-1000") << false;
    QTest::newRow("out of order") << QByteArray("20-29,0-9") << false;
    // add() would have merged these into "0-19", so the set never produces this text.
    QTest::newRow("adjacent, never written so") << QByteArray("0-9,10-19") << false;
    QTest::newRow("overlapping") << QByteArray("0-9,5-19") << false;
    QTest::newRow("last before first") << QByteArray("9-0") << false;
    QTest::newRow("a sign") << QByteArray("+0-9") << false;
    QTest::newRow("negative") << QByteArray("-1-9") << false;
    QTest::newRow("blank inside") << QByteArray("0- 9") << false;
    QTest::newRow("no dash") << QByteArray("09") << false;
    QTest::newRow("trailing comma") << QByteArray("0-9,") << false;
    QTest::newRow("beyond 63 bits") << QByteArray("0-99999999999999999999") << false;
}

void ByteRangesTest::stored()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, trusted);
    const std::optional<ByteRanges> set = ByteRanges::fromText(text, 1000);
    QCOMPARE(set.has_value(), trusted);
    // Accepted text must come back unchanged: each set has one spelling.
    if (set)
        QCOMPARE(set->toText(), text);
}

QTEST_APPLESS_MAIN(ByteRangesTest)
#include "tst_byteranges.moc"
