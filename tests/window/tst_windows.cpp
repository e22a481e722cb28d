// Several download windows in one process: each window's prompt is modal to that window only, so one
// transfer's open save dialog holds up neither the other transfer nor the other window's buttons.

#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

using windowtesting::fileContents;
using windowtesting::mp3Header;
using windowtesting::partPath;

namespace {

// One download and its window object with its own peer, whose desktop "open" is recorded.
struct Side
{
    Side(const QString& address, const QString& name) : address(address), name(name), peer(address)
    {
        controller.setShellOpener([this](const QUrl& url) { opened << url; });
    }

    void start()
    {
        const QString url = QStringLiteral("http://%1/music/%2").arg(address, name);
        windowtesting::startDownload(controller, url.toUtf8(), name.toUtf8());
    }
    DownloadWindow* w() const { return controller.window(); }

    QString address;
    QString name;
    TestPeer peer;
    windowtesting::TiedWindow tied;
    Download& download = tied.download;
    DownloadController& controller = tied.controller;
    QList<QUrl> opened;
};

// Bytes that tell their position, so that a piece out of place shows.
QByteArray bodyOf(int size, char seed)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return body;
}

// A click that comes from the window system, as the user's does: a window that a modal dialog blocks never
// gets it.
void clickOnScreen(QPushButton* button)
{
    QWidget* window = button->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(window, button->rect().center()));
}

} // namespace

class tst_Windows final : public QObject
{
    Q_OBJECT

private slots:
    void eachWindowHasItsOwnSaveDialog();
    void otherWindowWorksWhileADialogIsOpen_data();
    void otherWindowWorksWhileADialogIsOpen();
};

void tst_Windows::eachWindowHasItsOwnSaveDialog()
{
    QTemporaryDir dir;
    const QString pathA = dir.filePath(QStringLiteral("a.mp3"));
    const QString pathB = dir.filePath(QStringLiteral("b.mp3"));
    const QByteArray bodyA = bodyOf(30000, 'a');
    const QByteArray bodyB = bodyOf(20000, 'B');
    Side a(QStringLiteral("127.0.0.76"), QStringLiteral("a.mp3"));
    Side b(QStringLiteral("127.0.0.77"), QStringLiteral("b.mp3"));
    QVERIFY2(a.peer.isListening(), qPrintable(a.peer.errorString()));
    QVERIFY2(b.peer.isListening(), qPrintable(b.peer.errorString()));

    a.start();
    b.start();
    QVERIFY(a.w() != b.w());
    QVERIFY(a.peer.waitForRequest());
    QVERIFY(b.peer.waitForRequest());
    a.peer.send(mp3Header(bodyA.size()) + bodyA.left(1000));
    b.peer.send(mp3Header(bodyB.size()) + bodyB.left(2000));
    QFileDialog* dialogA = windowtesting::waitForSaveDialog(a.w());
    QFileDialog* dialogB = windowtesting::waitForSaveDialog(b.w());
    QVERIFY(dialogA);
    QVERIFY(dialogB);
    QVERIFY(dialogA != dialogB);
    QCOMPARE(dialogA->windowModality(), Qt::WindowModal);
    QCOMPARE(dialogB->windowModality(), Qt::WindowModal);

    // Both dialogs open: each transfer still takes in its data, held and counted (the first answer's body
    // too) until its own answer.
    a.peer.send(bodyA.mid(1000, 4000));
    b.peer.send(bodyB.mid(2000, 3000));
    QTRY_COMPARE(a.download.bytesReceived(), 5000);
    QTRY_COMPARE(b.download.bytesReceived(), 5000);
    QTRY_COMPARE(a.w()->receivedLabel->text(), QStringLiteral("5000"));
    QTRY_COMPARE(b.w()->receivedLabel->text(), QStringLiteral("5000"));

    // The second window answered first goes on to its end at once, while the first one's dialog waits.
    QVERIFY(windowtesting::answerSaveDialog(dialogB, pathB));
    QTRY_COMPARE(fileContents(partPath(pathB)), bodyB.left(5000));
    b.peer.send(bodyB.mid(5000));
    QTRY_VERIFY(b.w()->openButton->isEnabled());
    QCOMPARE(b.w()->windowTitle(), QStringLiteral("100%  b.mp3"));
    QCOMPARE(fileContents(pathB), bodyB);
    QVERIFY(!QFile::exists(partPath(pathB)));
    QVERIFY(dialogA->isVisible());
    QCOMPARE(windowtesting::saveDialogOf(a.w()), dialogA);
    QVERIFY(!QFile::exists(pathA));
    QVERIFY(!QFile::exists(partPath(pathA)));
    QCOMPARE(a.download.bytesReceived(), 5000);
    QVERIFY(!a.w()->gotoButton->isEnabled());

    // Then the first.
    QVERIFY(windowtesting::answerSaveDialog(dialogA, pathA));
    QTRY_COMPARE(fileContents(partPath(pathA)), bodyA.left(5000));
    a.peer.send(bodyA.mid(5000));
    QTRY_VERIFY(a.w()->openButton->isEnabled());
    QCOMPARE(a.w()->windowTitle(), QStringLiteral("100%  a.mp3"));
    QCOMPARE(fileContents(pathA), bodyA);
    QCOMPARE(fileContents(pathB), bodyB);
    QVERIFY(!QFile::exists(partPath(pathA)));
    QCOMPARE(a.download.chosenPath(), QFile::encodeName(pathA));
    QCOMPARE(b.download.chosenPath(), QFile::encodeName(pathB));
}

void tst_Windows::otherWindowWorksWhileADialogIsOpen_data()
{
    QTest::addColumn<bool>("otherCompleted");
    QTest::newRow("Close on a window whose transfer goes on") << false;
    QTest::newRow("Open on a window whose transfer is complete") << true;
}

void tst_Windows::otherWindowWorksWhileADialogIsOpen()
{
    QFETCH(bool, otherCompleted);

    QTemporaryDir dir;
    const QString pathA = dir.filePath(QStringLiteral("a.mp3"));
    const QString pathB = dir.filePath(QStringLiteral("b.mp3"));
    const QByteArray bodyA = bodyOf(3000, 'a');
    const QByteArray bodyB = bodyOf(2000, 'B');
    Side a(QStringLiteral("127.0.0.76"), QStringLiteral("a.mp3"));
    Side b(QStringLiteral("127.0.0.77"), QStringLiteral("b.mp3"));
    QVERIFY2(a.peer.isListening(), qPrintable(a.peer.errorString()));
    QVERIFY2(b.peer.isListening(), qPrintable(b.peer.errorString()));

    b.start();
    QVERIFY(b.peer.waitForRequest());
    b.peer.send(mp3Header(bodyB.size()) + bodyB.left(otherCompleted ? bodyB.size() : 500));
    QVERIFY(windowtesting::saveAs(b.w(), pathB));
    if (otherCompleted)
        QTRY_VERIFY(b.w()->openButton->isEnabled());
    else
        QTRY_COMPARE(b.download.bytesReceived(), 500);

    a.start();
    QVERIFY(a.peer.waitForRequest());
    a.peer.send(mp3Header(bodyA.size()) + bodyA.left(1000));
    QFileDialog* dialogA = windowtesting::waitForSaveDialog(a.w());
    QVERIFY(dialogA);
    QVERIFY(QTest::qWaitForWindowExposed(b.w()));

    QPointer<DownloadWindow> other = b.w();
    clickOnScreen(otherCompleted ? other->openButton : other->closeButton);
    QVERIFY(!b.controller.isLoaded());
    QCOMPARE(b.opened, otherCompleted ? QList<QUrl>{QUrl::fromLocalFile(pathB)} : QList<QUrl>{});
    QTRY_VERIFY(windowtesting::openFilesIn(dir.path()).isEmpty());
    // A complete file under its name; a stopped one keeps its .part.
    QCOMPARE(fileContents(otherCompleted ? pathB : partPath(pathB)),
             bodyB.left(otherCompleted ? bodyB.size() : 500));
    QCOMPARE(QFile::exists(pathB), otherCompleted);
    QTRY_VERIFY(other.isNull());

    // The first window's dialog stayed open through it, and its transfer goes on once answered.
    QVERIFY(dialogA->isVisible());
    QVERIFY(a.controller.isLoaded());
    QVERIFY(windowtesting::answerSaveDialog(dialogA, pathA));
    a.peer.send(bodyA.mid(1000));
    QTRY_VERIFY(a.w()->openButton->isEnabled());
    QCOMPARE(fileContents(pathA), bodyA);
    QVERIFY(a.opened.isEmpty());
}

TARNWICK_WINDOW_TEST_MAIN(tst_Windows)
#include "tst_windows.moc"
