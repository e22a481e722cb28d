// getFile on the server's one window object, called in process (and, for the busy refusal, over a private
// session bus): the window it shows, the window it reuses or reloads, and the calls it ends or refuses.

#include "downloadform.h"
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
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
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

// The server's window object and the class that clients call, as the process sets them up.
struct Server
{
    explicit Server(const QDBusConnection& bus) : server(bus), object(server) {}

    downloadForm& form() { return server.form(); }
    DownloadWindow* w() { return server.hasForm() ? server.form().window() : nullptr; }

    DownloadServer server;
    intDownload object;
};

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
    void secondCallWhileBusy_data();
    void secondCallWhileBusy();
    void refusedWhileSaveDialogOpen();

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
    QVERIFY(!s.server.hasForm()); // nothing is created before the first call

    const QString file = url(QStringLiteral("127.0.0.41"), QStringLiteral("Caf\u00e9.mp3"));
    const QString name = QStringLiteral("Caf\u00e9.mp3");
    s.object.getFile(file, name);

    QVERIFY(s.server.hasForm());
    QVERIFY(s.form().isLoaded());
    DownloadWindow* w = s.w();
    QVERIFY(w->isVisible());
    windowtesting::verifyInitialControls(w, file);
    // The texts are kept as their UTF-8 bytes.
    QCOMPARE(s.form().record().fileURL, QByteArray("http://127.0.0.41/music/Caf\xc3\xa9.mp3"));
    QCOMPARE(s.form().record().destFile, QByteArray("Caf\xc3\xa9.mp3"));
    QCOMPARE(s.form().record().recvState, RecvState::AwaitingHeader);
    QCOMPARE(s.form().record().bytesReceived, 0);

    QVERIFY(peer.waitForRequest());
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/Caf\xc3\xa9.mp3 HTTP/1.0"));
    QCOMPARE(w->downLbl->text(), QString());
}

void tst_GetFile::reusesOpenWindowAfterCompletion()
{
    QTemporaryDir dir;
    TestPeer first(QStringLiteral("127.0.0.42"));
    TestPeer second(QStringLiteral("127.0.0.43"));
    QVERIFY2(first.isListening(), qPrintable(first.errorString()));
    QVERIFY2(second.isListening(), qPrintable(second.errorString()));
    Server s(bus());

    {
        ModalWatcher watcher(windowtesting::saveAs(dir.filePath(QStringLiteral("a.mp3"))));
        s.object.getFile(url(QStringLiteral("127.0.0.42"), QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
        QVERIFY(first.waitForRequest());
        first.send(windowtesting::mp3Header(3) + "abc");
        QTRY_VERIFY(s.w()->OpenBtn->isEnabled());
    }
    QPointer<DownloadWindow> w = s.w();
    s.form().record().meterTicks = 5;

    const QString next = url(QStringLiteral("127.0.0.43"), QStringLiteral("b.mp3"));
    s.object.getFile(next, QStringLiteral("b.mp3"));
    QCOMPARE(s.w(), w.data());
    QCOMPARE(w->tDownload->text(), next);
    // What the completed transfer left stays until the new one changes it.
    QVERIFY(w->GotoBtn->isEnabled());
    QVERIFY(w->OpenBtn->isEnabled());
    QCOMPARE(w->windowTitle(), QStringLiteral("100%  a.mp3"));
    QCOMPARE(w->SizeLbl->text(), QStringLiteral("3"));
    const TransferRecord& rec = s.form().record();
    QCOMPARE(rec.fileURL, next.toUtf8());
    QCOMPARE(rec.destFile, QByteArray("b.mp3"));
    QCOMPARE(rec.recvState, RecvState::AwaitingHeader);
    QCOMPARE(rec.fileSize, 0);
    QCOMPARE(rec.bytesReceived, 0);
    QCOMPARE(rec.meterTicks, 0);

    QVERIFY(second.waitForRequest());
    QCOMPARE(firstLine(second.received()), QByteArray("GET /music/b.mp3 HTTP/1.0"));
    QVERIFY(w->GotoBtn->isEnabled());
}

void tst_GetFile::freshWindowAfterClose()
{
    TestPeer peer(QStringLiteral("127.0.0.44"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    s.object.getFile(url(QStringLiteral("127.0.0.44"), QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.closeConnection();
    QTRY_VERIFY(s.w()->GotoBtn->isEnabled());
    QPointer<DownloadWindow> old = s.w();
    QTest::mouseClick(old->StopBtn, Qt::LeftButton);
    QVERIFY(!s.form().isLoaded());
    QTRY_VERIFY(old.isNull());

    const QString next = url(QStringLiteral("127.0.0.44"), QStringLiteral("b.mp3"));
    s.object.getFile(next, QStringLiteral("b.mp3"));
    QVERIFY(s.form().isLoaded());
    QVERIFY(s.w()->isVisible());
    windowtesting::verifyInitialControls(s.w(), next);
    QTRY_COMPARE(peer.connectionCount(), 2);
    QVERIFY(peer.waitForRequest());
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/b.mp3 HTTP/1.0"));
}

void tst_GetFile::unsplittableUrl_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("no slash after the host") << QStringLiteral("http://127.0.0.45");
    QTest::newRow("no slash after a host name") << QStringLiteral("http://nohost");
    // A line break would add lines of its own to the request.
    QTest::newRow("line break in the target") << QStringLiteral("http://127.0.0.45/a.mp3\r\nX-Extra: 1");
}

// The call returns normally; the window is unloaded and nothing reaches the network.
void tst_GetFile::unsplittableUrl()
{
    QFETCH(QString, file);
    TestPeer peer(QStringLiteral("127.0.0.45"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    Server s(bus());
    QSignalSpy unloaded(&s.form(), &downloadForm::unloaded);

    s.object.getFile(file, QStringLiteral("a.mp3"));
    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!s.form().isLoaded());
    QCOMPARE(s.form().record().fileURL, file.toUtf8());
    QCOMPARE(s.form().record().destFile, QByteArray("a.mp3"));

    // A good call after it is the first connection the peer sees.
    s.object.getFile(url(QStringLiteral("127.0.0.45"), QStringLiteral("ok.mp3")), QStringLiteral("ok.mp3"));
    QVERIFY(peer.waitForRequest());
    QCOMPARE(peer.connectionCount(), 1);
    QCOMPARE(firstLine(peer.received()), QByteArray("GET /music/ok.mp3 HTTP/1.0"));
}

void tst_GetFile::secondCallWhileBusy_data()
{
    QTest::addColumn<bool>("waitForRequest");
    QTest::newRow("first connection still being made") << false;
    QTest::newRow("first request sent, no answer yet") << true;
}

// The busy socket refuses the second connect: the window closes and neither download goes on.
void tst_GetFile::secondCallWhileBusy()
{
    QFETCH(bool, waitForRequest);
    TestPeer first(QStringLiteral("127.0.0.46"));
    TestPeer second(QStringLiteral("127.0.0.47"));
    QVERIFY2(first.isListening(), qPrintable(first.errorString()));
    QVERIFY2(second.isListening(), qPrintable(second.errorString()));
    Server s(bus());
    QSignalSpy unloaded(&s.form(), &downloadForm::unloaded);

    s.object.getFile(url(QStringLiteral("127.0.0.46"), QStringLiteral("one.mp3")), QStringLiteral("one.mp3"));
    if (waitForRequest)
        QVERIFY(first.waitForRequest());
    s.object.getFile(url(QStringLiteral("127.0.0.47"), QStringLiteral("two.mp3")), QStringLiteral("two.mp3"));

    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!s.form().isLoaded());
    QCOMPARE(s.form().record().fileURL,
             url(QStringLiteral("127.0.0.47"), QStringLiteral("two.mp3")).toUtf8());
    QCOMPARE(s.form().record().destFile, QByteArray("two.mp3"));
    if (waitForRequest)
        QTRY_VERIFY(!first.connection()); // the first connection was closed

    // A third call starts afresh; the second one never connected.
    s.object.getFile(url(QStringLiteral("127.0.0.47"), QStringLiteral("three.mp3")),
                     QStringLiteral("three.mp3"));
    QVERIFY(second.waitForRequest());
    QCOMPARE(second.connectionCount(), 1);
    QCOMPARE(firstLine(second.received()), QByteArray("GET /music/three.mp3 HTTP/1.0"));
    if (!waitForRequest)
        QVERIFY(!first.received().contains("GET "));
}

// A call that comes while the save prompt waits for the user is refused: the prompt and the running
// transfer are left alone.
void tst_GetFile::refusedWhileSaveDialogOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.mp3"));
    TestPeer peer(QStringLiteral("127.0.0.48"));
    TestPeer other(QStringLiteral("127.0.0.49"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QVERIFY2(other.isListening(), qPrintable(other.errorString()));
    const bool onBus = m_serverBus.has_value();
    Server s(bus());
    if (onBus)
        QVERIFY(m_serverBus->registerObject(busNames::Path, &s.object, QDBusConnection::ExportAdaptors));
    const QString file = url(QStringLiteral("127.0.0.48"), QStringLiteral("kept.mp3"));
    const QString intruder = url(QStringLiteral("127.0.0.49"), QStringLiteral("other.mp3"));

    bool promptOpen = false;
    bool calledInProcess = false;
    bool keptInProcess = false;
    std::optional<QDBusPendingCall> busCall;
    ModalWatcher watcher([&](QWidget* modal) {
        if (!qobject_cast<QFileDialog*>(modal) || !s.w())
            return false;
        if (!calledInProcess) {
            calledInProcess = true;
            promptOpen = s.form().promptOpen();
            const QByteArray urlBefore = s.form().record().fileURL;
            const QByteArray destBefore = s.form().record().destFile;
            s.object.getFile(intruder, QStringLiteral("other.mp3"));
            const TransferRecord& after = s.form().record();
            keptInProcess = after.fileURL == urlBefore && after.destFile == destBefore &&
                            after.recvState == RecvState::Holding && s.w()->tDownload->text() == file &&
                            QApplication::activeModalWidget() == modal;
            if (onBus) {
                QDBusMessage call =
                    QDBusMessage::createMethodCall(m_serverBus->baseService(), busNames::Path,
                                                   busNames::Interface, QStringLiteral("getFile"));
                call << intruder << QStringLiteral("other.mp3");
                busCall = m_clientBus->asyncCall(call);
            }
        }
        if (busCall && !busCall->isFinished())
            return false;
        return windowtesting::answerSaveDialog(modal, path);
    });

    s.object.getFile(file, QStringLiteral("kept.mp3"));
    QVERIFY(peer.waitForRequest());
    peer.send(windowtesting::mp3Header(6));
    QTRY_COMPARE(watcher.answered(), 1);
    QVERIFY(!watcher.gaveUp());
    QVERIFY(promptOpen);
    QVERIFY(keptInProcess);
    if (onBus) {
        QVERIFY(busCall->isError());
        QCOMPARE(busCall->error().name(), busNames::BusyError);
    }

    // The transfer goes on as if nothing had come.
    QVERIFY(!s.form().promptOpen());
    peer.send("kept!!");
    QTRY_VERIFY(s.w()->OpenBtn->isEnabled());
    QCOMPARE(windowtesting::fileContents(path), QByteArray("kept!!"));
    QCOMPARE(s.w()->tDownload->text(), file);
    QCOMPARE(other.connectionCount(), 0);
    if (onBus)
        m_serverBus->unregisterObject(busNames::Path);
    if (!onBus)
        QSKIP("dbus-daemon is not at hand: the refusal was checked in process only");
}

TARNWICK_WINDOW_TEST_MAIN(tst_GetFile)
#include "tst_getfile.moc"
