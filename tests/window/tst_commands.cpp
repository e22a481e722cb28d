// How a transfer ends in the real window: completion, the peer's close while the save dialog is open, a
// socket error, a body longer than announced, and the Close, Goto and Open buttons and the close box, each
// with a real peer on loopback.

#include "downloadform.h"
#include "downloadwindow.h"
#include "progressbar.h"
#include "savedialog.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using windowtesting::fileContents;
using windowtesting::mp3Header;

namespace {

constexpr int FastMeterMs = 20;
const QString RefusingAddress = QStringLiteral("127.0.0.40"); // nobody listens here

// A window object whose desktop "open" is recorded, and a folder for the output files.
struct Fixture
{
    Fixture()
    {
        form.setMeterInterval(FastMeterMs);
        form.setShellOpener([this](const QUrl& url) {
            opened << url;
            loadedWhenOpened << form.isLoaded();
        });
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    DownloadWindow* w() const { return form.window(); }
    bool sockClosed() { return form.download().sock().isClosed(); }
    bool fileOpen() { return form.download().outputFileOpen(); }

    QTemporaryDir dir;
    downloadForm form;
    QList<QUrl> opened;
    QList<bool> loadedWhenOpened;
};

QString url(const QString& address, const QString& name)
{
    return QStringLiteral("http://%1/music/%2").arg(address, name);
}

void start(Fixture& f, const QString& address, const QString& name)
{
    windowtesting::startDownload(f.form, url(address, name).toUtf8(), name.toUtf8());
}

} // namespace

class tst_Commands final : public QObject
{
    Q_OBJECT

private slots:
    void completes();
    void peerClosesWhileSaveDialogIsOpen();
    void socketError_data();
    void socketError();
    void closeWhileTransferring_data();
    void closeWhileTransferring();
    void gotoAndOpenAfterCompletion_data();
    void gotoAndOpenAfterCompletion();
    void gotoAndOpenBeforePrompt_data();
    void gotoAndOpenBeforePrompt();
    void keyAfterAnswerIsNoSecondAnswer();
    void dialogGoneWhenAnswered();

private:
    // Runs a whole download of `body` into f.path(name) and leaves the completed window open.
    void completeDownload(Fixture& f, const QString& address, const QString& name, const QByteArray& body);
};

void tst_Commands::completeDownload(Fixture& f, const QString& address, const QString& name,
                                    const QByteArray& body)
{
    TestPeer peer(address);
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, address, name);
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(body.size()) + body);
    QVERIFY(windowtesting::saveAs(f.w(), f.path(name)));
    QTRY_VERIFY(f.w()->OpenBtn->isEnabled());
    QCOMPARE(fileContents(f.path(name)), body);
}

void tst_Commands::completes()
{
    Fixture f;
    const QByteArray body = "0123456789";
    TestPeer peer(QStringLiteral("127.0.0.31"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, QStringLiteral("127.0.0.31"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(body.size()) + body);
    QFileDialog* dialog = windowtesting::waitForSaveDialog(f.w());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(windowtesting::answerSaveDialog(dialog, f.path(QStringLiteral("song.mp3"))));
    QTRY_VERIFY(f.w()->OpenBtn->isEnabled());

    DownloadWindow* w = f.w();
    QCOMPARE(w->windowTitle(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(w->SizeLbl->text(), QStringLiteral("10"));
    QCOMPARE(w->downLbl->text(), QStringLiteral("10"));
    QCOMPARE(w->pBar->Max(), 10.0f);
    QCOMPARE(w->pBar->Value(), 10.0f);
    QCOMPARE(w->pBar->value(), w->pBar->maximum());
    QVERIFY(w->GotoBtn->isEnabled());
    QVERIFY(w->StopBtn->isEnabled());
    QVERIFY(!w->Speedometer->isActive());
    QVERIFY(f.sockClosed());
    QVERIFY(!f.fileOpen());
    QVERIFY(w->isVisible());
    QCOMPARE(fileContents(f.path(QStringLiteral("song.mp3"))), body);
    QCOMPARE(f.form.record().destFile, QFile::encodeName(f.path(QStringLiteral("song.mp3"))));
    QTRY_VERIFY(!peer.connection()); // the peer sees the connection closed
    QVERIFY(f.opened.isEmpty());
}

// The peer sends more and closes while the save dialog waits: the window shows the transfer ended at once,
// and the answer given afterwards still writes what was held.
void tst_Commands::peerClosesWhileSaveDialogIsOpen()
{
    Fixture f;
    const QString path = f.path(QStringLiteral("song.mp3"));
    const QByteArray held = "held bytes";
    TestPeer peer(QStringLiteral("127.0.0.33"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, QStringLiteral("127.0.0.33"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(20));
    QFileDialog* dialog = windowtesting::waitForSaveDialog(f.w());
    QVERIFY(dialog);
    DownloadWindow* w = f.w();
    QVERIFY(w->Speedometer->isActive());
    QVERIFY(!w->GotoBtn->isEnabled());

    peer.send(held);
    peer.closeConnection();
    QTRY_VERIFY(w->GotoBtn->isEnabled());
    QVERIFY(w->OpenBtn->isEnabled());
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(f.form.record().bytesReceived, held.size());
    QCOMPARE(w->downLbl->text(), QStringLiteral("10"));
    QVERIFY(dialog->isVisible());
    QVERIFY(!QFile::exists(path));

    // The held data are written after the first chunk's (empty) body; the file stays open until the window
    // goes, since the announced size was not reached.
    QVERIFY(windowtesting::answerSaveDialog(dialog, path));
    QTRY_COMPARE(w->windowTitle(), QStringLiteral("50%  song.mp3"));
    QCOMPARE(fileContents(path), held);
    QVERIFY(f.fileOpen());
    QVERIFY(w->GotoBtn->isEnabled());
    QVERIFY(w->OpenBtn->isEnabled());
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(w->pBar->Value(), 10.0f);

    QTest::mouseClick(w->StopBtn, Qt::LeftButton);
    QVERIFY(!f.form.isLoaded());
    QVERIFY(!f.fileOpen());
    QCOMPARE(fileContents(path), held);
    QVERIFY(f.opened.isEmpty());
}

void tst_Commands::socketError_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("buttonsEnabled");
    QTest::addColumn<bool>("meterRunning");

    QTest::newRow("new window") << QStringLiteral("nothing") << false << false;
    QTest::newRow("window whose meter a body longer than announced left running")
        << QStringLiteral("oversized") << false << true;
    QTest::newRow("window of a completed download") << QStringLiteral("completed") << true << false;
}

// The error event sets the caption and closes the socket; it leaves the buttons and the meter as they were.
void tst_Commands::socketError()
{
    QFETCH(QString, before);
    QFETCH(bool, buttonsEnabled);
    QFETCH(bool, meterRunning);

    Fixture f;
    const QString earlier = QStringLiteral("127.0.0.35");
    if (before == QLatin1String("completed")) {
        completeDownload(f, earlier, QStringLiteral("done.mp3"), "abc");
        if (QTest::currentTestFailed())
            return;
    } else if (before == QLatin1String("oversized")) {
        // More body than announced: the count goes past the bar's range and the chunk fails with 380, whose
        // handling leaves the meter ticking. What arrived up to the failing chunk is in the file.
        const QString path = f.path(QStringLiteral("big.mp3"));
        const QByteArray body(10, 'o');
        TestPeer peer(earlier);
        QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
        start(f, earlier, QStringLiteral("big.mp3"));
        QVERIFY(peer.waitForRequest());
        peer.send(mp3Header(5) + body);
        QVERIFY(windowtesting::saveAs(f.w(), path));
        QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("Error Invalid property value"));
        QVERIFY(f.sockClosed());
        QVERIFY(!f.fileOpen());
        const QByteArray written = fileContents(path);
        QVERIFY2(written.size() > 5, written.constData());
        QCOMPARE(written, body.left(written.size()));
        QCOMPARE(f.w()->pBar->Max(), 5.0f);
        QVERIFY(!f.w()->GotoBtn->isEnabled());
    }
    QCOMPARE(f.form.isLoaded(), before != QLatin1String("nothing"));
    QPointer<DownloadWindow> reused = f.w();

    start(f, RefusingAddress, QStringLiteral("refused.mp3"));
    QVERIFY(f.w());
    QVERIFY(!reused || reused == f.w());
    QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("Error Connection refused"));
    DownloadWindow* w = f.w();
    QCOMPARE(w->GotoBtn->isEnabled(), buttonsEnabled);
    QCOMPARE(w->OpenBtn->isEnabled(), buttonsEnabled);
    QCOMPARE(w->Speedometer->isActive(), meterRunning);
    QVERIFY(f.sockClosed());
    QVERIFY(!f.fileOpen());
    if (meterRunning) {
        // Counting again from the new start, with nothing received.
        QTRY_VERIFY(f.form.record().meterTicks >= 3);
        QCOMPARE(w->SpeedLbl->text(), QStringLiteral("0 b/s"));
        QCOMPARE(w->TimeLeft->text(), QStringLiteral("00:00:00"));
        QVERIFY(w->Speedometer->isActive());
    }
    QCOMPARE(w->windowTitle(), QStringLiteral("Error Connection refused"));
    QVERIFY(f.form.isLoaded());
}

void tst_Commands::closeWhileTransferring_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::addColumn<bool>("streaming");
    QTest::newRow("Close button with the peer waiting") << false << false;
    QTest::newRow("close box with the peer waiting") << true << false;
    QTest::newRow("Close button while data are arriving") << false << true;
}

void tst_Commands::closeWhileTransferring()
{
    QFETCH(bool, closeBox);
    QFETCH(bool, streaming);

    Fixture f;
    const QString path = f.path(QStringLiteral("part.mp3"));
    constexpr int Size = 16 * 1024 * 1024;
    const QByteArray part(1000, 'p');
    TestPeer peer(QStringLiteral("127.0.0.36"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, QStringLiteral("127.0.0.36"), QStringLiteral("part.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(Size) + part);
    QVERIFY(windowtesting::saveAs(f.w(), path));
    QTRY_COMPARE(f.w()->downLbl->text(), QStringLiteral("1000"));
    QVERIFY(f.fileOpen());
    if (streaming) {
        // The rest streams out while the client reads; the window closes right after one of its chunks.
        QSignalSpy chunks(&f.form.download(), &Download::chunkHandled);
        peer.connection()->write(QByteArray(Size - part.size(), 's'));
        QVERIFY(chunks.wait());
    }

    QPointer<DownloadWindow> w = f.w();
    QSignalSpy unloaded(&f.form, &downloadForm::unloaded);
    if (closeBox)
        QVERIFY(w->close());
    else
        QTest::mouseClick(w->StopBtn, Qt::LeftButton);

    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!f.form.isLoaded());
    QVERIFY(!f.form.window());
    QVERIFY(!f.fileOpen());
    QVERIFY(f.sockClosed());
    QVERIFY(f.opened.isEmpty());
    const qint32 received = f.form.record().bytesReceived;
    QTRY_VERIFY(w.isNull());
    QTRY_VERIFY(!peer.connection());
    // Nothing is taken in once the window has gone, and the file holds exactly what was counted.
    QCOMPARE(f.form.record().bytesReceived, received);
    const QByteArray written = fileContents(path);
    QCOMPARE(written.size(), received);
    QVERIFY(written.startsWith(part));
    if (streaming) {
        QVERIFY(received > part.size());
        QVERIFY(received < Size);
    } else {
        QCOMPARE(written, part);
    }
}

void tst_Commands::gotoAndOpenAfterCompletion_data()
{
    QTest::addColumn<bool>("gotoFolder");
    QTest::newRow("Goto opens the folder") << true;
    QTest::newRow("Open opens the file") << false;
}

void tst_Commands::gotoAndOpenAfterCompletion()
{
    QFETCH(bool, gotoFolder);

    Fixture f;
    completeDownload(f, QStringLiteral("127.0.0.38"), QStringLiteral("done.mp3"), "complete");
    if (QTest::currentTestFailed())
        return;
    QPointer<DownloadWindow> w = f.w();
    QTest::mouseClick(gotoFolder ? w->GotoBtn : w->OpenBtn, Qt::LeftButton);

    const QUrl expected = gotoFolder ? QUrl::fromLocalFile(f.dir.path() + QLatin1Char('/'))
                                     : QUrl::fromLocalFile(f.path(QStringLiteral("done.mp3")));
    QCOMPARE(f.opened, QList<QUrl>{expected});
    QCOMPARE(f.loadedWhenOpened, QList<bool>{true}); // asked first, then the window closes
    QVERIFY(!f.form.isLoaded());
    QTRY_VERIFY(w.isNull());
}

void tst_Commands::gotoAndOpenBeforePrompt_data()
{
    QTest::addColumn<bool>("gotoFolder");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("reused"); // the window of a completed download, whose buttons stay enabled

    QTest::newRow("Goto with a bare name") << true << QByteArray("early.mp3") << false;
    QTest::newRow("Open with a bare name") << false << QByteArray("early.mp3") << false;
    QTest::newRow("Open with an absolute path from the caller")
        << false << QByteArray("/usr/share/applications/x.desktop") << false;
    QTest::newRow("Goto in a reused window") << true << QByteArray("/tmp/next.mp3") << true;
    QTest::newRow("Open in a reused window") << false << QByteArray("/tmp/next.mp3") << true;
}

// The peer closes before any answer: the buttons are enabled, but no file was chosen, so the click only
// closes the window.
void tst_Commands::gotoAndOpenBeforePrompt()
{
    QFETCH(bool, gotoFolder);
    QFETCH(QByteArray, name);
    QFETCH(bool, reused);

    Fixture f;
    if (reused) {
        completeDownload(f, QStringLiteral("127.0.0.38"), QStringLiteral("done.mp3"), "complete");
        if (QTest::currentTestFailed())
            return;
    }
    QPointer<DownloadWindow> before = f.w();
    TestPeer peer(QStringLiteral("127.0.0.39"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    windowtesting::startDownload(
        f.form, url(QStringLiteral("127.0.0.39"), QStringLiteral("early.mp3")).toUtf8(), name);
    QCOMPARE(f.w() == before, reused);
    QVERIFY(peer.waitForRequest());
    // Connected after the download's own handler, so that the close has been handled once the spy sees it.
    QSignalSpy closed(&f.form.download().sock(), &SocketLayer::Closed);
    peer.closeConnection();
    QVERIFY(closed.wait());
    QVERIFY(f.sockClosed());
    QVERIFY(f.w()->GotoBtn->isEnabled());
    QVERIFY(f.w()->OpenBtn->isEnabled());
    QVERIFY(!windowtesting::saveDialogOf(f.w()));
    QCOMPARE(f.form.record().destFile, name);

    QTest::mouseClick(gotoFolder ? f.w()->GotoBtn : f.w()->OpenBtn, Qt::LeftButton);
    QVERIFY(f.opened.isEmpty());
    QVERIFY(!f.form.isLoaded());
}

// A second Return that was already on its way when the save dialog was answered reaches the answered
// dialog. It must not ask whether to replace the file just opened.
void tst_Commands::keyAfterAnswerIsNoSecondAnswer()
{
    Fixture f;
    const QString address = QStringLiteral("127.0.0.70");
    const QString path = f.path(QStringLiteral("song.mp3"));
    const QByteArray first = "first", rest = "and the rest";
    TestPeer peer(address);
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, address, QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(first.size() + rest.size()) + first);
    QPointer<QFileDialog> dialog = windowtesting::waitForSaveDialog(f.w());
    QVERIFY(dialog);
    auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(nameBox);

    // A replace question that opens is counted and closed.
    int questions = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++questions;
            box->reject();
        }
    });
    watch.start(10);

    // Two Returns in a row: the first answers, the second is already queued when the answer is acted on.
    nameBox->setText(path);
    QSignalSpy returns(nameBox, &QLineEdit::returnPressed);
    for (int i = 0; i < 2; ++i)
        QCoreApplication::postEvent(nameBox, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    QTRY_VERIFY(f.fileOpen());
    peer.send(rest);
    QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(returns.size(), 2);
    QCOMPARE(questions, 0);
    QCOMPARE(fileContents(path), first + rest);
}

// The file dialog saves its own settings (a locked, synced write) as it is destroyed. That is over when the
// answer comes back: later, it would come in the middle of the transfer or after the file is complete, and a
// server ended then leaves a lock file behind that holds up the next server's answer for half a minute.
void tst_Commands::dialogGoneWhenAnswered()
{
    Fixture f;
    const QString settings = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                             QStringLiteral("/QtProject.conf");
    QFile::remove(settings);
    QWidget owner;
    owner.show();
    SaveDialog dialog(&owner);
    dialog.setFileName(QFile::encodeName(f.path(QStringLiteral("offered.mp3"))));
    int answers = 0;
    int dialogsLeft = -1;
    bool settingsWritten = false;
    bool lockLeft = true;
    connect(&dialog, &SaveDialog::answered, this, [&] {
        ++answers;
        dialogsLeft = int(owner.findChildren<QFileDialog*>().size());
        settingsWritten = QFile::exists(settings);
        lockLeft = QFile::exists(settings + QStringLiteral(".lock"));
    });
    dialog.ShowSave();
    QVERIFY(windowtesting::saveAs(&owner, f.path(QStringLiteral("chosen.mp3"))));
    QTRY_COMPARE(answers, 1);
    QCOMPARE(dialog.fileName(), QFile::encodeName(f.path(QStringLiteral("chosen.mp3"))));
    QCOMPARE(dialogsLeft, 0);
    QVERIFY(settingsWritten);
    QVERIFY(!lockLeft);
}

TARNWICK_WINDOW_TEST_MAIN(tst_Commands)
#include "tst_commands.moc"
