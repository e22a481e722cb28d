// Faults end to end with the real window: the peer closing at every phase, a peer that stalls, a refused
// connection, an unknown host, a full disk, a read-only folder and a folder that goes away under the save
// dialog. After each, the window's state and the file are checked.

#include "downloadform.h"
#include "downloadwindow.h"
#include "testpeer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

const QString PeerAddress = QStringLiteral("127.0.0.82");
const QString NobodyAddress = QStringLiteral("127.0.0.83"); // nothing listens there
const QString InitialCaption = QStringLiteral("Downloading...");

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

QByteArray fileContent(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString platformText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Answers the prompts of the window from a timer, since the test itself is suspended beneath their nested
// loops. The save dialog gets the next path of the list each time it is seen (an empty path cancels it);
// whileOpen runs the first time, with the dialog's own loop going on beneath. Message boxes are closed with
// their first button.
class PromptAnswerer final : public QObject
{
public:
    explicit PromptAnswerer(QStringList paths, std::function<void(QFileDialog*)> whileOpen = {})
        : m_paths(std::move(paths)), m_whileOpen(std::move(whileOpen))
    {
        connect(&m_poll, &QTimer::timeout, this, &PromptAnswerer::poll);
        m_poll.start(10);
    }

    int dialogs = 0;
    int boxes = 0;
    bool answered() const { return dialogs >= m_paths.size(); }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++boxes;
            box->buttons().constFirst()->click();
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog || !dialog->isVisible() || m_answering)
            return;
        if (dialogs == 0 && m_whileOpen)
            m_whileOpen(dialog);
        const QString path = dialogs < m_paths.size() ? m_paths[dialogs] : QString();
        ++dialogs;
        // From the dialog's own loop, not from this timer: a box that the answer opens (the dialog's own
        // checks) can then be answered by this timer in turn.
        m_answering = true;
        QTimer::singleShot(0, dialog, [this, dialog, path] {
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(path); // as typed
                else
                    dialog->selectFile(path);
                static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept, with its checks
            }
            m_answering = false;
        });
    }

    QStringList m_paths;
    std::function<void(QFileDialog*)> m_whileOpen;
    QTimer m_poll;
    bool m_answering = false;
};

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

    void peerClosesAtEveryPhase_data();
    void peerClosesAtEveryPhase();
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
    downloadForm* m_form = nullptr;
    DownloadWindow* m_win = nullptr;
    int m_connectionsBefore = 0;
};

void tst_faults::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    m_peer = new TestPeer(PeerAddress, 80, this);
    QVERIFY2(m_peer->isListening(), qPrintable(m_peer->errorString()));
}

void tst_faults::init()
{
    // Each test starts without a remembered folder, so the dialog never opens on an earlier test's file.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"))
        .remove(QStringLiteral("Settings"));
    m_form = new downloadForm;
    m_form->setShellOpener([](const QUrl&) {});
}

void tst_faults::cleanup()
{
    delete m_form;
    m_form = nullptr;
    m_win = nullptr;
}

// The steps of getFile: load, fill in, show, start.
void tst_faults::start(const QByteArray& url)
{
    m_form->Load();
    m_form->record().fileURL = url;
    m_form->record().destFile = "song.mp3";
    m_form->setAddress(QString::fromUtf8(url));
    m_form->Show();
    m_win = m_form->window();
    m_connectionsBefore = m_peer->connectionCount();
    m_form->StartConnect();
}

// The peer remembers the request of its last connection: wait for this download's own connection first.
bool tst_faults::requestArrived()
{
    if (!QTest::qWaitFor([this] { return m_peer->connectionCount() > m_connectionsBefore; }, 5000))
        return false;
    return m_peer->waitForRequest();
}

enum class CloseAt { BeforePrompt, InPrompt, AfterPrompt };

void tst_faults::peerClosesAtEveryPhase_data()
{
    const QByteArray body = bodyOf(4000);
    const QByteArray head = mp3Response(body.size());
    QTest::addColumn<QByteArray>("beforePrompt"); // sent before the save dialog opens
    QTest::addColumn<QByteArray>("inPrompt");     // sent while it is open
    QTest::addColumn<QByteArray>("afterPrompt");  // sent once it is answered
    QTest::addColumn<CloseAt>("closeAt");
    QTest::addColumn<bool>("prompted");
    QTest::addColumn<QByteArray>("file");   // what the file holds; null: no file
    QTest::addColumn<bool>("fileLeftOpen"); // the transfer is incomplete and the window still loaded
    QTest::addColumn<QString>("caption");

    QTest::newRow("before any byte") << QByteArray() << QByteArray() << QByteArray() << CloseAt::BeforePrompt
                                     << false << QByteArray() << false << InitialCaption;
    QTest::newRow("inside the header")
        << head.left(head.size() / 2) << QByteArray() << QByteArray() << CloseAt::BeforePrompt << false
        << QByteArray() << false << InitialCaption;
    QTest::newRow("while the prompt is open")
        << head + body.left(1000) << body.mid(1000, 1000) << QByteArray() << CloseAt::InPrompt << true
        << body.left(2000) << true << QStringLiteral("50%  song.mp3");
    QTest::newRow("half-way") << head + body.left(1000) << QByteArray() << body.mid(1000, 1000)
                              << CloseAt::AfterPrompt << true << body.left(2000) << false
                              << QStringLiteral("50%  song.mp3");
    QTest::newRow("exactly at the size")
        << head + body.left(1000) << QByteArray() << body.mid(1000) << CloseAt::AfterPrompt << true << body
        << false << QStringLiteral("100%  song.mp3");
}

void tst_faults::peerClosesAtEveryPhase()
{
    QFETCH(QByteArray, beforePrompt);
    QFETCH(QByteArray, inPrompt);
    QFETCH(QByteArray, afterPrompt);
    QFETCH(CloseAt, closeAt);
    QFETCH(bool, prompted);
    QFETCH(QByteArray, file);
    QFETCH(bool, fileLeftOpen);
    QFETCH(QString, caption);
    const QString folder = path(QStringLiteral("phase-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const QString out = folder + QStringLiteral("/song.mp3");

    PromptAnswerer answerer({out}, [&](QFileDialog*) {
        m_peer->send(inPrompt);
        if (closeAt == CloseAt::InPrompt) {
            m_peer->closeConnection();
            // The close is handled beneath the dialog: the transfer ends while no file is open yet.
            QTRY_VERIFY(m_win->GotoBtn->isEnabled());
            QVERIFY(!m_win->Speedometer->isActive());
            QVERIFY(!QFile::exists(out));
        }
    });
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(beforePrompt);
    if (closeAt == CloseAt::BeforePrompt) {
        m_peer->closeConnection();
    } else {
        QTRY_VERIFY(answerer.answered());
        m_peer->send(afterPrompt);
        if (closeAt == CloseAt::AfterPrompt)
            m_peer->closeConnection();
    }

    QTRY_VERIFY(m_win->GotoBtn->isEnabled());
    QVERIFY(m_win->OpenBtn->isEnabled());
    QVERIFY(!m_win->Speedometer->isActive());
    QCOMPARE(m_form->window(), m_win);
    QCOMPARE(m_win->windowTitle(), caption);
    QCOMPARE(answerer.dialogs, prompted ? 1 : 0);
    QTRY_VERIFY(peerConnectionGone());
    if (file.isNull()) {
        QVERIFY(!QFile::exists(out));
        QCOMPARE(m_form->record().bytesReceived, 0);
        return;
    }
    QCOMPARE(m_form->record().bytesReceived, file.size());
    QCOMPARE(m_form->engine().outputFileOpen(), fileLeftOpen);
    QCOMPARE(fileContent(out), file);
    // An incomplete file stays open until the window goes.
    QTest::mouseClick(m_win->StopBtn, Qt::LeftButton);
    QVERIFY(!m_form->isLoaded());
    QVERIFY(!m_form->engine().outputFileOpen());
    QCOMPARE(fileContent(out), file);
}

void tst_faults::stalledPeerLeavesWindowResponsive()
{
    const QByteArray body = bodyOf(10000);
    QVERIFY(QDir().mkpath(path(QStringLiteral("stalled"))));
    const QString out = path(QStringLiteral("stalled/song.mp3"));
    PromptAnswerer answerer({out});
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(body.size()) + body.left(100));
    QTRY_VERIFY(answerer.answered());
    QTRY_COMPARE(m_form->record().bytesReceived, 100);

    // The peer sends nothing more and keeps the connection: timers still fire, the meter still ticks.
    bool fired = false;
    QTimer::singleShot(50, this, [&] { fired = true; });
    QTRY_VERIFY(fired);
    QVERIFY(m_win->Speedometer->isActive());
    QCOMPARE(m_win->windowTitle(), QStringLiteral("1%  song.mp3"));
    QVERIFY(m_form->engine().outputFileOpen());

    // "Close" ends it at once: window gone, file closed with what came, connection dropped.
    QTest::mouseClick(m_win->StopBtn, Qt::LeftButton);
    QVERIFY(!m_form->isLoaded());
    QVERIFY(!m_form->engine().outputFileOpen());
    QCOMPARE(fileContent(out), body.left(100));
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
    PromptAnswerer answerer({path(QStringLiteral("never.mp3"))});
    start(url);
    QTRY_COMPARE_WITH_TIMEOUT(m_win->windowTitle(), caption, 10000);
    QCOMPARE(m_form->window(), m_win);
    QVERIFY(!m_win->GotoBtn->isEnabled());
    QVERIFY(!m_win->OpenBtn->isEnabled());
    QCOMPARE(answerer.dialogs, 0);
    QVERIFY(m_form->record().recvState == RecvState::AwaitingHeader);
    QVERIFY(!QFile::exists(path(QStringLiteral("never.mp3"))));
}

void tst_faults::fullDiskKeepsWhatWasWritten()
{
    const QString folder = path(QStringLiteral("full"));
    Mount mount(folder, QStringLiteral("size=64k"));
    if (!mount.ok())
        QSKIP("cannot mount a small tmpfs here (run the tests through scripts/private-net.sh as root)");
    const QByteArray body = bodyOf(200000);
    const QString out = folder + QStringLiteral("/song.mp3");
    PromptAnswerer answerer({out});
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(body.size()) + body.left(1000));
    QTRY_VERIFY(answerer.answered());
    for (int at = 1000; at < body.size() && !m_win->windowTitle().startsWith(QStringLiteral("Error"));
         at += 8000)
        m_peer->send(body.mid(at, 8000));

    QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(ENOSPC));
    QCOMPARE(m_form->window(), m_win);
    QVERIFY(!m_form->engine().outputFileOpen());
    QVERIFY(m_win->Speedometer->isActive()); // the error path leaves the meter running
    QVERIFY(!m_win->GotoBtn->isEnabled());
    QVERIFY(!m_win->OpenBtn->isEnabled());
    QTRY_VERIFY(peerConnectionGone());
    // The file holds what fitted, from the body's first byte on.
    const QByteArray written = fileContent(out);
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
    PromptAnswerer answerer({out});
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(500) + bodyOf(100));

    QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(EROFS));
    QCOMPARE(answerer.dialogs, 1);
    QCOMPARE(m_form->window(), m_win);
    QVERIFY(!QFile::exists(out));
    QVERIFY(!m_win->GotoBtn->isEnabled());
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
    PromptAnswerer answerer({out, QString()}, [&](QFileDialog* dialog) {
        if (afterAccept)
            connect(dialog, &QDialog::accepted, this, [folder] { QDir(folder).removeRecursively(); });
        else
            QDir(folder).removeRecursively();
    });
    start("http://" + PeerAddress.toLatin1() + "/music/song.mp3");
    QVERIFY(requestArrived());
    m_peer->send(mp3Response(300) + bodyOf(300));

    if (afterAccept) {
        QTRY_COMPARE(m_win->windowTitle(), QStringLiteral("Error ") + platformText(ENOENT));
        QCOMPARE(m_form->window(), m_win);
        QCOMPARE(answerer.boxes, 0);
    } else {
        QTRY_VERIFY(!m_form->isLoaded()); // cancelled: the window goes, without an error caption
        QCOMPARE(answerer.boxes, 1);
        QCOMPARE(answerer.dialogs, 2);
    }
    QVERIFY(!m_form->engine().outputFileOpen());
    QVERIFY(!QFile::exists(out));
    QTRY_VERIFY(peerConnectionGone());
}

QTEST_MAIN(tst_faults)
#include "tst_faults.moc"
