// getFile on the server, called in process (and over a private session bus where dbus-daemon is at hand):
// the window each call gets, the windows it reuses, and downloads that run side by side.

#include "download.h"
#include "downloadcontroller.h"
#include "downloadserver.h"
#include "downloadwindow.h"
#include "intdownload.h"
#include "names.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString NoBus = QStringLiteral("tarnwick-no-bus"); // a connection that was never made

QString url(const QString& address, const QString& name)
{
    return QStringLiteral("http://%1/music/%2").arg(address, name);
}

QByteArray firstLine(const QByteArray& request)
{
    return request.left(request.indexOf("\r\n"));
}

// The server's downloads and window objects and the class that clients call, as the process sets them up.
struct Server
{
    explicit Server(const QDBusConnection& bus) : server(bus), object(server) {}

    // The window object of the download started last, and its download.
    DownloadController* last() const
    {
        const QList<DownloadController*> controllers = server.controllers();
        return controllers.isEmpty() ? nullptr : controllers.constLast();
    }
    Download* download() const { return last() ? last()->download() : nullptr; }
    DownloadWindow* w() const { return last() ? last()->window() : nullptr; }

    DownloadServer server;
    intDownload object;
};

using windowtesting::messageBoxOf;
using windowtesting::saveDialogOf;

} // namespace

class tst_GetFile final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void showsWindowWithAddress();
    void reusesOpenWindowAfterCompletion();
    void freshWindowAfterClose();
    void unsplittableUrl_data();
    void unsplittableUrl();
    void secondCallGetsItsOwnWindow_data();
    void secondCallGetsItsOwnWindow();
    void endedWindowIsReused_data();
    void endedWindowIsReused();
    void promptsAnsweredInEitherOrder_data();
    void promptsAnsweredInEitherOrder();
    void windowsDoNotCoverEachOther();
    void processEndsWithTheLastWindow();
    void twoCallsFromOneClient();
    void samePathOtherSpelling_data();
    void samePathOtherSpelling();
    void closedWhileFinishing();

private:
    // The test's own bus when there is one, else a connection that was never made.
    QDBusConnection bus() const { return m_serverBus ? *m_serverBus : QDBusConnection(NoBus); }

    // A session bus of the test's own, when dbus-daemon is at hand.
    std::unique_ptr<QProcess> m_busDaemon;
    std::optional<QDBusConnection> m_serverBus;
    std::optional<QDBusConnection> m_clientBus;
};

void tst_GetFile::initTestCase()
{
    m_busDaemon = std::make_unique<QProcess>();
    // The bus goes with the test, also when the test dies.
    m_busDaemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_busDaemon->start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_busDaemon->waitForStarted(5000) || !m_busDaemon->waitForReadyRead(5000)) {
        m_busDaemon.reset();
        return;
    }
    const QString address = QString::fromUtf8(m_busDaemon->readLine().trimmed());
    m_serverBus = QDBusConnection::connectToBus(address, QStringLiteral("tarnwick-test-server"));
    m_clientBus = QDBusConnection::connectToBus(address, QStringLiteral("tarnwick-test-client"));
    QVERIFY2(m_serverBus->isConnected(), qPrintable(m_serverBus->lastError().message()));
    QVERIFY2(m_clientBus->isConnected(), qPrintable(m_clientBus->lastError().message()));
}

void tst_GetFile::cleanupTestCase()
{
    if (m_serverBus)
        QDBusConnection::disconnectFromBus(m_serverBus->name());
    if (m_clientBus)
        QDBusConnection::disconnectFromBus(m_clientBus->name());
    m_serverBus.reset();
    m_clientBus.reset();
    if (m_busDaemon) {
        m_busDaemon->terminate();
        m_busDaemon->waitForFinished(5000);
    }
}

void tst_GetFile::showsWindowWithAddress()
{
    TestPeer peer(QStringLiteral("127.0.0.41"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    QVERIFY(s.server.controllers().isEmpty()); // nothing is created before the first call

    const QString file = url(QStringLiteral("127.0.0.41"), QStringLiteral("Caf\u00e9.mp3"));
    const QString name = QStringLiteral("Caf\u00e9.mp3");
    s.object.getFile(file, name);

    QCOMPARE(s.server.controllers().size(), 1);
    DownloadWindow* w = s.w();
    QVERIFY(w->isVisible());
    windowtesting::verifyInitialControls(w, file);
    // The texts are kept as their UTF-8 bytes.
    Download* download = s.download();
    QVERIFY(download);
    QCOMPARE(download->url(), QByteArray("http://127.0.0.41/music/Caf\xc3\xa9.mp3"));
    QCOMPARE(download->suggestedName(), QByteArray("Caf\xc3\xa9.mp3"));
    QCOMPARE(download->state(), Download::State::Connecting);
    QVERIFY(!download->hasEnded());
    QCOMPARE(download->bytesReceived(), 0);

    QVERIFY(peer.waitForRequest());
    QTRY_COMPARE(download->state(), Download::State::AwaitingAnswer);
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/Caf\xc3\xa9.mp3 HTTP/1.0"));
    QCOMPARE(w->receivedLabel->text(), QString());
}

void tst_GetFile::reusesOpenWindowAfterCompletion()
{
    QTemporaryDir dir;
    TestPeer first(QStringLiteral("127.0.0.42"));
    TestPeer second(QStringLiteral("127.0.0.43"));
    QVERIFY2(first.isListening(), qPrintable(first.errorString()));
    QVERIFY2(second.isListening(), qPrintable(second.errorString()));
    Server s(bus());
    // A meter that ticks often enough to have counted before the file is whole.
    connect(&s.server, &DownloadServer::downloadAdded, this,
            [](Download*, DownloadController* controller) { controller->setMeterInterval(1); });

    s.object.getFile(url(QStringLiteral("127.0.0.42"), QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
    QVERIFY(first.waitForRequest());
    first.send(windowtesting::mp3Header(3) + "ab");
    QVERIFY(windowtesting::saveAs(s.w(), dir.filePath(QStringLiteral("a.mp3"))));
    DownloadController* controller = s.last();
    QPointer<Download> download = s.download();
    QTRY_VERIFY(controller->meterTicks() >= 1);
    first.send("c");
    QTRY_VERIFY(s.w()->openButton->isEnabled());
    QPointer<DownloadWindow> w = s.w();
    QVERIFY(controller->meterTicks() >= 1);

    const QString next = url(QStringLiteral("127.0.0.43"), QStringLiteral("b.mp3"));
    s.object.getFile(next, QStringLiteral("b.mp3"));
    QCOMPARE(s.server.controllers().size(), 1);
    QCOMPARE(s.last(), controller);
    QCOMPARE(s.w(), w.data());
    QCOMPARE(w->addressBox->text(), next);
    // What the completed transfer left stays until the new one changes it.
    QVERIFY(w->gotoButton->isEnabled());
    QVERIFY(w->openButton->isEnabled());
    QCOMPARE(w->windowTitle(), QStringLiteral("100%  a.mp3"));
    QCOMPARE(w->sizeLabel->text(), QStringLiteral("3"));
    // The same download, started anew; the meter counts from the new start.
    QCOMPARE(s.download(), download.data());
    QCOMPARE(download->url(), next.toUtf8());
    QCOMPARE(download->suggestedName(), QByteArray("b.mp3"));
    QCOMPARE(download->state(), Download::State::Connecting);
    QVERIFY(download->chosenPath().isEmpty());
    QCOMPARE(download->fileSize(), 0);
    QCOMPARE(download->bytesReceived(), 0);
    QCOMPARE(controller->meterTicks(), 0);

    QVERIFY(second.waitForRequest());
    QCOMPARE(firstLine(second.received()), QByteArray("GET /music/b.mp3 HTTP/1.0"));
    QVERIFY(w->gotoButton->isEnabled());
    // Those buttons leave the running download alone.
    QTest::mouseClick(w->openButton, Qt::LeftButton);
    QTest::mouseClick(w->gotoButton, Qt::LeftButton);
    QVERIFY(controller->isLoaded());
    QCOMPARE(download->state(), Download::State::AwaitingAnswer);
    second.send(windowtesting::mp3Header(2) + "b");
    QVERIFY(windowtesting::saveAs(w, dir.filePath(QStringLiteral("b.mp3"))));
    second.send("b");
    QTRY_COMPARE(download->state(), Download::State::Complete);
    QCOMPARE(windowtesting::fileContents(dir.filePath(QStringLiteral("b.mp3"))), QByteArray("bb"));
}

void tst_GetFile::freshWindowAfterClose()
{
    TestPeer peer(QStringLiteral("127.0.0.44"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    s.object.getFile(url(QStringLiteral("127.0.0.44"), QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.closeConnection();
    // Closed before any answer: an error at once.
    QTRY_COMPARE(s.w()->windowTitle(), QStringLiteral("Error The connection closed"));
    QPointer<DownloadController> oldController = s.last();
    QPointer<Download> oldDownload = s.download();
    QPointer<DownloadWindow> old = s.w();
    QTest::mouseClick(old->closeButton, Qt::LeftButton);
    QVERIFY(s.server.controllers().isEmpty());
    // The window object and its download go with the window.
    QTRY_VERIFY(old.isNull() && oldController.isNull() && oldDownload.isNull());

    const QString next = url(QStringLiteral("127.0.0.44"), QStringLiteral("b.mp3"));
    s.object.getFile(next, QStringLiteral("b.mp3"));
    QCOMPARE(s.server.controllers().size(), 1);
    QVERIFY(s.w()->isVisible());
    windowtesting::verifyInitialControls(s.w(), next);
    QTRY_COMPARE(peer.connectionCount(), 2);
    QVERIFY(peer.waitForRequest());
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/b.mp3 HTTP/1.0"));
}

void tst_GetFile::unsplittableUrl_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("caption");
    QTest::newRow("another scheme") << QStringLiteral("sftp://127.0.0.45/a.mp3")
                                    << QStringLiteral(
                                           "Error Only http and https addresses can be downloaded");
    QTest::newRow("no host") << QStringLiteral("http:///a.mp3")
                             << QStringLiteral("Error The address names no host");
    // A line break would add lines of its own to the request.
    QTest::newRow("line break in the target") << QStringLiteral("http://127.0.0.45/a.mp3\r\nX-Extra: 1")
                                              << QStringLiteral("Error The address cannot be read");
}

// The call returns normally; nothing reaches the network or the desktop, and the window stays to say why.
void tst_GetFile::unsplittableUrl()
{
    QFETCH(QString, file);
    QFETCH(QString, caption);
    TestPeer peer(QStringLiteral("127.0.0.45"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());

    s.object.getFile(file, QStringLiteral("a.mp3"));
    QCOMPARE(s.server.controllers().size(), 1);
    QCOMPARE(s.w()->windowTitle(), caption);
    QCOMPARE(s.w()->addressBox->text(), file);
    DownloadController* refused = s.last();

    // That window has ended: a good call after it runs there, and is the first connection the peer sees.
    s.object.getFile(url(QStringLiteral("127.0.0.45"), QStringLiteral("ok.mp3")), QStringLiteral("ok.mp3"));
    QCOMPARE(s.last(), refused);
    QVERIFY(peer.waitForRequest());
    QCOMPARE(peer.connectionCount(), 1);
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/ok.mp3 HTTP/1.0"));
}

enum class Phase { Connecting, RequestSent, SavePromptOpen, Writing, QuestionOpen };

void tst_GetFile::secondCallGetsItsOwnWindow_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::newRow("first connection still being made") << Phase::Connecting;
    QTest::newRow("first request sent, no answer yet") << Phase::RequestSent;
    QTest::newRow("first save prompt open") << Phase::SavePromptOpen;
    QTest::newRow("first file being written") << Phase::Writing;
    QTest::newRow("first HTML question open") << Phase::QuestionOpen;
}

// A call never closes, cuts, delays or refuses another download: it gets a window of its own, and the first
// download ends as it would have alone.
void tst_GetFile::secondCallGetsItsOwnWindow()
{
    QFETCH(Phase, phase);
    QTemporaryDir dir;
    const QString firstPath = dir.filePath(QStringLiteral("one.mp3"));
    const QString secondPath = dir.filePath(QStringLiteral("two.mp3"));
    TestPeer first(QStringLiteral("127.0.0.46"));
    TestPeer second(QStringLiteral("127.0.0.47"));
    QVERIFY2(first.isListening(), qPrintable(first.errorString()));
    QVERIFY2(second.isListening(), qPrintable(second.errorString()));
    Server s(bus());

    s.object.getFile(url(QStringLiteral("127.0.0.46"), QStringLiteral("one.mp3")), QStringLiteral("one.mp3"));
    QPointer<DownloadWindow> one = s.w();
    const QByteArray body = "first body";
    if (phase != Phase::Connecting)
        QVERIFY(first.waitForRequest());
    if (phase == Phase::SavePromptOpen || phase == Phase::Writing) {
        first.send(windowtesting::mp3Header(body.size()) + body.left(5));
        QTRY_VERIFY(saveDialogOf(one) != nullptr);
    }
    if (phase == Phase::Writing) {
        QVERIFY(windowtesting::saveAs(one, firstPath));
        const Download* writing = s.server.controllers().constFirst()->download();
        QTRY_VERIFY(!writing->chosenPath().isEmpty());
        QCOMPARE(writing->state(), Download::State::Transferring);
    }
    if (phase == Phase::QuestionOpen) {
        first.send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>");
        QTRY_VERIFY(messageBoxOf(one) != nullptr);
    }

    s.object.getFile(url(QStringLiteral("127.0.0.47"), QStringLiteral("two.mp3")), QStringLiteral("two.mp3"));
    QCOMPARE(s.server.controllers().size(), 2);
    QPointer<DownloadWindow> two = s.w();
    QVERIFY(two != one);
    QVERIFY(one && one->isVisible());
    windowtesting::verifyInitialControls(two, url(QStringLiteral("127.0.0.47"), QStringLiteral("two.mp3")));
    QCOMPARE(one->addressBox->text(), url(QStringLiteral("127.0.0.46"), QStringLiteral("one.mp3")));

    // The second download runs to its end beside the first.
    QVERIFY(second.waitForRequest());
    QCOMPARE(firstLine(second.received()), QByteArray("GET /music/two.mp3 HTTP/1.0"));
    second.send(windowtesting::mp3Header(3) + "two");
    QVERIFY(windowtesting::saveAs(two, secondPath));
    QTRY_VERIFY(two->openButton->isEnabled());
    QCOMPARE(windowtesting::fileContents(secondPath), QByteArray("two"));

    // And so does the first, untouched.
    if (phase == Phase::QuestionOpen) {
        messageBoxOf(one)->button(QMessageBox::No)->click();
        QTRY_VERIFY(one.isNull());
        QCOMPARE(s.server.controllers().size(), 1);
        return;
    }
    if (phase == Phase::Connecting)
        QVERIFY(first.waitForRequest());
    QCOMPARE(firstLine(first.received()), QByteArray("GET /music/one.mp3 HTTP/1.0"));
    if (phase == Phase::Connecting || phase == Phase::RequestSent)
        first.send(windowtesting::mp3Header(body.size()) + body.left(5));
    if (phase != Phase::Writing)
        QVERIFY(windowtesting::saveAs(one, firstPath));
    first.send(body.mid(5));
    QTRY_VERIFY(one->openButton->isEnabled());
    QCOMPARE(one->windowTitle(), QStringLiteral("100%  one.mp3"));
    QCOMPARE(windowtesting::fileContents(firstPath), body);
    QVERIFY(!QFile::exists(windowtesting::partPath(firstPath)));
    QCOMPARE(first.connectionCount(), 1);
    QCOMPARE(second.connectionCount(), 1);
}

enum class Ending { Completed, ErrorCaption, PeerClosed, Refused };

void tst_GetFile::endedWindowIsReused_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::newRow("completed") << Ending::Completed;
    QTest::newRow("failed with an error caption") << Ending::ErrorCaption;
    QTest::newRow("ended by the peer closing before an answer") << Ending::PeerClosed;
    QTest::newRow("connection refused") << Ending::Refused;
}

// Of the loaded windows whose transfer has ended, the one started last takes the next call; one still
// busy is never taken.
void tst_GetFile::endedWindowIsReused()
{
    QFETCH(Ending, ending);
    QTemporaryDir dir;
    TestPeer busy(QStringLiteral("127.0.0.110"));
    TestPeer peer(QStringLiteral("127.0.0.111"));
    TestPeer oldPeer(QStringLiteral("127.0.0.120"));
    QVERIFY2(busy.isListening(), qPrintable(busy.errorString()));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QVERIFY2(oldPeer.isListening(), qPrintable(oldPeer.errorString()));
    Server s(bus());

    // A window still busy, never taken; an older window that ends too, not taken since a later one has.
    s.object.getFile(url(QStringLiteral("127.0.0.110"), QStringLiteral("busy.mp3")),
                     QStringLiteral("busy.mp3"));
    QPointer<DownloadController> stillBusy = s.last();
    QVERIFY(busy.waitForRequest());
    s.object.getFile(url(QStringLiteral("127.0.0.120"), QStringLiteral("old.mp3")),
                     QStringLiteral("old.mp3"));
    QPointer<DownloadController> older = s.last();
    QVERIFY(oldPeer.waitForRequest());
    const QString address =
        ending == Ending::Refused ? QStringLiteral("127.0.0.114") : QStringLiteral("127.0.0.111");
    s.object.getFile(url(address, QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
    QPointer<DownloadController> ended = s.last();
    QCOMPARE(s.server.controllers().size(), 3);

    switch (ending) {
    case Ending::Completed:
        QVERIFY(peer.waitForRequest());
        peer.send(windowtesting::mp3Header(2) + "ok");
        QVERIFY(windowtesting::saveAs(ended->window(), dir.filePath(QStringLiteral("a.mp3"))));
        QTRY_VERIFY(ended->window()->openButton->isEnabled());
        break;
    case Ending::ErrorCaption:
        QVERIFY(peer.waitForRequest());
        peer.send("HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!");
        QTRY_COMPARE(ended->window()->windowTitle(), QStringLiteral("Error 404 Not Found"));
        break;
    case Ending::PeerClosed:
        QVERIFY(peer.waitForRequest());
        peer.closeConnection();
        QTRY_COMPARE(ended->window()->windowTitle(), QStringLiteral("Error The connection closed"));
        break;
    case Ending::Refused:
        QTRY_VERIFY(ended->window()->windowTitle().startsWith(QStringLiteral("Error ")));
        break;
    }
    QVERIFY(ended->download()->hasEnded());
    // The older one ends last; the order of the starts decides, not that of the endings.
    oldPeer.closeConnection();
    QTRY_VERIFY(older->download()->hasEnded());
    QCOMPARE(older->window()->windowTitle(), QStringLiteral("Error The connection closed"));

    s.object.getFile(url(QStringLiteral("127.0.0.111"), QStringLiteral("b.mp3")), QStringLiteral("b.mp3"));
    QCOMPARE(s.server.controllers().size(), 3);
    QCOMPARE(s.last(), ended.data());
    QCOMPARE(ended->window()->addressBox->text(),
             url(QStringLiteral("127.0.0.111"), QStringLiteral("b.mp3")));
    QTRY_COMPARE(peer.connectionCount(), ending == Ending::Refused ? 1 : 2);
    QVERIFY(peer.waitForRequest());
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/b.mp3 HTTP/1.0"));
    QVERIFY(stillBusy && stillBusy->isLoaded() && !stillBusy->download()->hasEnded());
    QCOMPARE(busy.connectionCount(), 1);
    QCOMPARE(older->window()->addressBox->text(),
             url(QStringLiteral("127.0.0.120"), QStringLiteral("old.mp3")));
}

void tst_GetFile::promptsAnsweredInEitherOrder_data()
{
    QTest::addColumn<bool>("secondFirst");
    QTest::newRow("first prompt answered first") << false;
    QTest::newRow("second prompt answered first") << true;
}

// Each prompt belongs to its window: answering one lets its transfer go on at once, whatever the other
// prompt does, and what arrived meanwhile is written after the first body, into the .part until the file is
// whole.
void tst_GetFile::promptsAnsweredInEitherOrder()
{
    QFETCH(bool, secondFirst);
    QTemporaryDir dir;
    TestPeer peerA(QStringLiteral("127.0.0.115"));
    TestPeer peerB(QStringLiteral("127.0.0.116"));
    QVERIFY2(peerA.isListening(), qPrintable(peerA.errorString()));
    QVERIFY2(peerB.isListening(), qPrintable(peerB.errorString()));
    Server s(bus());

    s.object.getFile(url(QStringLiteral("127.0.0.115"), QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
    DownloadController* a = s.last();
    s.object.getFile(url(QStringLiteral("127.0.0.116"), QStringLiteral("b.mp3")), QStringLiteral("b.mp3"));
    DownloadController* b = s.last();
    QVERIFY(a != b);
    QVERIFY(peerA.waitForRequest());
    QVERIFY(peerB.waitForRequest());
    peerA.send(windowtesting::mp3Header(9) + "aaa");
    peerB.send(windowtesting::mp3Header(9) + "bbb");
    QTRY_VERIFY(saveDialogOf(a->window()) && saveDialogOf(b->window()));
    peerA.send("AAA");
    peerB.send("BBB");
    // Held, and counted, while the prompts are open; nothing is on the disk yet.
    QTRY_COMPARE(a->download()->bytesReceived(), 6);
    QTRY_COMPARE(b->download()->bytesReceived(), 6);
    for (const char* name : {"a.mp3", "b.mp3"}) {
        QVERIFY(!QFile::exists(dir.filePath(QString::fromLatin1(name))));
        QVERIFY(!QFile::exists(windowtesting::partPath(dir.filePath(QString::fromLatin1(name)))));
    }

    DownloadController* firstAnswered = secondFirst ? b : a;
    DownloadController* other = secondFirst ? a : b;
    const QString firstName = secondFirst ? QStringLiteral("b.mp3") : QStringLiteral("a.mp3");
    QVERIFY(windowtesting::saveAs(firstAnswered->window(), dir.filePath(firstName)));
    // The answered transfer goes on while the other prompt is still open.
    QTRY_VERIFY(!firstAnswered->download()->chosenPath().isEmpty());
    QCOMPARE(firstAnswered->download()->state(), Download::State::Transferring);
    QVERIFY(other->download()->promptOpen());
    QVERIFY(saveDialogOf(other->window()));
    QTRY_COMPARE(windowtesting::fileContents(windowtesting::partPath(dir.filePath(firstName))),
                 secondFirst ? QByteArray("bbbBBB") : QByteArray("aaaAAA"));

    QVERIFY(windowtesting::saveAs(
        other->window(), dir.filePath(secondFirst ? QStringLiteral("a.mp3") : QStringLiteral("b.mp3"))));
    QTRY_VERIFY(!other->download()->chosenPath().isEmpty());
    QCOMPARE(other->download()->state(), Download::State::Transferring);
    peerA.send("zzz");
    peerB.send("yyy");
    QTRY_VERIFY(a->window()->openButton->isEnabled() && b->window()->openButton->isEnabled());
    QCOMPARE(windowtesting::fileContents(dir.filePath(QStringLiteral("a.mp3"))), QByteArray("aaaAAAzzz"));
    QCOMPARE(windowtesting::fileContents(dir.filePath(QStringLiteral("b.mp3"))), QByteArray("bbbBBByyy"));
    QVERIFY(!QFile::exists(windowtesting::partPath(dir.filePath(QStringLiteral("a.mp3")))));
    QVERIFY(!QFile::exists(windowtesting::partPath(dir.filePath(QStringLiteral("b.mp3")))));
    // The remembered folder is shared: the last answer wins.
    QCOMPARE(QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"))
                 .value(QStringLiteral("Settings/LastSaveDir"))
                 .toString(),
             dir.path() + QLatin1Char('/'));
}

void tst_GetFile::windowsDoNotCoverEachOther()
{
    TestPeer peer(QStringLiteral("127.0.0.117"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    QList<QPoint> corners;
    for (int i = 0; i < 3; ++i) {
        s.object.getFile(url(QStringLiteral("127.0.0.117"), QStringLiteral("a.mp3")),
                         QStringLiteral("a.mp3"));
        corners.append(s.w()->frameGeometry().topLeft());
    }
    QCOMPARE(s.server.controllers().size(), 3);
    QVERIFY(corners[1] != corners[0]);
    QVERIFY(corners[2] != corners[1]);
    QVERIFY(corners[2] != corners[0]);
}

// The process lives while a window is loaded, however many there were.
void tst_GetFile::processEndsWithTheLastWindow()
{
    TestPeer peer(QStringLiteral("127.0.0.118"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    QSignalSpy finished(&s.server, &DownloadServer::finished);
    for (int i = 0; i < 3; ++i)
        s.object.getFile(url(QStringLiteral("127.0.0.118"), QStringLiteral("a.mp3")),
                         QStringLiteral("a.mp3"));
    const QList<DownloadController*> controllers = s.server.controllers();
    QCOMPARE(controllers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(finished.isEmpty());
        QTest::mouseClick(controllers[i]->window()->closeButton, Qt::LeftButton);
        if (i < 2) {
            // A turn of the event loop for the check that follows an unload.
            QTest::qWait(0);
            QTRY_COMPARE(s.server.controllers().size(), 2 - i);
        }
    }
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
}

// Two calls in a row from one client, over the bus, give two downloads.
void tst_GetFile::twoCallsFromOneClient()
{
    if (!m_serverBus)
        QSKIP("dbus-daemon is not at hand");
    TestPeer peer(QStringLiteral("127.0.0.119"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    QVERIFY(m_serverBus->registerObject(busNames::Path, &s.object, QDBusConnection::ExportAdaptors));
    QList<QDBusPendingCall> calls;
    for (const char* name : {"one.mp3", "two.mp3"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(m_serverBus->baseService(), busNames::Path,
                                                           busNames::Interface, QStringLiteral("getFile"));
        call << url(QStringLiteral("127.0.0.119"), QString::fromLatin1(name)) << QString::fromLatin1(name);
        calls.append(m_clientBus->asyncCall(call));
    }
    for (QDBusPendingCall& call : calls) {
        // The server answers on this thread: its loop must run meanwhile.
        QTRY_VERIFY(call.isFinished());
        QVERIFY2(!call.isError(), qPrintable(call.error().message()));
    }
    QCOMPARE(s.server.controllers().size(), 2);
    QTRY_COMPARE(peer.connectionCount(), 2);
    m_serverBus->unregisterObject(busNames::Path);
}

void tst_GetFile::samePathOtherSpelling_data()
{
    // Relative to the test's folder; "@" is a link to the music folder.
    QTest::addColumn<QString>("chosen"); // what the live download writes (through its .part)
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("taken");
    const QString song = QStringLiteral("music/song.mp3");
    QTest::newRow("the same path") << song << song << true;
    QTest::newRow("a doubled slash") << song << QStringLiteral("music//song.mp3") << true;
    QTest::newRow("a dot folder") << song << QStringLiteral("music/./song.mp3") << true;
    QTest::newRow("a way up and back") << song << QStringLiteral("music/sub/../song.mp3") << true;
    QTest::newRow("a symlinked folder") << song << QStringLiteral("@/song.mp3") << true;
    QTest::newRow("a doubled slash after a symlinked folder")
        << song << QStringLiteral("@//song.mp3") << true;
    QTest::newRow("the .part it writes") << song << QStringLiteral("music/song.mp3.part") << true;
    QTest::newRow("the .part it writes, through a symlinked folder")
        << song << QStringLiteral("@/song.mp3.part") << true;
    QTest::newRow("the name whose .part it has chosen")
        << QStringLiteral("music/song.mp3.part") << QStringLiteral("music//song.mp3") << true;
    QTest::newRow("the .part of its .part") << song << QStringLiteral("music/song.mp3.part.part") << false;
    QTest::newRow("another name in the folder") << song << QStringLiteral("music/other.mp3") << false;
    QTest::newRow("the .part of another name") << song << QStringLiteral("music/other.mp3.part") << false;
    QTest::newRow("the same name in another folder") << song << QStringLiteral("music/sub/song.mp3") << false;
}

// One path, one download: another spelling of the path a live download writes, or the way through a link to
// its folder, names the same file and is refused, and so does the .part beside it, the download's or the
// other's; another file is not.
void tst_GetFile::samePathOtherSpelling()
{
    QFETCH(QString, chosen);
    QFETCH(QString, other);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("music/sub")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("music")), dir.filePath(QStringLiteral("@"))));
    TestPeer peer(QStringLiteral("127.0.0.148"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s{QDBusConnection(NoBus)};

    s.object.getFile(url(QStringLiteral("127.0.0.148"), QStringLiteral("song.mp3")),
                     QStringLiteral("song.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(windowtesting::mp3Header(10) + "first");
    QVERIFY(windowtesting::saveAs(s.w(), dir.filePath(chosen)));
    const Download* writing = s.download();
    QTRY_VERIFY(!writing->chosenPath().isEmpty());
    QVERIFY(writing->isLive());

    const QByteArray path = QFile::encodeName(dir.path() + QLatin1Char('/') + other);
    QCOMPARE(s.server.pathTaken(path, nullptr), taken);
    // The download itself may take its own path.
    QVERIFY(!s.server.pathTaken(path, writing));

    // Once it is complete the path is free again.
    peer.send("-rest");
    QTRY_COMPARE(writing->state(), Download::State::Complete);
    QVERIFY(!s.server.pathTaken(path, nullptr));
}

// Close pressed while the writer puts the whole file in place: the window goes at once, the file is still
// synced and renamed, and until it is in place its path and its .part stay taken and the process stays.
void tst_GetFile::closedWhileFinishing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    const QByteArray encoded = QFile::encodeName(path);
    TestPeer peer(QStringLiteral("127.0.0.149"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s{QDBusConnection(NoBus)};
    QSignalSpy finished(&s.server, &DownloadServer::finished);

    s.object.getFile(url(QStringLiteral("127.0.0.149"), QStringLiteral("song.mp3")),
                     QStringLiteral("song.mp3"));
    QPointer<Download> download = s.download();
    QVERIFY(peer.waitForRequest());
    const QByteArray body = "the whole song";
    peer.send(windowtesting::mp3Header(body.size()) + body.left(4));
    QVERIFY(windowtesting::saveAs(s.w(), path));
    QTRY_COMPARE(download->state(), Download::State::Transferring);

    windowtesting::HeldClose held;
    peer.send(body.mid(4));
    QTRY_COMPARE(download->state(), Download::State::Finishing);
    QVERIFY(held.waitUntilHeld());
    QTest::mouseClick(s.w()->closeButton, Qt::LeftButton);
    QVERIFY(s.server.controllers().isEmpty());
    // A turn of the event loop for the check that follows an unload.
    QTest::qWait(0);
    QVERIFY(finished.isEmpty());
    QVERIFY(download);
    QVERIFY(s.server.pathTaken(encoded, nullptr));
    QVERIFY(s.server.pathTaken(encoded + ".part", nullptr));
    QVERIFY(!QFile::exists(path));

    held.release();
    QTRY_VERIFY(download.isNull());
    QCOMPARE(windowtesting::fileContents(path), body);
    QVERIFY(!QFile::exists(windowtesting::partPath(path)));
    QVERIFY(!s.server.pathTaken(encoded, nullptr));
    QTRY_COMPARE(finished.size(), 1);
}

TARNWICK_WINDOW_TEST_MAIN(tst_GetFile)
#include "tst_getfile.moc"
