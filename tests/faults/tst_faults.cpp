// Faults end to end with the real window: a peer that stalls, a refused connection, an unknown host, a full
// disk, a read-only folder and a folder that goes away under the save dialog. After each, the window's state
// and the file are checked. (How the peer's close at every phase ends a transfer is told by the transfer's
// own tests.)

#include "download.h"
#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

namespace {

const QString PeerAddress = QStringLiteral("127.0.0.82");
const QString NobodyAddress = QStringLiteral("127.0.0.83"); // nothing listens there

QByteArray mp3Response(qsizetype contentLength)
{
    return "HTTP/1.0 200 OK\r\nServer: test\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
           QByteArray::number(contentLength) + "\r\n\r\n";
}

QByteArray bodyOf(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return body;
}

QString platformText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// A small file system mounted in a temporary folder; the test runs in a mount namespace of its own.
class Mount final
{
public:
    Mount(const QString& path, const QString& options) : m_path(path)
    {
        QDir().mkpath(path);
        m_ok = QProcess::execute(QStringLiteral("mount"),
                                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                  options, QStringLiteral("tarnwick-test"), path}) == 0;
    }
    ~Mount()
    {
        if (m_ok)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
    }
    Q_DISABLE_COPY_MOVE(Mount)
    bool ok() const { return m_ok; }

private:
    QString m_path;
    bool m_ok = false;
};

} // namespace

class tst_faults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stalledPeerLeavesWindowResponsive();
    void connectionFailures_data();
    void connectionFailures();
    void fullDiskKeepsWhatWasWritten();
    void readOnlyFolder();
    void folderRemovedUnderDialog_data();
    void folderRemovedUnderDialog();

private:
    void start(const QByteArray& url);
    bool requestArrived();
    QString path(const QString& name) const { return m_dir.filePath(name); }
    bool peerConnectionGone() const
    {
        return !m_peer->connection() || m_peer->connection()->state() == QAbstractSocket::UnconnectedState;
    }

    QTemporaryDir m_dir;
    TestPeer* m_peer = nullptr;
    Download* m_download = nullptr;
    DownloadController* m_controller = nullptr;
    DownloadWindow* m_win = nullptr;
    int m_connectionsBefore = 0;
};

void tst_faults::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_peer = new TestPeer(PeerAddress, 80, this);
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
}

void tst_faults::init()
{
    // Each test starts without a remembered folder, so the dialog never opens on an earlier test's file.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"))
        .remove(QStringLiteral("Settings"));
    m_controller = new DownloadController;
    m_download = new Download;
    m_download->setView(m_controller);
    m_controller->setDownload(m_download);
    m_controller->setMeterInterval(20);
    m_controller->setShellOpener([](const QUrl&) {});
}

void tst_faults::cleanup()
{
    m_download->setView(nullptr);
    delete m_controller;
    delete m_download;
    m_controller = nullptr;
    m_download = nullptr;
    m_win = nullptr;
}

// The steps of getFile: load, fill in, show, start.
void tst_faults::start(const QByteArray& url)
{
    m_controller->load();
    m_controller->setAddress(QString::fromUtf8(url));
    m_controller->show();
    m_win = m_controller->window();
    m_connectionsBefore = m_peer->connectionCount();
    m_download->start(url, "song.mp3");
}

// The peer remembers the request of its last connection: wait for this download's own connection first.
bool tst_faults::requestArrived()
{
    if (!QTest::qWaitFor([this] { return m_peer->connectionCount() > m_connectionsBefore; }, 5000))
        return false;
    return m_peer->waitForRequest();
}

void tst_faults::stalledPeerLeavesWindowResponsive()
{
    const QByteArray body = bodyOf(10000);
    QVERIFY(QDir().mkpath(path(QStringLiteral("stalled"))));
    const QString out = path(QStringLiteral("stalled/song.mp3"));
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(body.size()) + body.left(100));
    QVERIFY(windowtesting::saveAs(m_win, out));
    QTRY_COMPARE(m_download->bytesReceived(), 100);

    // The peer sends nothing more and keeps the connection: the meter goes on ticking.
    const qint32 ticks = m_controller->meterTicks();
    QTRY_VERIFY(m_controller->meterTicks() >= ticks + 2);
    QVERIFY(m_win->meterTimer->isActive());
    QCOMPARE(m_win->windowTitle(), QStringLiteral("1%  song.mp3"));

    // "Close" ends it at once: window gone, connection dropped, what came kept in the .part.
    QTest::mouseClick(m_win->closeButton, Qt::LeftButton);
    QVERIFY(!m_controller->isLoaded());
    QCOMPARE(m_download->state(), Download::State::Cancelled);
    QTRY_COMPARE(windowtesting::fileContents(out + QStringLiteral(".part")), body.left(100));
    QVERIFY(!QFile::exists(out));
    QTRY_VERIFY(peerConnectionGone());
}

void tst_faults::connectionFailures_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("caption");
    QTest::newRow("connection refused")
        << "http://" + NobodyAddress.toLatin1() + "/x.mp3" << QStringLiteral("Error Connection refused");
    QTest::newRow("unknown host") << QByteArray("http://no-such-host.invalid/x")
                                  << QStringLiteral("Error Host not found");
}

// The socket's error event: caption set, window open, nothing enabled, no prompt.
void tst_faults::connectionFailures()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, caption);
    start(url);
    QTRY_COMPARE_WITH_TIMEOUT(m_win->windowTitle(), caption, 10000);
    QCOMPARE(m_controller->window(), m_win);
    QVERIFY(!m_win->gotoButton->isEnabled());
    // Both may be over by the next try: Open is Retry.
    QVERIFY(m_win->openButton->isEnabled());
    QCOMPARE(m_win->openButton->text(), QStringLiteral("Retry"));
    QCOMPARE(m_win->openButton->accessibleName(), QStringLiteral("Retry"));
    QVERIFY(!m_win->meterTimer->isActive());
    QVERIFY(m_win->findChildren<QFileDialog*>().isEmpty());
    QVERIFY(!m_download->promptOpen());
    QVERIFY(m_download->sock().isClosed());
    QCOMPARE(m_download->state(), Download::State::Failed);
}

void tst_faults::fullDiskKeepsWhatWasWritten()
{
    const QString folder = path(QStringLiteral("full"));
    Mount mount(folder, QStringLiteral("size=64k"));
    if (!mount.ok())
        QSKIP("cannot mount a small tmpfs here (run the tests through scripts/private-net.sh as root)");
    const QByteArray body = bodyOf(200000);
    const QString out = folder + QStringLiteral("/song.mp3");
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(body.size()) + body.left(1000));
    QVERIFY(windowtesting::saveAs(m_win, out));
    m_peer->connection()->write(body.mid(1000)); // goes out as the client reads

    QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(ENOSPC));
    QCOMPARE(m_controller->window(), m_win);
    QVERIFY(!m_win->meterTimer->isActive());
    QVERIFY(m_win->gotoButton->isEnabled()); // shows the .part
    QVERIFY(!m_win->openButton->isEnabled());
    QTRY_VERIFY(peerConnectionGone());
    // The .part holds what fitted, from the body's first byte on; the chosen name was never taken.
    QVERIFY(!QFile::exists(out));
    const QByteArray written = windowtesting::fileContents(out + QStringLiteral(".part"));
    QVERIFY(written.size() > 0);
    QVERIFY(written.size() < body.size());
    QCOMPARE(written, body.left(written.size()));
}

void tst_faults::readOnlyFolder()
{
    const QString folder = path(QStringLiteral("readonly"));
    Mount mount(folder, QStringLiteral("ro,size=64k"));
    if (!mount.ok())
        QSKIP("cannot mount a read-only tmpfs here (run the tests through scripts/private-net.sh as root)");
    const QString out = folder + QStringLiteral("/song.mp3");
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(500) + bodyOf(100));
    QVERIFY(windowtesting::saveAs(m_win, out));

    QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(EROFS));
    QCOMPARE(m_controller->window(), m_win);
    QVERIFY(!windowtesting::saveDialogOf(m_win));
    QVERIFY(!QFile::exists(out));
    QVERIFY(!m_win->gotoButton->isEnabled());
    QTRY_VERIFY(peerConnectionGone());
}

void tst_faults::folderRemovedUnderDialog_data()
{
    QTest::addColumn<bool>("afterAccept");
    // The dialog has checked the folder and is closing when it goes: opening the file fails.
    QTest::newRow("removed as the dialog accepts") << true;
    // The dialog's own check refuses the name; the user then cancels.
    QTest::newRow("removed before the dialog accepts") << false;
}

void tst_faults::folderRemovedUnderDialog()
{
    QFETCH(bool, afterAccept);
    const QString folder = path(QStringLiteral("doomed-%1").arg(afterAccept));
    QVERIFY(QDir().mkpath(folder));
    const QString out = folder + QStringLiteral("/song.mp3");
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(300) + bodyOf(300));
    QFileDialog* dialog = windowtesting::waitForSaveDialog(m_win);
    QVERIFY(dialog);

    if (afterAccept) {
        connect(dialog, &QDialog::accepted, this, [folder] { QDir(folder).removeRecursively(); });
        QVERIFY(windowtesting::answerSaveDialog(dialog, out));
        QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(ENOENT));
        QCOMPARE(m_controller->window(), m_win);
        QVERIFY(!windowtesting::messageBoxOf(m_win));
    } else {
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(windowtesting::answerSaveDialog(dialog, out));
        // The dialog says so in a box of its own and stays open; the transfer waits on.
        QMessageBox* box = windowtesting::messageBoxOf(dialog);
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("The folder %1 does not exist.").arg(folder));
        QVERIFY(dialog->isVisible());
        QVERIFY(m_download->promptOpen());
        box->buttons().constFirst()->click();
        QTRY_VERIFY(!windowtesting::messageBoxOf(dialog));
        QVERIFY(windowtesting::answerSaveDialog(dialog, QString()));
        QVERIFY(!m_controller->isLoaded()); // cancelled: the window goes, without an error caption
    }
    QVERIFY(!QFile::exists(out));
    QTRY_VERIFY(peerConnectionGone());
}

TARNWICK_WINDOW_TEST_MAIN(tst_faults)
#include "tst_faults.moc"
