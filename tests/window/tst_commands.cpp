// How a transfer ends in the real window: completion, the peer's close while the save dialog is open (the
// download connects again for the rest), tries that keep failing, a socket error, a body longer than
// announced, and the Close, Goto and Open buttons and the close box, each with a real peer on loopback.

#include "downloadcontroller.h"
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

#include <algorithm>

using windowtesting::fileContents;
using windowtesting::mp3Header;
using windowtesting::partPath;

namespace {

constexpr int FastMeterMs = 20;
const QString RefusingAddress = QStringLiteral("127.0.0.40"); // nobody listens here

// A download and its window object, whose desktop "open" is recorded, and a folder for the output files.
struct Fixture
{
    Fixture()
    {
        controller.setMeterInterval(FastMeterMs);
        controller.setShellOpener([this](const QUrl& url) {
            opened << url;
            loadedWhenOpened << controller.isLoaded();
        });
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    DownloadWindow* w() const { return controller.window(); }
    bool sockClosed() const { return download.sock().isClosed(); }
    // A file of the test's folder (the .part or the file it became) is open.
    bool fileOpen() const { return !windowtesting::openFilesIn(dir.path()).isEmpty(); }

    QTemporaryDir dir;
    windowtesting::TiedWindow tied;
    Download& download = tied.download;
    DownloadController& controller = tied.controller;
    QList<QUrl> opened;
    QList<bool> loadedWhenOpened;
};

QString url(const QString& address, const QString& name)
{
    return QStringLiteral("http://%1/music/%2").arg(address, name);
}

void start(Fixture& f, const QString& address, const QString& name)
{
    windowtesting::startDownload(f.controller, url(address, name).toUtf8(), name.toUtf8());
}

} // namespace

class tst_Commands final : public QObject
{
    Q_OBJECT

private slots:
    void completes();
    void peerClosesWhileSaveDialogIsOpen();
    void failureKeepsThePart_data();
    void failureKeepsThePart();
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
    QTRY_VERIFY(f.w()->openButton->isEnabled());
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
    QTRY_VERIFY(f.w()->openButton->isEnabled());

    DownloadWindow* w = f.w();
    QCOMPARE(w->windowTitle(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(w->sizeLabel->text(), QStringLiteral("10"));
    QTRY_COMPARE(w->receivedLabel->text(), QStringLiteral("10"));
    QCOMPARE(w->progressBar->Max(), 10.0f);
    QCOMPARE(w->progressBar->Value(), 10.0f);
    QCOMPARE(w->progressBar->value(), w->progressBar->maximum());
    QVERIFY(w->gotoButton->isEnabled());
    QVERIFY(w->closeButton->isEnabled());
    QVERIFY(!w->meterTimer->isActive());
    QVERIFY(f.sockClosed());
    QVERIFY(!f.fileOpen());
    QVERIFY(w->isVisible());
    QCOMPARE(fileContents(f.path(QStringLiteral("song.mp3"))), body);
    QVERIFY(!QFile::exists(partPath(f.path(QStringLiteral("song.mp3")))));
    QCOMPARE(f.download.state(), Download::State::Complete);
    QCOMPARE(f.download.chosenPath(), QFile::encodeName(f.path(QStringLiteral("song.mp3"))));
    QTRY_VERIFY(!peer.connection()); // the peer sees the connection closed
    QVERIFY(f.opened.isEmpty());
}

// The peer sends part of the body and closes while the save dialog waits: that is no completion. The
// download connects again and asks for the rest, which continues what it holds; every byte is in before the
// answer, and only the answer puts the file in place, says 100% and enables Goto and Open.
void tst_Commands::peerClosesWhileSaveDialogIsOpen()
{
    Fixture f;
    const QString path = f.path(QStringLiteral("song.mp3"));
    const QByteArray etag = "\"v1\"";
    const QByteArray body = "held bytesand more!!";
    TestPeer peer(QStringLiteral("127.0.0.33"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, QStringLiteral("127.0.0.33"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(body.size(), etag));
    QFileDialog* dialog = windowtesting::waitForSaveDialog(f.w());
    QVERIFY(dialog);
    DownloadWindow* w = f.w();
    QVERIFY(w->meterTimer->isActive());
    QVERIFY(!w->gotoButton->isEnabled());

    QList<Download::State> states;
    connect(&f.download, &Download::stateChanged, this, [&](Download::State state) { states << state; });
    QStringList titles;
    connect(w, &QWidget::windowTitleChanged, this, [&](const QString& title) { titles << title; });
    peer.send(body.left(10));
    peer.closeConnection();
    QTRY_COMPARE(peer.connectionCount(), 2);
    QVERIFY(peer.waitForRequest());
    const QByteArray retry = peer.received();
    QVERIFY2(retry.contains("\r\nRange: bytes=10-\r\n"), retry.constData());
    QVERIFY2(retry.contains("\r\nIf-Range: \"v1\"\r\n"), retry.constData());
    QVERIFY(states.contains(Download::State::WaitingToRetry));
    QVERIFY(!states.contains(Download::State::Complete));
    // The window says that it connects again, at the share it has.
    const auto reconnecting = std::find_if(titles.cbegin(), titles.cend(), [](const QString& title) {
        return title.startsWith(QStringLiteral("Reconnecting "));
    });
    QVERIFY2(reconnecting != titles.cend(), qPrintable(titles.join(QStringLiteral(" | "))));
    QVERIFY2(reconnecting->startsWith(QStringLiteral("Reconnecting 50%")), qPrintable(*reconnecting));
    QCOMPARE(f.download.bytesReceived(), 10);
    QTRY_COMPARE(w->receivedLabel->text(), QStringLiteral("10"));
    QVERIFY(!w->gotoButton->isEnabled());
    QVERIFY(!w->openButton->isEnabled());
    QVERIFY(dialog->isVisible());
    QVERIFY(!QFile::exists(path));

    // The rest arrives while the dialog still waits: all held, nothing in place, no 100% yet.
    peer.send(windowtesting::mp3RangeHeader(10, body.size(), etag) + body.mid(10));
    QTRY_COMPARE(f.download.state(), Download::State::Arrived);
    QTRY_COMPARE(w->receivedLabel->text(), QStringLiteral("20"));
    QVERIFY(!w->windowTitle().startsWith(QStringLiteral("100%")));
    QVERIFY(!w->gotoButton->isEnabled());
    QVERIFY(!w->openButton->isEnabled());
    QVERIFY(f.sockClosed());
    QVERIFY(dialog->isVisible());
    QVERIFY(!QFile::exists(path));

    QVERIFY(windowtesting::answerSaveDialog(dialog, path));
    QTRY_VERIFY(w->openButton->isEnabled());
    QCOMPARE(w->windowTitle(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(f.download.state(), Download::State::Complete);
    QCOMPARE(fileContents(path), body);
    QVERIFY(!QFile::exists(partPath(path)));
    QVERIFY(!f.fileOpen());
    QVERIFY(w->gotoButton->isEnabled());
    QVERIFY(!w->meterTimer->isActive());
    QCOMPARE(w->progressBar->Value(), 20.0f);
    QCOMPARE(peer.connectionCount(), 2);
    QVERIFY(f.opened.isEmpty());
}

void tst_Commands::failureKeepsThePart_data()
{
    QTest::addColumn<bool>("gotoFolder");
    QTest::newRow("Goto shows the .part in its folder") << true;
    QTest::newRow("Open is Retry, which opens nothing") << false;
}

// The connection keeps breaking off without bringing a byte more: after the tries the download fails, says
// how far it got, and keeps the .part for a later download of the file.
void tst_Commands::failureKeepsThePart()
{
    QFETCH(bool, gotoFolder);

    Fixture f;
    const QString path = f.path(QStringLiteral("cut.mp3"));
    const QByteArray first = "0123456789";
    TestPeer peer(QStringLiteral("127.0.0.37"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    start(f, QStringLiteral("127.0.0.37"), QStringLiteral("cut.mp3"));
    QVERIFY(peer.waitForRequest());
    // Every try after this one gets the same first bytes and is cut off again.
    peer.setAutoReply({mp3Header(20) + first}, true);
    peer.send(mp3Header(20) + first);
    QVERIFY(windowtesting::saveAs(f.w(), path));
    QTRY_COMPARE(fileContents(partPath(path)), first);
    peer.closeConnection();

    QTRY_COMPARE(f.download.state(), Download::State::Failed);
    DownloadWindow* w = f.w();
    QCOMPARE(w->windowTitle(), QStringLiteral("Error The connection closed after 10 of 20 bytes"));
    QCOMPARE(peer.connectionCount(), 1 + Download::MaxTries);
    QVERIFY(f.sockClosed());
    QTRY_VERIFY(!f.fileOpen());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(fileContents(partPath(path)), first);
    QVERIFY(w->gotoButton->isEnabled());
    QVERIFY(w->openButton->isEnabled());
    QCOMPARE(w->openButton->text(), QStringLiteral("Retry"));
    QVERIFY(!w->meterTimer->isActive());

    QPointer<DownloadWindow> closing = w;
    if (gotoFolder) {
        QTest::mouseClick(w->gotoButton, Qt::LeftButton);
        QCOMPARE(f.opened, QList<QUrl>{QUrl::fromLocalFile(f.dir.path() + QLatin1Char('/'))});
    } else {
        // Retry: the download goes on in this window, on the same path; it opens nothing. Nothing proves
        // the .part the same file (the answer had no validator), so the whole file is asked for again.
        peer.setAutoReply({}, false);
        QTest::mouseClick(w->openButton, Qt::LeftButton);
        QVERIFY(f.controller.isLoaded());
        QTRY_COMPARE(peer.connectionCount(), 2 + Download::MaxTries);
        QVERIFY(peer.waitForRequest());
        QVERIFY2(!peer.received().contains("\r\nRange:"), peer.received().constData());
        QCOMPARE(w->openButton->text(), QStringLiteral("Open"));
        QVERIFY(!w->openButton->isEnabled());
        QVERIFY(f.opened.isEmpty());
        f.download.stop();
    }
    QVERIFY(!f.controller.isLoaded());
    QTRY_VERIFY(closing.isNull());
    if (gotoFolder)
        QCOMPARE(fileContents(partPath(path)), first);
    QVERIFY(!QFile::exists(path));
}

void tst_Commands::socketError_data()
{
    QTest::addColumn<QString>("before");

    QTest::newRow("new window") << QStringLiteral("nothing");
    QTest::newRow("window of a download that failed on a body longer than announced")
        << QStringLiteral("oversized");
    QTest::newRow("window of a completed download") << QStringLiteral("completed");
}

// A connection refused before any answer fails at once: the caption says why and the socket is closed. The
// buttons and the meter show this download, whatever the window showed before: nothing to go to or open.
void tst_Commands::socketError()
{
    QFETCH(QString, before);

    Fixture f;
    const QString earlier = QStringLiteral("127.0.0.35");
    if (before == QLatin1String("completed")) {
        completeDownload(f, earlier, QStringLiteral("done.mp3"), "abc");
        if (QTest::currentTestFailed())
            return;
    } else if (before == QLatin1String("oversized")) {
        // More body than announced: the count goes past the announced size and the download fails with
        // failures::MoreThanAnnounced ("Invalid property value").
        // What arrived up to the failing chunk is kept in the .part; nothing takes the file's name.
        const QString path = f.path(QStringLiteral("big.mp3"));
        const QByteArray body(10, 'o');
        TestPeer peer(earlier);
        QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
        start(f, earlier, QStringLiteral("big.mp3"));
        QVERIFY(peer.waitForRequest());
        peer.send(mp3Header(5) + body);
        QVERIFY(windowtesting::saveAs(f.w(), path));
        QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("Error Invalid property value"));
        QCOMPARE(f.download.state(), Download::State::Failed);
        QVERIFY(f.sockClosed());
        QTRY_VERIFY(!f.fileOpen());
        QVERIFY(!QFile::exists(path));
        QTRY_VERIFY(fileContents(partPath(path)).size() > 5);
        const QByteArray written = fileContents(partPath(path));
        QCOMPARE(written, body.left(written.size()));
        QCOMPARE(f.w()->progressBar->Max(), 5.0f);
        QVERIFY(!f.w()->openButton->isEnabled());
        QVERIFY(!f.w()->meterTimer->isActive());
    }
    QCOMPARE(f.controller.isLoaded(), before != QLatin1String("nothing"));
    QPointer<DownloadWindow> reused = f.w();

    start(f, RefusingAddress, QStringLiteral("refused.mp3"));
    QVERIFY(f.w());
    QVERIFY(!reused || reused == f.w());
    QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("Error Connection refused"));
    DownloadWindow* w = f.w();
    QCOMPARE(f.download.state(), Download::State::Failed);
    QVERIFY(f.download.hasEnded());
    QVERIFY(!w->gotoButton->isEnabled());
    QVERIFY(w->openButton->isEnabled());
    QCOMPARE(w->openButton->text(), QStringLiteral("Retry"));
    QVERIFY(!w->meterTimer->isActive());
    QVERIFY(f.sockClosed());
    QVERIFY(!f.fileOpen());
    QCOMPARE(w->windowTitle(), QStringLiteral("Error Connection refused"));
    QVERIFY(f.controller.isLoaded());
    QVERIFY(f.opened.isEmpty());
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
    QTRY_COMPARE(f.w()->receivedLabel->text(), QStringLiteral("1000"));
    QTRY_VERIFY(f.fileOpen()); // the writer opens it on its own thread
    if (streaming) {
        // Half the rest streams out while the client reads, and the rest never comes: the window closes right
        // after one of its chunks, with the download still transferring however fast it takes them.
        QSignalSpy chunks(&f.download, &Download::chunkHandled);
        peer.connection()->write(QByteArray(Size / 2, 's'));
        QVERIFY(chunks.wait());
    }

    QPointer<DownloadWindow> w = f.w();
    QSignalSpy unloaded(&f.controller, &DownloadController::unloaded);
    if (closeBox)
        QVERIFY(w->close());
    else
        QTest::mouseClick(w->closeButton, Qt::LeftButton);

    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!f.controller.isLoaded());
    QVERIFY(!f.controller.window());
    QCOMPARE(f.download.state(), Download::State::Cancelled);
    QTRY_VERIFY(!f.fileOpen());
    QVERIFY(f.sockClosed());
    QVERIFY(f.opened.isEmpty());
    const qint64 received = f.download.bytesReceived();
    QTRY_VERIFY(w.isNull());
    QTRY_VERIFY(!peer.connection());
    // Nothing is taken in once the window has gone, and the .part holds exactly what was counted: the file
    // never takes its name.
    QCOMPARE(f.download.bytesReceived(), received);
    QVERIFY(!QFile::exists(path));
    const QByteArray written = fileContents(partPath(path));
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
    QTest::mouseClick(gotoFolder ? w->gotoButton : w->openButton, Qt::LeftButton);

    const QUrl expected = gotoFolder ? QUrl::fromLocalFile(f.dir.path() + QLatin1Char('/'))
                                     : QUrl::fromLocalFile(f.path(QStringLiteral("done.mp3")));
    QCOMPARE(f.opened, QList<QUrl>{expected});
    QCOMPARE(f.loadedWhenOpened, QList<bool>{true}); // asked first, then the window closes
    QVERIFY(!f.controller.isLoaded());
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

// The peer closes before any answer: the download fails at once, since nothing has said how long the file
// is. No file was chosen: Goto and Open are disabled, also in a window whose last download completed, and
// the commands themselves hand nothing to the desktop (never the caller's name); they only close the window.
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
        f.controller, url(QStringLiteral("127.0.0.39"), QStringLiteral("early.mp3")).toUtf8(), name);
    QCOMPARE(f.w() == before, reused);
    QVERIFY(peer.waitForRequest());
    // Connected after the download's own handler, so that the close has been handled once the spy sees it.
    QSignalSpy closed(&f.download.sock(), &SocketLayer::disconnected);
    peer.closeConnection();
    QVERIFY(closed.wait());
    QVERIFY(f.sockClosed());
    QCOMPARE(f.download.state(), Download::State::Failed);
    QCOMPARE(f.w()->windowTitle(), QStringLiteral("Error The connection closed"));
    QVERIFY(!f.w()->gotoButton->isEnabled());
    // The connection may be made next time: Open is Retry.
    QVERIFY(f.w()->openButton->isEnabled());
    QCOMPARE(f.w()->openButton->text(), QStringLiteral("Retry"));
    QVERIFY(!windowtesting::saveDialogOf(f.w()));
    QVERIFY(f.download.chosenPath().isEmpty());
    QCOMPARE(f.download.suggestedName(), name);

    if (gotoFolder) {
        QTest::mouseClick(f.w()->gotoButton, Qt::LeftButton); // disabled: nothing happens
        QVERIFY(f.controller.isLoaded());
        f.download.showInFolder();
        QCOMPARE(peer.connectionCount(), 1);
    } else {
        // Retry starts the call again in this window.
        QTest::mouseClick(f.w()->openButton, Qt::LeftButton);
        QVERIFY(f.controller.isLoaded());
        QTRY_COMPARE(peer.connectionCount(), 2);
        f.download.stop();
    }
    QVERIFY(f.opened.isEmpty());
    QVERIFY(!f.controller.isLoaded());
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
    dialog.selectFile(QFile::encodeName(f.path(QStringLiteral("offered.mp3"))));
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
    dialog.open();
    QVERIFY(windowtesting::saveAs(&owner, f.path(QStringLiteral("chosen.mp3"))));
    QTRY_COMPARE(answers, 1);
    QCOMPARE(dialog.selectedFile(), QFile::encodeName(f.path(QStringLiteral("chosen.mp3"))));
    QCOMPARE(dialogsLeft, 0);
    QVERIFY(settingsWritten);
    QVERIFY(!lockLeft);
}

TARNWICK_WINDOW_TEST_MAIN(tst_Commands)
#include "tst_commands.moc"
