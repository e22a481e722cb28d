// The speed and time-left meter: the texts of one tick, and the real timer in a real window.

#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "meter.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <limits>

#include <sys/xattr.h>

namespace {
// The 32-bit limit bounds the tick count and the 64-bit limits bound the byte counts, so the rows
// below can sit exactly on the edges of both types.
constexpr qint32 Int32Max = std::numeric_limits<qint32>::max();
constexpr qint64 Int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 Int64Min = std::numeric_limits<qint64>::min();
constexpr qint64 GiB = qint64(1) << 30;
constexpr qint64 Size4_3GiB = 4617089843; // 4.3 GiB
constexpr qint64 Size2_5GiB = 2684354560;
constexpr int FastMeterMs = 20;

// The values are streamed in the order in which tick_data() adds its columns. Qt Test also checks
// their types, hence the conversion of the plain strings to QString.
void row(const char* name, qint64 fileSize, qint64 bytesReceived, qint32 ticksBefore, const char* speed,
         const char* timeLeft, qint32 ticksAfter)
{
    QTest::newRow(name) << fileSize << bytesReceived << ticksBefore << QString::fromLatin1(speed)
                        << QString::fromLatin1(timeLeft) << ticksAfter;
}
} // namespace

// Qt Test runs the private slots as tests, except tick_data(), which it pairs with tick() by name
// and calls first for the rows.
class tst_Meter final : public QObject
{
    Q_OBJECT

private slots:
    void tick_data();
    void tick();
    void ticksWhileSaveDialogIsOpen();
    void continuedPartCountsThisSession();
};

// Each expectation follows from the tick count after the tick: speed is the bytes divided by it,
// and time left is the missing bytes divided by that speed, both rounded to whole numbers with
// halves going to even. The time uses the speed in bytes, not the Kb/s shown: 123456 bytes at tick
// 10 give 12346 b/s, and 876544 / 12346 is 71 seconds, whereas the displayed 12 Kb/s would give
// 73.
void tst_Meter::tick_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("bytesReceived");
    QTest::addColumn<qint32>("ticksBefore");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("timeLeft");
    QTest::addColumn<qint32>("ticksAfter");

    row("first tick: speed is the bytes received", 1000, 100, 0, "100 b/s", "00:00:09", 1);
    // A speed of 0 cannot divide the remaining bytes, so the time reads as zero although the whole
    // file is still to come.
    row("nothing received yet", 1000, 0, 0, "0 b/s", "00:00:00", 1);
    row("1 byte after 3 ticks rounds to 0", 1000, 1, 2, "0 b/s", "00:00:00", 3);
    // 5 / 2 = 2.5 becomes 2, then 95 / 2 = 47.5 becomes 48. Dividing by the unrounded 2.5 would
    // give 38, so this row also pins the rounding of the speed before it is used.
    row("5 bytes in 2 ticks: half down to even", 100, 5, 1, "2 b/s", "00:00:48", 2);
    row("7 bytes in 2 ticks: half up to even", 100, 7, 1, "4 b/s", "00:00:23", 2);
    row("999 b/s stays in bytes", 999, 999, 0, "999 b/s", "00:00:00", 1);
    row("1000 b/s is 1 Kb/s", 1000, 1000, 0, "1 Kb/s", "00:00:00", 1);
    row("1500 b/s rounds to 2 Kb/s", 1500, 1500, 0, "2 Kb/s", "00:00:00", 1);
    row("2500 b/s rounds to even 2 Kb/s", 2500, 2500, 0, "2 Kb/s", "00:00:00", 1);
    row("2501 b/s rounds to 3 Kb/s", 2501, 2501, 0, "3 Kb/s", "00:00:00", 1);
    row("59 seconds left", 60, 1, 0, "1 b/s", "00:00:59", 1);
    row("3725 seconds left", 3726, 1, 0, "1 b/s", "01:02:05", 1);
    row("100 hours left", 360001, 1, 0, "1 b/s", "100:00:00", 1);
    row("hours have no limit", Int32Max, 1, 0, "1 b/s", "596523:14:06", 1);
    row("one second too many received", 0, 1, 0, "1 b/s", "00:00:0-1", 1);
    // 1 - 3726 leaves -3725 seconds, split into -1 hour, -2 minutes and -5 seconds. Each part
    // carries its own sign and is padded with a zero in front of it.
    row("3725 seconds too many", 1, 3726, 3725, "1 b/s", "0-1:0-2:0-5", 3726);
    row("all received", 5000, 5000, 4, "1 Kb/s", "00:00:00", 5);
    row("tenth tick of a large file", 1000000, 123456, 9, "12 Kb/s", "00:01:11", 10);
    row("largest count in one tick", Int32Max, Int32Max, 0, "2147484 Kb/s", "00:00:00", 1);
    // The smallest 64-bit value minus 1 does not fit in 64 bits; the time must then read zero
    // instead of a wrapped number.
    row("overflowing difference leaves no time", Int64Min, 1, 0, "1 b/s", "00:00:00", 1);
    // Past 2 GiB and 4 GiB.
    row("2.5 GiB of 4.3 GiB after 100 ticks", Size4_3GiB, Size2_5GiB, 99, "26844 Kb/s", "00:01:12", 100);
    row("2.5 GiB of 4.3 GiB at about 1 MB/s", Size4_3GiB, Size2_5GiB, 2683, "1000 Kb/s", "00:32:12", 2684);
    row("just past 2 GiB of 5 GiB", 5 * GiB, 2 * GiB + 1, 9, "214748 Kb/s", "00:00:15", 10);
    row("5 GiB of 6 GiB", 6 * GiB, 5 * GiB, 59, "89478 Kb/s", "00:00:12", 60);
    row("a speed past 32 bits", 2 * Size2_5GiB, Size2_5GiB, 0, "2684355 Kb/s", "00:00:01", 1);
    // The exact remainder is 2^62 - 1 seconds, which would end in 45:03. The expected 45:04
    // belongs to 2^62, the nearest value a double can hold, so integer division in the meter would
    // fail this row.
    row("hours past 32 bits", qint64(1) << 62, 1, 0, "1 b/s", "1281023894007607:45:04", 1);
    // -3 GiB at 4 GiB a second is -0.75 seconds, which rounds to -1.
    row("received 3 GiB past the size", GiB, 4 * GiB, 0, "4294967 Kb/s", "00:00:0-1", 1);
    row("all of the largest size in one tick", Int64Max, Int64Max, 0, "0 b/s", "00:00:00", 1);
    // The count must not wrap past its type's maximum. 100 bytes over that many ticks round to a
    // speed of 0, and so to no time left.
    row("tick count at its limit stays", 1000, 100, Int32Max, "0 b/s", "00:00:00", Int32Max);
}

void tst_Meter::tick()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, bytesReceived);
    QFETCH(qint32, ticksBefore);
    QFETCH(QString, speed);
    QFETCH(QString, timeLeft);
    QFETCH(qint32, ticksAfter);

    // meterTick() advances the count it is given, so it works on a copy and the result is compared
    // afterwards.
    qint32 ticks = ticksBefore;
    const MeterTexts texts = meterTick(ticks, fileSize, bytesReceived);
    QCOMPARE(texts.speed, speed);
    QCOMPARE(texts.timeLeft, timeLeft);
    QCOMPARE(ticks, ticksAfter);
}

// The meter starts before the save prompt opens and keeps ticking while the prompt waits, over data held
// meanwhile; once the transfer completes it stops and both labels keep what the last tick wrote.
void tst_Meter::ticksWhileSaveDialogIsOpen()
{
    TestPeer peer(QStringLiteral("127.0.0.30"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    const QByteArray body = QByteArray(1000, 'm');

    windowtesting::TiedWindow tied;
    DownloadController& controller = tied.controller;
    const Download& download = tied.download;
    controller.setMeterInterval(FastMeterMs);
    windowtesting::startDownload(controller, "http://127.0.0.30/song.mp3", "song.mp3");
    QPointer<DownloadWindow> w = controller.window();
    QVERIFY(peer.waitForRequest());
    // The request has arrived but the peer has sent no reply yet, and the meter must not run
    // before one comes.
    QVERIFY(!w->meterTimer->isActive());
    QCOMPARE(w->meterTimer->interval(), FastMeterMs);

    // What each tick wrote, read right after the tick; and, while the dialog is open with the held data
    // counted, the distinct texts.
    QString lastTickSpeed;
    QString lastTickTime;
    QSet<QString> timesDuringPrompt;
    QSet<QString> speedsDuringPrompt;
    // Qt calls slots in the order they were connected, so this one sees the new texts only because
    // the meter's own slot was connected to the timer earlier.
    connect(w->meterTimer, &QTimer::timeout, this, [&] {
        if (!w)
            return;
        lastTickSpeed = w->speedLabel->text();
        lastTickTime = w->timeLeftLabel->text();
        // With the bytes held at 100 of 1000, only the growing tick count changes the texts: ticks
        // 1, 2 and 3 give 100, 50 and 33 b/s with 9, 18 and 27 seconds left. Distinct texts
        // therefore prove that the labels are recomputed.
        if (windowtesting::saveDialogOf(w) && download.bytesReceived() == 100) {
            timesDuringPrompt << lastTickTime;
            speedsDuringPrompt << lastTickSpeed;
        }
    });

    peer.send(windowtesting::mp3Header(body.size()));
    QFileDialog* dialog = windowtesting::waitForSaveDialog(w);
    QVERIFY(dialog);
    QVERIFY(w->meterTimer->isActive());
    const qint32 ticksAtOpen = controller.meterTicks();
    peer.send(body.left(100));
    QTRY_VERIFY(timesDuringPrompt.size() >= 3 && speedsDuringPrompt.size() >= 3);
    QVERIFY(controller.meterTicks() >= ticksAtOpen + 3);
    QVERIFY(dialog->isVisible());
    QVERIFY(!QFile::exists(path));

    QVERIFY(windowtesting::answerSaveDialog(dialog, path));
    // Answering the prompt writes the held bytes to the .part; the chosen path gets its content
    // once the transfer completes.
    QTRY_COMPARE(windowtesting::fileContents(windowtesting::partPath(path)), body.left(100));
    QVERIFY(w->meterTimer->isActive());

    peer.send(body.mid(100));
    QTRY_VERIFY(w->openButton->isEnabled());
    QVERIFY(!w->meterTimer->isActive());
    QCOMPARE(windowtesting::fileContents(path), body);

    const qint32 ticksAtStop = controller.meterTicks();
    const QString speedAtStop = w->speedLabel->text();
    const QString timeAtStop = w->timeLeftLabel->text();
    QVERIFY(!speedAtStop.isEmpty());
    QVERIFY(!timeAtStop.isEmpty());
    // Completion must not write the labels once more, or they would differ from what the last tick
    // left.
    QCOMPARE(speedAtStop, lastTickSpeed);
    QCOMPARE(timeAtStop, lastTickTime);

    // Several meter intervals later nothing has ticked and nothing was cleared.
    QTimer probe;
    // A timer with the meter's interval in the same event loop serves as the clock: a meter still
    // running would tick during these five timeouts.
    probe.setInterval(FastMeterMs);
    QSignalSpy probed(&probe, &QTimer::timeout);
    probe.start();
    QTRY_VERIFY(probed.size() >= 5);
    QCOMPARE(controller.meterTicks(), ticksAtStop);
    QCOMPARE(w->speedLabel->text(), speedAtStop);
    QCOMPARE(w->timeLeftLabel->text(), timeAtStop);
}

// A .part that an earlier download left is continued: the speed counts what arrives in this session, not the
// bytes the .part already held.
void tst_Meter::continuedPartCountsThisSession()
{
    TestPeer peer(QStringLiteral("127.0.0.167"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    const QByteArray url = "http://127.0.0.167/song.mp3";
    const QByteArray etag = "\"v1\"";
    // The old part is large so that counting it by mistake shows: 1000050 bytes stay in the Kb/s
    // range for the first 1000 ticks, while the session's 50 bytes never exceed 50 b/s.
    constexpr qint64 Left = 1000000;
    constexpr qint64 Total = Left + 100;

    // What the earlier download left: its bytes, and what continuing them needs.
    const QByteArray part = QFile::encodeName(windowtesting::partPath(path));
    {
        QFile file(QFile::decodeName(part));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(Left, 'p')), Left);
    }
    // The system call takes the file name as encoded bytes, and flag 0 creates the attribute or
    // replaces an existing one.
    const auto set = [&part](const char* name, const QByteArray& value) {
        return ::setxattr(part.constData(), name, value.constData(), size_t(value.size()), 0) == 0;
    };
    if (!set("user.xdg.origin.url", url) || !set("user.tarnwick.validator", etag) ||
        !set("user.tarnwick.size", QByteArray::number(Total)))
        QSKIP("the test's folder keeps no extended attributes");

    windowtesting::TiedWindow tied;
    DownloadController& controller = tied.controller;
    const Download& download = tied.download;
    controller.setMeterInterval(FastMeterMs);
    windowtesting::startDownload(controller, url, "song.mp3");
    QPointer<DownloadWindow> w = controller.window();
    QVERIFY(peer.waitForRequest());
    // The first reply offers the whole file with the size and validator stored beside the .part,
    // so the two agree.
    peer.send(windowtesting::mp3Header(Total, etag));
    QVERIFY(windowtesting::saveAs(w, path));

    // The rest is asked for on a new connection.
    QTRY_COMPARE(peer.connectionCount(), 2);
    QVERIFY(peer.waitForRequest());
    // Offsets count from 0, so the first missing byte has the number of bytes already held, and
    // the open end asks for all the rest.
    QVERIFY(peer.received().contains("Range: bytes=" + QByteArray::number(Left) + "-\r\n"));
    QCOMPARE(download.sessionStart(), Left);

    QStringList speeds;
    connect(w->meterTimer, &QTimer::timeout, this, [&] {
        if (w && download.bytesReceived() == Left + 50)
            speeds << w->speedLabel->text();
    });
    // Only half of the missing 100 bytes are sent, which keeps the transfer open and the meter
    // ticking until enough speeds are collected.
    peer.send(windowtesting::mp3RangeHeader(Left, Total, etag) + QByteArray(50, 'r'));
    QTRY_VERIFY(speeds.size() >= 3);
    // 50 bytes of this session over at least one tick: a few bytes a second, never kilobytes.
    for (const QString& speed : std::as_const(speeds)) {
        // The leading space matters, since "1 Kb/s" also ends in "b/s". Once it matches, dropping
        // four characters leaves just the number.
        QVERIFY2(speed.endsWith(QStringLiteral(" b/s")), qPrintable(speed));
        QVERIFY2(speed.chopped(4).toInt() <= 50, qPrintable(speed));
    }

    peer.send(QByteArray(50, 'r'));
    QTRY_VERIFY(w->openButton->isEnabled());
    // The differing fill bytes show that the old part was kept in front and the new bytes were
    // appended to it.
    QCOMPARE(windowtesting::fileContents(path), QByteArray(Left, 'p') + QByteArray(100, 'r'));
}

TARNWICK_WINDOW_TEST_MAIN(tst_Meter)
#include "tst_meter.moc"
