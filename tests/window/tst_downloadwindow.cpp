// The download window as the toolkit builds it: initial state, geometry, the bar, reloading and the keyboard.

#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "progressbar.h"
#include "windowtesting.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {

// Adds one data row for geometry(). The values must be streamed in the order and with the exact
// types of the columns that geometry_data() declares, so the plain C strings become QString here.
// An empty follows means the control's left edge is fixed; otherwise it names the control on the
// same row whose right edge can push this one along.
void row(const char* name, const char* control, QRect box, const char* text, bool mayWiden,
         const char* follows = "")
{
    QTest::newRow(name) << QString::fromLatin1(control) << box << QString::fromLatin1(text) << mayWiden
                        << QString::fromLatin1(follows);
}

// Counts the paint events of a widget and remembers the text a label had at the last one.
class PaintCounter final : public QObject
{
public:
    // Watches the label from outside by filtering its events, so the label itself needs no change.
    // The counter is only an observer: it does not own the label, which has to stay alive for as
    // long as paint events may still arrive.
    explicit PaintCounter(QLabel* label) : m_label(label) { label->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The filter runs before the label handles the event, so the text read here is the text
        // that this paint is about to draw.
        if (event->type() == QEvent::Paint) {
            ++paints;
            lastPainted = m_label->text();
        }
        // Returning false lets the event go on to the label; true would swallow the paint and the
        // label would never be drawn.
        return false;
    }
    int paints = 0;
    QString lastPainted;

private:
    QLabel* m_label;
};

// Lists the buttons from left to right as they stand in the window. The pointers belong to that
// window and are good only until it is unloaded.
QList<QPushButton*> buttonsOf(DownloadWindow* w)
{
    return {w->gotoButton, w->openButton, w->closeButton};
}

} // namespace

// QtTest runs the private slots in the order they are declared and calls a slot once for each row
// that its _data partner adds. Each test builds its own controller or bar, so no state passes from
// one test to the next and a failure in one leaves the others valid.
class tst_DownloadWindow final : public QObject
{
    Q_OBJECT

private slots:
    void initialState();
    void fixedSizeWindow();
    void focusAndAccessibility();
    void valuesReachScreenReaders();
    void geometry_data();
    void geometry();
    void autoSizeLabelsGrowToTheRight();
    void barShowsWithinItsRange_data();
    void barShowsWithinItsRange();
    void paintedAtMostOncePerFrame();
    void reloadGivesFreshControls_data();
    void reloadGivesFreshControls();
    void enterAndEscapePressNoButton_data();
    void enterAndEscapePressNoButton();
};

void tst_DownloadWindow::initialState()
{
    DownloadController controller;
    QVERIFY(!controller.isLoaded());
    controller.load();
    QVERIFY(controller.isLoaded());
    DownloadWindow* w = controller.window();
    windowtesting::verifyInitialControls(w, QString());
    QVERIFY(w->addressBox->isReadOnly());
    // In a dialog, Enter presses the default button, or an auto-default one in its place, so both
    // properties have to be off. enterAndEscapePressNoButton() checks the same rule with real key
    // presses.
    for (QPushButton* b : buttonsOf(w)) {
        QVERIFY2(!b->isDefault(), qPrintable(b->objectName()));
        QVERIFY2(!b->autoDefault(), qPrintable(b->objectName()));
    }
    QVERIFY(!w->windowIcon().isNull());
    // An icon made from a file name is not null even when no image can be loaded from it. Having
    // at least one size shows that there really is a picture behind it.
    QVERIFY(!w->windowIcon().availableSizes().isEmpty());
    // Loading again while loaded changes nothing.
    controller.load();
    // Comparing the pointers shows that the second load() kept the existing window rather than
    // building another with the same look.
    QCOMPARE(controller.window(), w);
}

void tst_DownloadWindow::fixedSizeWindow()
{
    DownloadController controller;
    controller.load();
    DownloadWindow* w = controller.window();
    controller.show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->size(), QSize(382, 163));
    // Equal minimum and maximum sizes are what hold the window fixed: the resize to 500 by 300
    // below is clamped straight back to 382 by 163.
    QCOMPARE(w->minimumSize(), QSize(382, 163));
    QCOMPARE(w->maximumSize(), QSize(382, 163));
    w->resize(500, 300);
    QCOMPARE(w->size(), QSize(382, 163));

    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
}

void tst_DownloadWindow::focusAndAccessibility()
{
    DownloadController controller;
    controller.load();
    DownloadWindow* w = controller.window();
    controller.show();
    // The application has no focus widget until one of its windows is active, so being exposed is
    // not enough here.
    QVERIFY(QTest::qWaitForWindowActive(w));
    QTRY_COMPARE(QApplication::focusWidget(), w->addressBox);

    // Only the address box and the enabled buttons take the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Goto and Open are still disabled at this point, so the chain has just two stops and the
    // second Tab wraps round to the address box.
    QCOMPARE(QApplication::focusWidget(), w->closeButton);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->addressBox);

    // With every button enabled, Tab visits them right to left.
    controller.setGotoEnabled(true);
    controller.setOpenEnabled(true);
    // The focus is on the address box when the loop starts, so the list begins with the control
    // after it and ends with the box itself, which also proves that the chain closes.
    const QList<QWidget*> chain{w->closeButton, w->openButton, w->gotoButton, w->addressBox};
    for (QWidget* expected : chain) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }

    // Every control but the four values, which are named by what they show, has a name from the start.
    const QList<QWidget*> controls = w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // The 14 are five captions, four values, the address box, the bar and three buttons. Searching
    // direct children only keeps out widgets that a control may create inside itself. A control
    // added to the window changes this number and needs a row in geometry_data() too.
    QCOMPARE(controls.size(), 14);
    const QList<QWidget*> values{w->sizeLabel, w->receivedLabel, w->speedLabel, w->timeLeftLabel};
    for (QWidget* control : controls) {
        if (values.contains(control))
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
        QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), qPrintable(control->objectName()));
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(w->addressBox)->text(QAccessible::Name),
             QStringLiteral("Download Address:"));
}

void tst_DownloadWindow::valuesReachScreenReaders()
{
    DownloadController controller;
    controller.load();
    DownloadWindow* w = controller.window();
    const QList<QPair<QLabel*, QWidget*>> tied{
        {w->addressCaption, w->addressBox},     {w->sizeCaption, w->sizeLabel},
        {w->receivedCaption, w->receivedLabel}, {w->speedCaption, w->speedLabel},
        {w->timeLeftCaption, w->timeLeftLabel},
    };
    for (const auto& [caption, value] : tied) {
        QAccessibleInterface* c = QAccessible::queryAccessibleInterface(caption);
        QAccessibleInterface* v = QAccessible::queryAccessibleInterface(value);
        // Each pair reads "the other is <relation> of this one".
        const auto labelled = c->relations(QAccessible::Labelled);
        QCOMPARE(labelled.size(), 1);
        QCOMPARE(labelled.first().first->object(), value);
        const auto labels = v->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->object(), caption);
    }

    // Each value is named by what it shows. (That its changes are announced needs a platform with an
    // accessibility bridge: the end-to-end test listens for them.)
    controller.setSizeText(QStringLiteral("200"));
    controller.setReceivedText(QStringLiteral("150"));
    w->speedLabel->setText(QStringLiteral("75 b/s"));
    w->timeLeftLabel->setText(QStringLiteral("00:00:01"));
    controller.setBarMax(200);
    controller.setBarValue(150);
    for (QLabel* value : {w->sizeLabel, w->receivedLabel, w->speedLabel, w->timeLeftLabel})
        QCOMPARE(QAccessible::queryAccessibleInterface(value)->text(QAccessible::Name), value->text());
    QTRY_COMPARE(QAccessible::queryAccessibleInterface(w->receivedLabel)->text(QAccessible::Name),
                 QStringLiteral("150"));

    QAccessibleValueInterface* bar = QAccessible::queryAccessibleInterface(w->progressBar)->valueInterface();
    QVERIFY(bar);
    QCOMPARE(bar->currentValue().toDouble() / bar->maximumValue().toDouble(), 0.75);
    QCOMPARE(bar->minimumValue().toDouble(), 0.0);

    // What a check proved is the window's description and the bar's tooltip, and goes with a new download.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(w);
    QCOMPARE(window->text(QAccessible::Description), QString());
    controller.setVerifiedText(QStringLiteral("sha-256 verified"));
    QCOMPARE(window->text(QAccessible::Description), QStringLiteral("sha-256 verified"));
    QCOMPARE(w->progressBar->toolTip(), QStringLiteral("sha-256 verified"));
    controller.setVerifiedText({});
    QCOMPARE(window->text(QAccessible::Description), QString());
    QCOMPARE(w->progressBar->toolTip(), QString());
}

void tst_DownloadWindow::geometry_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<QString>("text");
    // A static label may be widened by the font, its left edge kept.
    QTest::addColumn<bool>("mayWiden");
    // A control that follows a caption on its row moves right when the widened caption would reach into it.
    QTest::addColumn<QString>("follows");

    row("address label", "addressCaption", {3, 2, 92, 13}, "Download Address:", true);
    row("address box", "addressBox", {6, 15, 365, 19}, "", false);
    row("size label", "sizeCaption", {5, 43, 37, 13}, "Filesize:", true);
    // The value is designed to start at 46, while its caption ends at 5 + 37 = 42. A font that
    // widens the caption to 45 makes it end at 50, and the value then has to start beyond 50.
    row("size value", "sizeLabel", {46, 43, 3, 13}, "", false, "sizeCaption");
    row("received label", "receivedCaption", {5, 64, 63, 13}, "Downloaded:", true);
    row("received value", "receivedLabel", {73, 62, 3, 13}, "", false, "receivedCaption");
    row("speed label", "speedCaption", {5, 87, 77, 13}, "Average Speed:", true);
    row("speed value", "speedLabel", {85, 87, 57, 13}, "", false, "speedCaption");
    // The one row that both may widen and follows another control: it gives way to the speed
    // value, which by design ends at 85 + 57 = 142, short of 149.
    row("time-left label", "timeLeftCaption", {149, 90, 92, 13}, "Estimated Time left:", true, "speedLabel");
    row("time-left value", "timeLeftLabel", {249, 87, 120, 15}, "", false, "timeLeftCaption");
    row("progress bar", "progressBar", {4, 112, 368, 16}, "", false);
    row("Goto button", "gotoButton", {51, 135, 79, 23}, "Goto", false);
    row("Open button", "openButton", {143, 135, 79, 23}, "Open", false);
    row("Close button", "closeButton", {235, 135, 79, 23}, "Close", false);
}

void tst_DownloadWindow::geometry()
{
    QFETCH(QString, control);
    QFETCH(QRect, box);
    QFETCH(QString, text);
    QFETCH(bool, mayWiden);
    QFETCH(QString, follows);

    DownloadController controller;
    controller.load();
    controller.show();
    QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
    // The lookup goes by object name, so the names in the data rows have to match those the window
    // gives its controls.
    auto* widget = controller.window()->findChild<QWidget*>(control, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    QVERIFY(widget->isVisible());

    const QRect actual = widget->geometry();
    QCOMPARE(actual.top(), box.top());
    QCOMPARE(actual.height(), box.height());
    // The top and height are exact for every control, whatever the font. Only the left edge and
    // the width depend on the row, which the branches from here on sort out.
    if (follows.isEmpty()) {
        QCOMPARE(actual.left(), box.left());
    } else {
        const QWidget* caption =
            controller.window()->findChild<QWidget*>(follows, Qt::FindDirectChildrenOnly);
        QVERIFY(caption);
        // Placed as designed unless the caption reaches into it; then just right of the caption.
        if (caption->x() + caption->width() < box.left())
            QCOMPARE(actual.left(), box.left());
        else
            QVERIFY(actual.left() > caption->x() + caption->width());
        // A control that has been pushed right must still end inside the window, whose width is
        // fixed and cannot grow to make room.
        QVERIFY(actual.right() < controller.window()->width());
    }
    if (!follows.isEmpty() && !mayWiden)
        QVERIFY(actual.width() >= 3 && actual.width() <= box.width());
    else if (mayWiden)
        QVERIFY2(actual.width() >= box.width(), qPrintable(QString::number(actual.width())));
    else
        QCOMPARE(actual.width(), box.width());

    if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), text);
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), text);
}

void tst_DownloadWindow::autoSizeLabelsGrowToTheRight()
{
    DownloadController controller;
    controller.load();
    DownloadWindow* w = controller.window();
    controller.setSizeText(QStringLiteral("1"));
    controller.setReceivedText(QStringLiteral("1"));
    // The narrow sizes and the positions are taken before the long text is set, as the later
    // checks compare against them. The received count may still be waiting for its "1" here;
    // whatever it shows is shorter than the ten digits that follow.
    const int sizeNarrow = w->sizeLabel->width();
    const int downNarrow = w->receivedLabel->width();
    const QPoint sizeAt = w->sizeLabel->pos();
    const QPoint downAt = w->receivedLabel->pos();

    controller.setSizeText(QStringLiteral("2147483647"));
    controller.setReceivedText(QStringLiteral("2147483647"));
    QCOMPARE(w->sizeLabel->text(), QStringLiteral("2147483647"));
    QCOMPARE(w->sizeLabel->pos(), sizeAt);
    QVERIFY(w->sizeLabel->width() > sizeNarrow);
    // The count takes its newest text within a frame.
    QTRY_COMPARE(w->receivedLabel->text(), QStringLiteral("2147483647"));
    QCOMPARE(w->receivedLabel->pos(), downAt);
    QVERIFY(w->receivedLabel->width() > downNarrow);
    // Growing is not enough by itself: the label must be at least as wide as its text asks for, or
    // the last digits would be cut off.
    QVERIFY(w->sizeLabel->width() >= w->sizeLabel->sizeHint().width());
}

void tst_DownloadWindow::barShowsWithinItsRange_data()
{
    QTest::addColumn<float>("max");
    QTest::addColumn<float>("value");
    QTest::addColumn<float>("laterMax"); // set after the value; NaN: not set
    QTest::addColumn<float>("shownMax");
    QTest::addColumn<float>("shownValue");
    QTest::addColumn<double>("filled"); // the part of the bar drawn

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The filled part is the shown value over the shown max, here 50 / 200 = 0.25.
    QTest::newRow("a value within the range") << 200.0f << 50.0f << nan << 200.0f << 50.0f << 0.25;
    QTest::newRow("a value past the end fills the bar") << 200.0f << 300.0f << nan << 200.0f << 200.0f << 1.0;
    QTest::newRow("a negative value empties it") << 200.0f << -5.0f << nan << 200.0f << 0.0f << 0.0;
    // The filled part cannot come from dividing value by max here, as that would be 0 / 0. The bar
    // has to report full by itself.
    QTest::newRow("a max of 0 is full (an empty file)") << 0.0f << 0.0f << nan << 0.0f << 0.0f << 1.0;
    QTest::newRow("a negative max counts as 0") << -5.0f << 0.0f << nan << 0.0f << 0.0f << 1.0;
    QTest::newRow("an infinite max counts as 0") << inf << 0.0f << nan << 0.0f << 0.0f << 1.0;
    QTest::newRow("a max lowered below the value takes the value along")
        << 200.0f << 150.0f << 100.0f << 100.0f << 100.0f << 1.0;
    // The value stays at 150 while the range grows, so the filled part drops from 150 / 200 = 0.75
    // to 150 / 600 = 0.25.
    QTest::newRow("a max raised leaves the value") << 200.0f << 150.0f << 600.0f << 600.0f << 150.0f << 0.25;
}

// The bar only shows: whatever it is given it keeps within its range and never refuses (the download
// refuses values outside it before they reach the bar).
void tst_DownloadWindow::barShowsWithinItsRange()
{
    QFETCH(float, max);
    QFETCH(float, value);
    QFETCH(float, laterMax);
    QFETCH(float, shownMax);
    QFETCH(float, shownValue);
    QFETCH(double, filled);

    ProgressBar bar;
    bar.setMax(max);
    bar.setValue(value);
    if (!std::isnan(laterMax))
        bar.setMax(laterMax);
    // Max() and Value() give the float range after clamping, while the lower-case calls below give
    // the integer steps that are drawn. The integer range must never be empty, even for a max of
    // 0, or the division below would have no result.
    QCOMPARE(bar.Max(), shownMax);
    QCOMPARE(bar.Value(), shownValue);
    QCOMPARE(double(bar.value() - bar.minimum()) / (bar.maximum() - bar.minimum()), filled);
}

// A value changes after every chunk, each chunk its own event, thousands of times a second: the window is
// repainted at most once per display frame, and the last value is on the screen a frame later.
void tst_DownloadWindow::paintedAtMostOncePerFrame()
{
    DownloadController controller;
    controller.load();
    controller.show();
    DownloadWindow* w = controller.window();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Installed only after the window is exposed, so that the paints of its first showing are left
    // out of the count as far as possible.
    PaintCounter counter(w->receivedLabel);
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= 2000; ++i) {
        controller.setReceivedText(QString::number(i));
        // Running the event loop after every change gives each one the chance to be painted.
        // Without it Qt would merge all 2000 updates into a single paint and the limit below would
        // prove nothing.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(w->receivedLabel->text(), QStringLiteral("2000"));
    const qint64 elapsedMs = clock.elapsed();
    // Allows one paint for each 16 ms, about a frame at 60 Hz, and two more. If the run takes 400
    // ms, the limit is 400 / 16 + 2 = 27 paints for 2000 changes.
    QVERIFY2(counter.paints <= elapsedMs / 16 + 2,
             qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(elapsedMs)));
    // The label holding the last text does not mean it has been drawn, so this waits for the paint
    // that shows it.
    QTRY_COMPARE(counter.lastPainted, QStringLiteral("2000"));
}

void tst_DownloadWindow::reloadGivesFreshControls_data()
{
    QTest::addColumn<bool>("withDownload");
    QTest::newRow("a window object on its own") << false;
    QTest::newRow("a window object tied to its download") << true;
}

// Closing the window unloads it (a tied download is stopped, and the download closes the window); loading
// again gives controls in their initial state, while the window object and its download live on.
void tst_DownloadWindow::reloadGivesFreshControls()
{
    QFETCH(bool, withDownload);
    windowtesting::TiedWindow tied;
    DownloadController& controller = tied.controller;
    if (!withDownload)
        controller.setDownload(nullptr);
    // A tick every millisecond keeps the wait for the first one short.
    controller.setMeterInterval(1);
    QSignalSpy unloaded(&controller, &DownloadController::unloaded);
    controller.load();
    // A QPointer turns null when its window is deleted, which is how the test sees the deletion
    // later; a plain pointer would be left dangling.
    QPointer<DownloadWindow> first = controller.window();
    controller.setAddress(QStringLiteral("http://example.invalid/a.mp3"));
    controller.setTitle(QStringLiteral("50%  a.mp3"));
    controller.setSizeText(QStringLiteral("200"));
    controller.setReceivedText(QStringLiteral("100"));
    controller.setBarMax(200);
    controller.setBarValue(100);
    controller.setGotoEnabled(true);
    controller.setOpenEnabled(true);
    controller.setMeterEnabled(true);
    first->speedLabel->setText(QStringLiteral("1 Kb/s"));
    first->timeLeftLabel->setText(QStringLiteral("00:00:01"));
    if (withDownload)
        QTRY_VERIFY(controller.meterTicks() >= 1); // the meter counts for the download it shows
    // The event loop does not run between this line and close(), so no tick can slip in. The equal
    // count after reloading shows both that the closed window's meter stood still and that loading
    // does not reset it.
    const qint32 ticks = controller.meterTicks();

    controller.window()->close();
    // The signal must have come by the time close() returns, and just once, also when the closing
    // goes by way of the download. The window object itself is deleted later.
    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!controller.isLoaded());
    QVERIFY(controller.window() == nullptr);
    // The old window goes once the event loop runs.
    QTRY_VERIFY(first.isNull());

    controller.setMeterInterval(1000); // the default, which the initial controls show
    controller.load();
    windowtesting::verifyInitialControls(controller.window(), QString());
    QCOMPARE(controller.meterTicks(), ticks);
    if (withDownload) {
        QCOMPARE(controller.download(), &tied.download);
        // Closing the window is what cancelled the download, and loading again neither restarts
        // nor replaces it.
        QCOMPARE(tied.download.state(), Download::State::Cancelled);
        QVERIFY(tied.download.hasEnded());
    } else {
        QCOMPARE(controller.download(), nullptr);
    }
    // A new download in this window counts its meter anew.
    controller.resetMeter();
    QCOMPARE(controller.meterTicks(), 0);
}

void tst_DownloadWindow::enterAndEscapePressNoButton_data()
{
    QTest::addColumn<QString>("focus");
    // QtTest stores a C string streamed into a row as a QString, so it fits the column without a
    // conversion. The name is looked up among the window's children.
    QTest::newRow("focus in the address box") << "addressBox";
    QTest::newRow("focus on Close") << "closeButton";
    QTest::newRow("focus on Open") << "openButton";
    QTest::newRow("focus on Goto") << "gotoButton";
}

void tst_DownloadWindow::enterAndEscapePressNoButton()
{
    QFETCH(QString, focus);
    DownloadController controller;
    controller.load();
    DownloadWindow* w = controller.window();
    // A disabled button can take neither focus nor a click, so without these two calls the rows
    // for Goto and Open could not run and their silence would mean nothing.
    controller.setGotoEnabled(true);
    controller.setOpenEnabled(true);
    controller.show();
    QVERIFY(QTest::qWaitForWindowActive(w));
    auto* target = w->findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);

    // The spies are held by pointer because a QSignalSpy cannot be copied into a list. They watch
    // all three buttons, since a key might press one other than the button with the focus.
    QList<QSignalSpy*> spies;
    for (QPushButton* b : buttonsOf(w))
        spies << new QSignalSpy(b, &QPushButton::clicked);
    // Return is the main key and Enter the one on the keypad; Qt reports them as different keys,
    // so both are tried.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(target, key);
    QCoreApplication::processEvents();
    for (QSignalSpy* spy : std::as_const(spies))
        QCOMPARE(spy->size(), 0);
    qDeleteAll(spies);
    // Escape closes a plain dialog without pressing any button, which the spies would not notice,
    // so the window is checked to be still loaded and visible.
    QVERIFY(controller.isLoaded());
    QVERIFY(w->isVisible());
}

TARNWICK_WINDOW_TEST_MAIN(tst_DownloadWindow)
#include "tst_downloadwindow.moc"
