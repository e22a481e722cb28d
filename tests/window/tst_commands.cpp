// How a transfer ends in the real window: completion, the peer's close, a socket error, and the Close,
// Goto and Open buttons and the close box, each with a real peer on loopback.

#include "downloadform.h"
#include "downloadwindow.h"
#include "progressbar.h"
#include "savedialog.h"
#include "sock.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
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
    void peerClosesBeforePrompt_data();
    void peerClosesBeforePrompt();
    void peerClosesDuringPrompt_data();
    void peerClosesDuringPrompt();
    void peerClosesHalfWay();
    void socketError_data();
    void socketError();
    void closeWhileTransferring_data();
    void closeWhileTransferring();
    void closeFromInsideChunkHandling_data();
    void closeFromInsideChunkHandling();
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
    ModalWatcher watcher(windowtesting::saveAs(f.path(name)));
    start(f, address, name);
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(body.size()) + body);
    QTRY_VERIFY(f.w() && f.w()->OpenBtn->isEnabled());
    QCOMPARE(watcher.answered(), 1);
    QCOMPARE(fileContents(f.path(name)), body);
}

void tst_Commands::completes()
{
    Fixture f;
    const QByteArray body = "0123456789";
    TestPeer peer(QStringLiteral("127.0.0.31"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher(windowtesting::saveAs(f.path(QStringLiteral("song.mp3"))));
    start(f, QStringLiteral("127.0.0.31"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(body.size()) + body);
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
    QCOMPARE(w->sock->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!f.form.engine().outputFileOpen());
    QVERIFY(w->isVisible());
    QCOMPARE(fileContents(f.path(QStringLiteral("song.mp3"))), body);
    QCOMPARE(f.form.record().destFile, QFile::encodeName(f.path(QStringLiteral("song.mp3"))));
    QTRY_VERIFY(!peer.connection()); // the peer sees the connection closed
    QVERIFY(f.opened.isEmpty());
}

void tst_Commands::peerClosesBeforePrompt_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("buttonsEnabled");

    QTest::newRow("no response at all") << QByteArray() << QStringLiteral("Downloading...") << true;
    // The error closes the socket first: the peer's close is not seen, and nothing was saved or asked.
    QTest::newRow("response without a size line")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\nabc")
        << QStringLiteral("Error The server did not say how long the file is") << false;
}

void tst_Commands::peerClosesBeforePrompt()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, caption);
    QFETCH(bool, buttonsEnabled);

    Fixture f;
    TestPeer peer(QStringLiteral("127.0.0.32"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher([](QWidget*) { return false; }); // answers nothing: no prompt may open
    start(f, QStringLiteral("127.0.0.32"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    if (!reply.isEmpty())
        peer.send(reply);
    peer.closeConnection();

    QTRY_VERIFY(buttonsEnabled ? f.w()->GotoBtn->isEnabled() : f.w()->windowTitle() == caption);
    DownloadWindow* w = f.w();
    QCOMPARE(w->GotoBtn->isEnabled(), buttonsEnabled);
    QCOMPARE(w->OpenBtn->isEnabled(), buttonsEnabled);
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(w->windowTitle(), caption);
    QCOMPARE(w->downLbl->text(), QString());
    QCOMPARE(w->SizeLbl->text(), QString());
    QCOMPARE(w->sock->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(f.form.record().destFile, QByteArray("song.mp3"));
    QVERIFY(!watcher.gaveUp());
    QVERIFY(f.form.isLoaded());
    QVERIFY(!QFile::exists(f.path(QStringLiteral("song.mp3"))));
}

void tst_Commands::peerClosesDuringPrompt_data()
{
    QTest::addColumn<int>("contentLength");
    QTest::addColumn<QString>("caption");
    // The file stays open until the window goes, unless the held data reached the announced size.
    QTest::addColumn<bool>("openAfterPrompt");

    QTest::newRow("announced size not reached") << 20 << QStringLiteral("50%  song.mp3") << true;
    QTest::newRow("announced size reached while held") << 10 << QStringLiteral("100%  song.mp3") << false;
}

void tst_Commands::peerClosesDuringPrompt()
{
    QFETCH(int, contentLength);
    QFETCH(QString, caption);
    QFETCH(bool, openAfterPrompt);

    Fixture f;
    const QString path = f.path(QStringLiteral("song.mp3"));
    const QByteArray held = "held bytes";
    TestPeer peer(QStringLiteral("127.0.0.33"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));

    bool sent = false;
    bool buttonsDuringPrompt = false;
    bool meterDuringPrompt = true;
    bool fileDuringPrompt = true;
    ModalWatcher watcher([&](QWidget* modal) {
        DownloadWindow* w = f.w();
        if (!qobject_cast<QFileDialog*>(modal) || !w)
            return false;
        if (!sent) {
            sent = true;
            peer.send(held);
            peer.closeConnection();
        }
        if (f.form.record().bytesReceived < held.size() || !w->GotoBtn->isEnabled() ||
            w->Speedometer->isActive())
            return false;
        buttonsDuringPrompt = w->GotoBtn->isEnabled() && w->OpenBtn->isEnabled();
        meterDuringPrompt = w->Speedometer->isActive();
        fileDuringPrompt = QFile::exists(path);
        return windowtesting::answerSaveDialog(modal, path);
    });

    start(f, QStringLiteral("127.0.0.33"), QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(contentLength));
    QTRY_COMPARE(watcher.answered(), 1);
    QVERIFY(!watcher.gaveUp());
    QVERIFY(buttonsDuringPrompt);
    QVERIFY(!meterDuringPrompt);
    QVERIFY(!fileDuringPrompt);

    // When the prompt returns the held data are written after the first chunk's (empty) body.
    QTRY_COMPARE(f.w()->windowTitle(), caption);
    QCOMPARE(fileContents(path), held);
    QCOMPARE(f.form.engine().outputFileOpen(), openAfterPrompt);
    QVERIFY(f.w()->GotoBtn->isEnabled());
    QVERIFY(!f.w()->Speedometer->isActive());

    f.w()->StopBtn->click();
    QVERIFY(!f.form.isLoaded());
    QVERIFY(!f.form.engine().outputFileOpen());
    QCOMPARE(fileContents(path), held);
}

void tst_Commands::peerClosesHalfWay()
{
    Fixture f;
    const QString path = f.path(QStringLiteral("half.mp3"));
    const QByteArray part(30, 'h');
    TestPeer peer(QStringLiteral("127.0.0.34"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher(windowtesting::saveAs(path));
    start(f, QStringLiteral("127.0.0.34"), QStringLiteral("half.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(100) + part);
    QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("30%  half.mp3"));
    QVERIFY(f.w()->Speedometer->isActive());
    QVERIFY(!f.w()->GotoBtn->isEnabled());

    peer.closeConnection();
    QTRY_VERIFY(f.w()->GotoBtn->isEnabled());
    DownloadWindow* w = f.w();
    QVERIFY(w->OpenBtn->isEnabled());
    QVERIFY(!w->Speedometer->isActive());
    QCOMPARE(w->windowTitle(), QStringLiteral("30%  half.mp3"));
    QCOMPARE(w->downLbl->text(), QStringLiteral("30"));
    QCOMPARE(w->pBar->Value(), 30.0f);
    QVERIFY(!f.form.engine().outputFileOpen());
    QCOMPARE(fileContents(path), part);

    // Open works on the incomplete file.
    QTest::mouseClick(w->OpenBtn, Qt::LeftButton);
    QCOMPARE(f.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
    QVERIFY(!f.form.isLoaded());
}

void tst_Commands::socketError_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("buttonsEnabled");
    QTest::addColumn<bool>("meterRunning");

    QTest::newRow("new window") << QStringLiteral("nothing") << false << false;
    QTest::newRow("window whose meter a failed chunk left running")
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
        // More body than announced: the bar refuses the count and the chunk's error handler leaves the
        // meter ticking.
        TestPeer peer(earlier);
        QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
        ModalWatcher watcher(windowtesting::saveAs(f.path(QStringLiteral("big.mp3"))));
        start(f, earlier, QStringLiteral("big.mp3"));
        QVERIFY(peer.waitForRequest());
        peer.send(mp3Header(5) + QByteArray(10, 'o'));
        QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("Error Invalid property value"));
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
    QCOMPARE(w->sock->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!f.form.engine().outputFileOpen());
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
    QTest::newRow("Close button") << false;
    QTest::newRow("close box") << true;
}

void tst_Commands::closeWhileTransferring()
{
    QFETCH(bool, closeBox);

    Fixture f;
    const QString path = f.path(QStringLiteral("part.mp3"));
    const QByteArray part(1000, 'p');
    TestPeer peer(QStringLiteral("127.0.0.36"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher(windowtesting::saveAs(path));
    start(f, QStringLiteral("127.0.0.36"), QStringLiteral("part.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(100000) + part);
    QTRY_COMPARE(f.w()->downLbl->text(), QStringLiteral("1000"));
    QVERIFY(f.form.engine().outputFileOpen());

    QPointer<DownloadWindow> w = f.w();
    QSignalSpy unloaded(&f.form, &downloadForm::unloaded);
    if (closeBox)
        QVERIFY(w->close());
    else
        QTest::mouseClick(w->StopBtn, Qt::LeftButton);

    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!f.form.isLoaded());
    QVERIFY(!f.form.window());
    QVERIFY(!f.form.engine().outputFileOpen());
    QVERIFY(f.opened.isEmpty());
    QTRY_VERIFY(w.isNull());
    QTRY_VERIFY(!peer.connection());
    QCOMPARE(fileContents(path), part);
    QCOMPARE(f.form.record().bytesReceived, part.size());
}

void tst_Commands::closeFromInsideChunkHandling_data()
{
    QTest::addColumn<bool>("posted");
    // A click queued while a chunk is handled runs in the events the chunk lets run at its end.
    QTest::newRow("from the chunk's own event processing") << true;
    QTest::newRow("from inside the progress update") << false;
}

// The window goes while a chunk's handler is still on the stack, with more chunks streaming in.
void tst_Commands::closeFromInsideChunkHandling()
{
    QFETCH(bool, posted);

    Fixture f;
    const QString path = f.path(QStringLiteral("stream.mp3"));
    constexpr int Size = 16 * 1024 * 1024;
    TestPeer peer(QStringLiteral("127.0.0.37"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher(windowtesting::saveAs(path));
    start(f, QStringLiteral("127.0.0.37"), QStringLiteral("stream.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(Size));
    QTRY_COMPARE(watcher.answered(), 1);
    QTRY_VERIFY(f.form.record().recvState == RecvState::Writing);

    QPointer<DownloadWindow> w = f.w();
    bool clicked = false;
    // The bar moves in the progress step of a chunk, before the chunk lets pending events run.
    connect(w->pBar, &QProgressBar::valueChanged, this, [&] {
        if (clicked)
            return;
        clicked = true;
        if (posted)
            QTimer::singleShot(0, w->StopBtn, &QPushButton::click);
        else
            w->StopBtn->click();
    });
    peer.connection()->write(QByteArray(Size, 's')); // streams out while the client reads

    QTRY_VERIFY(!f.form.isLoaded());
    QVERIFY(clicked);
    QTRY_VERIFY(w.isNull());
    QVERIFY(!f.form.engine().outputFileOpen());
    QTRY_VERIFY(!peer.connection());
    const qint32 received = f.form.record().bytesReceived;
    QVERIFY(received > 0);
    QVERIFY(received < Size);
    QCOMPARE(fileContents(path).size(), received);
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
    peer.closeConnection();
    QTRY_COMPARE(f.w()->sock->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(f.w()->GotoBtn->isEnabled());
    QVERIFY(f.w()->OpenBtn->isEnabled());
    QCOMPARE(f.form.record().destFile, name);

    QTest::mouseClick(gotoFolder ? f.w()->GotoBtn : f.w()->OpenBtn, Qt::LeftButton);
    QVERIFY(f.opened.isEmpty());
    QVERIFY(!f.form.isLoaded());
}

// A second Return that was already on its way when the save dialog was answered reaches the answered
// dialog only once the file is open. It must not ask whether to replace that file: the question would hold
// the rest of the body back for as long as nobody answers it.
void tst_Commands::keyAfterAnswerIsNoSecondAnswer()
{
    Fixture f;
    const QString address = QStringLiteral("127.0.0.70");
    const QString path = f.path(QStringLiteral("song.mp3"));
    const QByteArray first = "first", rest = "and the rest";
    TestPeer peer(address);
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    ModalWatcher watcher([&](QWidget* modal) {
        auto* nameBox = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!nameBox || !windowtesting::answerSaveDialog(modal, path))
            return false;
        QCoreApplication::postEvent(nameBox, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
        return true;
    });
    start(f, address, QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(mp3Header(first.size() + rest.size()) + first);
    QTRY_VERIFY(f.form.engine().outputFileOpen());
    peer.send(rest);
    QTRY_COMPARE(f.w()->windowTitle(), QStringLiteral("100%  song.mp3"));
    QCOMPARE(watcher.answered(), 1);
    QVERIFY(!watcher.gaveUp());
    QCOMPARE(fileContents(path), first + rest);
}

TARNWICK_WINDOW_TEST_MAIN(tst_Commands)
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
    ModalWatcher watcher(windowtesting::saveAs(f.path(QStringLiteral("chosen.mp3"))));
    dialog.ShowSave();
    QCOMPARE(dialog.fileName(), QFile::encodeName(f.path(QStringLiteral("chosen.mp3"))));
    QVERIFY(owner.findChildren<QFileDialog*>().isEmpty());
    QVERIFY(QFile::exists(settings));
    QVERIFY(!QFile::exists(settings + QStringLiteral(".lock")));
}

#include "tst_commands.moc"
