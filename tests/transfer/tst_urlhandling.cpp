/*
 * Feeds tables of inputs to the engine's text and number functions and compares the results with
 * expected values, without a network or a window. Qt Test pairs each test slot with the slot of
 * the same name plus _data: the latter declares typed columns and fills rows, and the former runs
 * once per row and fetches the values by column name. Functions that can reject their input throw
 * a Failure, so their tables also carry the expected failure number. The rows share no state, so
 * their order does not matter.
 */
#include "download.h"
#include "failure.h"
#include "numbers.h"
#include "urlhandling.h"

#include <QTest>

// The pure text functions of the engine: where to connect, size values, the percentage and the folder.
class tst_UrlHandling final : public QObject
{
    Q_OBJECT

private slots:
    void getServer_data();
    void getServer();
    void stripPort_data();
    void stripPort();
    void parseInt32_data();
    void parseInt32();
    void percentText_data();
    void percentText();
    void folderOfPath_data();
    void folderOfPath();
};

void tst_UrlHandling::getServer_data()
{
    // Values streamed into a row must match the columns in order and exact type, or Qt Test aborts
    // the run.
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("hostPart");
    QTest::addColumn<int>("failure"); // 0: none

    QTest::newRow("plain host and path") << QByteArray("http://HOST/DIR/FILE") << QByteArray("HOST") << 0;
    QTest::newRow("host with port") << QByteArray("http://HOST:PORT/FILE") << QByteArray("HOST:PORT") << 0;
    QTest::newRow("a bare slash after the host") << QByteArray("http://HOST/") << QByteArray("HOST") << 0;
    QTest::newRow("only the first slash counts")
        << QByteArray("http://HOST/A/B/C") << QByteArray("HOST") << 0;
    QTest::newRow("upper-case prefix") << QByteArray("HTTP://HOST/FILE") << QByteArray("HOST") << 0;
    // The prefix is skipped by length, not by content: the seven characters a, b, CR, LF, %, colon
    // and slash go, and HOST remains.
    QTest::newRow("any seven characters as prefix")
        << QByteArray("ab\r\n%:/HOST/F") << QByteArray("HOST") << 0;
    QTest::newRow("question mark belongs to the host")
        << QByteArray("http://H?q=1/F") << QByteArray("H?q=1") << 0;
    QTest::newRow("number sign belongs to the host") << QByteArray("http://H#x/F") << QByteArray("H#x") << 0;
    QTest::newRow("every colon belongs to the host")
        << QByteArray("http://A:B:C/F") << QByteArray("A:B:C") << 0;
    // Empty input is the one short text that does not fail; "http", also shorter than the prefix,
    // gives failure 5.
    QTest::newRow("empty text gives empty text") << QByteArray() << QByteArray() << 0;
    // Dropping seven characters removes "https:/" and leaves "/h/x". Cutting that at its first
    // slash would give an empty host, but the expected result is the whole remainder.
    QTest::newRow("https: remainder starting with slash is taken whole")
        << QByteArray("https://h/x") << QByteArray("/h/x") << 0;
    QTest::newRow("no slash after the host fails") << QByteArray("http://HOST") << QByteArray() << 5;
    QTest::newRow("prefix alone fails") << QByteArray("http://") << QByteArray() << 5;
    QTest::newRow("shorter than the prefix fails") << QByteArray("http") << QByteArray() << 5;
    // This row and the next pin the limit of a signed 16-bit length: 32767 passes, 32768 gives
    // failure 6.
    QTest::newRow("host part of 32767 characters")
        << "http://" + QByteArray(32767, 'h') + "/f" << QByteArray(32767, 'h') << 0;
    QTest::newRow("host part of 32768 characters overflows")
        << "http://" + QByteArray(32768, 'h') + "/f" << QByteArray() << 6;
}

void tst_UrlHandling::getServer()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, hostPart);
    QFETCH(int, failure);
    try {
        const QByteArray got = urlHandling::getServer(url);
        // Reached only when nothing was thrown, so a row that expects a failure stops here. A
        // throw in a row that expects 0 is caught below and fails on the number instead.
        QCOMPARE(failure, 0);
        QCOMPARE(got, hostPart);
    } catch (const Failure& f) {
        QCOMPARE(f.number(), failure);
        // Any number but 5 is taken to mean "Overflow", so a row with a third failure number needs
        // its own text here.
        QCOMPARE(f.description(), failure == 5 ? QStringLiteral("Invalid procedure call or argument")
                                               : QStringLiteral("Overflow"));
    }
}

void tst_UrlHandling::stripPort_data()
{
    QTest::addColumn<QByteArray>("hostPart");
    QTest::addColumn<QByteArray>("host");

    QTest::newRow("host and port") << QByteArray("HOST:PORT") << QByteArray("HOST");
    QTest::newRow("host alone") << QByteArray("HOST") << QByteArray("HOST");
    QTest::newRow("port alone") << QByteArray(":PORT") << QByteArray("");
    QTest::newRow("empty text") << QByteArray() << QByteArray();
    QTest::newRow("the first colon counts") << QByteArray("A:B:C") << QByteArray("A");
}

void tst_UrlHandling::stripPort()
{
    QFETCH(QByteArray, hostPart);
    QFETCH(QByteArray, host);
    // Kept to show that the call leaves its argument unchanged.
    const QByteArray before = hostPart;
    QCOMPARE(urlHandling::stripPort(hostPart), host);
    QCOMPARE(hostPart, before);
}

void tst_UrlHandling::parseInt32_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("failure");

    QTest::newRow("blanks and the line's CR around") << QByteArray(" \t987 \r") << 987 << 0;
    QTest::newRow("plain digits") << QByteArray("987") << 987 << 0;
    QTest::newRow("the text after a skipped first digit") << QByteArray("87") << 87 << 0;
    QTest::newRow("largest count") << QByteArray("2147483647\r") << 2147483647 << 0;
    QTest::newRow("negative") << QByteArray("-5") << -5 << 0;
    // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would
    // apply only after the literal is read.
    QTest::newRow("smallest count") << QByteArray("-2147483648") << int(-2147483647 - 1) << 0;
    QTest::newRow("empty is not a number") << QByteArray() << 0 << 13;
    QTest::newRow("blanks alone are not a number") << QByteArray(" \r") << 0 << 13;
    QTest::newRow("letters are not a number") << QByteArray("abc") << 0 << 13;
    QTest::newRow("digits around a blank are not a number") << QByteArray("12 34") << 0 << 13;
    QTest::newRow("one beyond the range overflows") << QByteArray("2147483648") << 0 << 6;
    QTest::newRow("one below the range overflows") << QByteArray("-2147483649") << 0 << 6;
    // Too large even for 64 bits, yet it must still count as overflow (6) and not as text that is
    // no number (13).
    QTest::newRow("twenty digits overflow") << QByteArray("99999999999999999999") << 0 << 6;
}

void tst_UrlHandling::parseInt32()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    QFETCH(int, failure);
    try {
        const qint32 got = numbers::parseInt32(text);
        // Failing rows hold a placeholder 0 as value; it is never compared, because a returned
        // result already fails here.
        QCOMPARE(failure, 0);
        QCOMPARE(got, value);
    } catch (const Failure& f) {
        QCOMPARE(f.number(), failure);
    }
}

void tst_UrlHandling::percentText_data()
{
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("text");

    // 1 of 200 is 0.5%, a tie that goes to the even 0. With the next two rows, 1.5 and 2.5, this
    // rules out rounding halves up, which would give 1, 2 and 3.
    QTest::newRow("rounds down") << 1 << 200 << QStringLiteral("0%");
    QTest::newRow("1.5 rounds to even 2") << 3 << 200 << QStringLiteral("2%");
    QTest::newRow("2.5 rounds to even 2") << 5 << 200 << QStringLiteral("2%");
    QTest::newRow("complete") << 987 << 987 << QStringLiteral("100%");
    QTest::newRow("beyond the size") << 3 << 2 << QStringLiteral("150%");
    QTest::newRow("negative size") << 1 << -100 << QStringLiteral("-1%");
    QTest::newRow("size 0 gives nothing") << 5 << 0 << QString();
    QTest::newRow("nothing of size 0 gives nothing") << 0 << 0 << QString();
    QTest::newRow("largest 16-bit percentage") << 32767 << 100 << QStringLiteral("32767%");
    QTest::newRow("beyond 16 bits gives nothing") << 32768 << 100 << QString();
    // 2147483647 times 100 does not fit in 32 bits, so the calculation must not wrap into a
    // plausible percentage.
    QTest::newRow("far beyond gives nothing") << 2147483647 << 1 << QString();
}

void tst_UrlHandling::percentText()
{
    QFETCH(int, received);
    QFETCH(int, size);
    QFETCH(QString, text);
    QCOMPARE(Download::PercentText(received, size), text);
}

void tst_UrlHandling::folderOfPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("folder");

    // The cut comes after the last slash, which stays in the result; a path without a slash
    // therefore gives empty text.
    QTest::newRow("file in nested folders") << QByteArray("/a/b/c.mp3") << QByteArray("/a/b/");
    QTest::newRow("bare name") << QByteArray("c.mp3") << QByteArray();
    QTest::newRow("root alone") << QByteArray("/") << QByteArray("/");
    QTest::newRow("folder with trailing slash") << QByteArray("a/b/") << QByteArray("a/b/");
    QTest::newRow("empty text") << QByteArray() << QByteArray();
}

void tst_UrlHandling::folderOfPath()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, folder);
    QCOMPARE(Download::FolderOfPath(path), folder);
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_UrlHandling)
#include "tst_urlhandling.moc"
