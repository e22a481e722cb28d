// The speed and time-left meter: the texts of one tick (in 32 and in 64 bits), the progress bar past 4 GiB,
// and the real timer in a real window.

#include "downloadform.h"
#include "downloadwindow.h"
#include "failure.h"
#include "meter.h"
#include "progressbar.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <limits>

namespace {
constexpr qint32 Int32Max = std::numeric_limits<qint32>::max();
constexpr qint32 Int32Min = std::numeric_limits<qint32>::min();
constexpr qint64 Int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 Int64Min = std::numeric_limits<qint64>::min();
constexpr qint64 GiB = qint64(1) << 30;
constexpr qint64 Size4_3GiB = 4617089843; // 4.3 GiB
constexpr qint64 Size2_5GiB = 2684354560;
constexpr int FastMeterMs = 20;

void row(const char* name, qint32 fileSize, qint32 bytesReceived, qint32 ticksBefore, const char* speed,
         const char* timeLeft, qint32 ticksAfter)
{
    QTest::newRow(name) << fileSize << bytesReceived << ticksBefore << QString::fromLatin1(speed)
                        << QString::fromLatin1(timeLeft) << ticksAfter;
}

void row64(const char* name, qint64 fileSize, qint64 bytesReceived, qint32 ticksBefore, const char* speed,
           const char* timeLeft, qint32 ticksAfter)
{
    QTest::newRow(name) << fileSize << bytesReceived << ticksBefore << QString::fromLatin1(speed)
                        << QString::fromLatin1(timeLeft) << ticksAfter;
}
} // namespace

class tst_Meter final : public QObject
{
    Q_OBJECT

private slots:
    void tick_data();
    void tick();
    void tick64_data();
    void tick64();
    void barPastFourGiB_data();
    void barPastFourGiB();
    void ticksWhileSaveDialogIsOpen();
};

void tst_Meter::tick_data()
{
    QTest::addColumn<qint32>("fileSize");
    QTest::addColumn<qint32>("bytesReceived");
    QTest::addColumn<qint32>("ticksBefore");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("timeLeft");
    QTest::addColumn<qint32>("ticksAfter");

    row("first tick: speed is the bytes received", 1000, 100, 0, "100 b/s", "00:00:09", 1);
    row("nothing received yet", 1000, 0, 0, "0 b/s", "00:00:00", 1);
    row("1 byte after 3 ticks rounds to 0", 1000, 1, 2, "0 b/s", "00:00:00", 3);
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
    row("3725 seconds too many", 1, 3726, 3725, "1 b/s", "0-1:0-2:0-5", 3726);
    row("all received", 5000, 5000, 4, "1 Kb/s", "00:00:00", 5);
    row("tenth tick of a large file", 1000000, 123456, 9, "12 Kb/s", "00:01:11", 10);
    row("largest count in one tick", Int32Max, Int32Max, 0, "2147484 Kb/s", "00:00:00", 1);
    row("overflowing difference leaves no time", Int32Min, 1, 0, "1 b/s", "00:00:00", 1);
    row("tick count at its limit stays", 1000, 100, Int32Max, "0 b/s", "00:00:00", Int32Max);
}

void tst_Meter::tick()
{
    QFETCH(qint32, fileSize);
    QFETCH(qint32, bytesReceived);
    QFETCH(qint32, ticksBefore);
    QFETCH(QString, speed);
    QFETCH(QString, timeLeft);
    QFETCH(qint32, ticksAfter);

    qint32 ticks = ticksBefore;
    const MeterTexts texts = meterTick(ticks, fileSize, bytesReceived);
    QCOMPARE(texts.speed, speed);
    QCOMPARE(texts.timeLeft, timeLeft);
    QCOMPARE(ticks, ticksAfter);
}

void tst_Meter::tick64_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("bytesReceived");
    QTest::addColumn<qint32>("ticksBefore");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("timeLeft");
    QTest::addColumn<qint32>("ticksAfter");

    // Within 32 bits the texts are those of the 32-bit meter.
    row64("first tick: speed is the bytes received", 1000, 100, 0, "100 b/s", "00:00:09", 1);
    row64("2500 b/s rounds to even 2 Kb/s", 2500, 2500, 0, "2 Kb/s", "00:00:00", 1);
    row64("3725 seconds too many", 1, 3726, 3725, "1 b/s", "0-1:0-2:0-5", 3726);
    row64("tick count at its limit stays", 1000, 100, Int32Max, "0 b/s", "00:00:00", Int32Max);

    row64("2.5 GiB of 4.3 GiB after 100 ticks", Size4_3GiB, Size2_5GiB, 99, "26844 Kb/s", "00:01:12", 100);
    row64("2.5 GiB of 4.3 GiB at about 1 MB/s", Size4_3GiB, Size2_5GiB, 2683, "1000 Kb/s", "00:32:12", 2684);
    row64("just past 2 GiB of 5 GiB", 5 * GiB, 2 * GiB + 1, 9, "214748 Kb/s", "00:00:15", 10);
    row64("5 GiB of 6 GiB", 6 * GiB, 5 * GiB, 59, "89478 Kb/s", "00:00:12", 60);
    row64("a speed past 32 bits", 2 * Size2_5GiB, Size2_5GiB, 0, "2684355 Kb/s", "00:00:01", 1);
    row64("hours past 32 bits", qint64(1) << 62, 1, 0, "1 b/s", "1281023894007607:45:04", 1);
    row64("received 3 GiB past the size", GiB, 4 * GiB, 0, "4294967 Kb/s", "00:00:0-1", 1);
    row64("all of the largest size in one tick", Int64Max, Int64Max, 0, "0 b/s", "00:00:00", 1);
    row64("overflowing difference leaves no time", Int64Min, 1, 0, "1 b/s", "00:00:00", 1);
    row64("nothing received of 4.3 GiB", Size4_3GiB, 0, 0, "0 b/s", "00:00:00", 1);
}

void tst_Meter::tick64()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, bytesReceived);
    QFETCH(qint32, ticksBefore);
    QFETCH(QString, speed);
    QFETCH(QString, timeLeft);
    QFETCH(qint32, ticksAfter);

    qint32 ticks = ticksBefore;
    const MeterTexts texts = meterTick64(ticks, fileSize, bytesReceived);
    QCOMPARE(texts.speed, speed);
    QCOMPARE(texts.timeLeft, timeLeft);
    QCOMPARE(ticks, ticksAfter);
}

// Value and Max are single precision: past 2^24 neighbouring sizes share a float. Rounding keeps the order,
// so a count at or below the size is never refused, and the size itself fills the bar.
void tst_Meter::barPastFourGiB_data()
{
    QTest::addColumn<qint64>("size");

    QTest::newRow("just past 2 GiB") << 2 * GiB + 1;
    QTest::newRow("4 GiB") << 4 * GiB;
    QTest::newRow("just past 4 GiB") << 4 * GiB + 1;
    QTest::newRow("4.3 GiB") << Size4_3GiB;
    QTest::newRow("an odd size past 2^53") << (qint64(1) << 53) + 1;
    QTest::newRow("the largest size") << Int64Max;
}

void tst_Meter::barPastFourGiB()
{
    QFETCH(qint64, size);

    ProgressBar bar;
    bar.setMax(static_cast<float>(size));
    for (const qint64 received : {qint64(0), size / 2, size - 1, size}) {
        try {
            bar.setValue(static_cast<float>(received));
        } catch (const Failure& f) {
            QFAIL(qPrintable(
                QStringLiteral("%1 of %2 refused: %3").arg(received).arg(size).arg(f.description())));
        }
    }
    QCOMPARE(bar.value(), bar.maximum());
    bar.setValue(static_cast<float>(size / 2));
    QVERIFY2(qAbs(bar.value() - bar.maximum() / 2) <= 1, qPrintable(QString::number(bar.value())));
    // A count past the size by more than the float's step is still refused.
    QVERIFY_THROWS_EXCEPTION(Failure, bar.setValue(static_cast<float>(size) * 1.001f));
}

// The meter starts before the save prompt opens and keeps ticking in the prompt's nested event loop; once
// the transfer completes it stops and both labels keep what the last tick wrote.
void tst_Meter::ticksWhileSaveDialogIsOpen()
{
    TestPeer peer(QStringLiteral("127.0.0.30"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    const QByteArray body = QByteArray(1000, 'm');

    downloadForm form;
    form.setMeterInterval(FastMeterMs);
    const TransferRecord& rec = form.record();

    // Data held while the prompt is open count as received: the prompt sends some once it is open.
    qint32 lastSeenTicks = 0;
    qint32 ticksAtOpen = -1;
    qint32 ticksAtAnswer = -1;
    QSet<QString> timesDuringPrompt;
    QSet<QString> speedsDuringPrompt;
    ModalWatcher watcher([&](QWidget* modal) {
        if (!qobject_cast<QFileDialog*>(modal) || !form.window())
            return false;
        if (ticksAtOpen < 0) {
            ticksAtOpen = rec.meterTicks;
            peer.send(body.left(100));
        }
        if (rec.meterTicks != lastSeenTicks) {
            lastSeenTicks = rec.meterTicks;
            timesDuringPrompt << form.window()->TimeLeft->text();
            speedsDuringPrompt << form.window()->SpeedLbl->text();
        }
        if (rec.bytesReceived < 100 || rec.meterTicks < ticksAtOpen + 4 || timesDuringPrompt.size() < 3 ||
            speedsDuringPrompt.size() < 3)
            return false;
        ticksAtAnswer = rec.meterTicks;
        return windowtesting::answerSaveDialog(modal, path);
    });

    windowtesting::startDownload(form, "http://127.0.0.30/song.mp3", "song.mp3");
    QPointer<DownloadWindow> w = form.window();
    QVERIFY(peer.waitForRequest());
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(w->Speedometer->interval(), FastMeterMs);

    // What each tick wrote, read right after the tick.
    QString lastTickSpeed;
    QString lastTickTime;
    connect(w->Speedometer, &QTimer::timeout, this, [&] {
        if (w) {
            lastTickSpeed = w->SpeedLbl->text();
            lastTickTime = w->TimeLeft->text();
        }
    });

    peer.send(windowtesting::mp3Header(body.size()));
    QTRY_COMPARE(watcher.answered(), 1);
    QVERIFY(!watcher.gaveUp());
    QVERIFY(ticksAtAnswer >= ticksAtOpen + 4);
    QVERIFY2(timesDuringPrompt.size() >= 3, qPrintable(QStringList(timesDuringPrompt.values()).join(u',')));
    QVERIFY2(speedsDuringPrompt.size() >= 3, qPrintable(QStringList(speedsDuringPrompt.values()).join(u',')));
    QCOMPARE(windowtesting::fileContents(path), body.left(100));

    peer.send(body.mid(100));
    QTRY_VERIFY(w->OpenBtn->isEnabled());
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(windowtesting::fileContents(path), body);

    const qint32 ticksAtStop = rec.meterTicks;
    const QString speedAtStop = w->SpeedLbl->text();
    const QString timeAtStop = w->TimeLeft->text();
    QVERIFY(!speedAtStop.isEmpty());
    QVERIFY(!timeAtStop.isEmpty());
    QCOMPARE(speedAtStop, lastTickSpeed);
    QCOMPARE(timeAtStop, lastTickTime);

    // Several meter intervals later nothing has ticked and nothing was cleared.
    QTimer probe;
    probe.setInterval(FastMeterMs);
    QSignalSpy probed(&probe, &QTimer::timeout);
    probe.start();
    QTRY_VERIFY(probed.size() >= 5);
    QCOMPARE(rec.meterTicks, ticksAtStop);
    QCOMPARE(w->SpeedLbl->text(), speedAtStop);
    QCOMPARE(w->TimeLeft->text(), timeAtStop);
}

TARNWICK_WINDOW_TEST_MAIN(tst_Meter)
#include "tst_meter.moc"
