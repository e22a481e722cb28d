// How the window meets the desktop: the folder the save prompt starts in before one is remembered, the
// desktop's file manager asked to show a saved file (over a session bus of the test's own, with a stand-in
// file manager), and the repaint a new title needs where the toolkit draws the title bar itself.

#include "downloadwindow.h"
#include "filemanager.h"
#include "savedialog.h"
#include "windowtesting.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString FileManagerName = QStringLiteral("org.freedesktop.FileManager1");

// Owns org.freedesktop.FileManager1 on its own connection and records the ShowItems calls it gets.
class StandInFileManager final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> calls; // the URIs, then the startup id
    bool fails = false;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        calls.append(uris + QStringList{startupId});
        if (fails)
            sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show it"));
    }
};

} // namespace

class tst_Desktop final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void savePromptStartFolder_data();
    void savePromptStartFolder();
    void gotoAsksTheFileManager_data();
    void gotoAsksTheFileManager();
    void newTitleRepaintsTheWindow();

private:
    std::unique_ptr<QProcess> m_busDaemon;
    QString m_busAddress;
};

void tst_Desktop::initTestCase()
{
    m_busDaemon = std::make_unique<QProcess>();
    // The bus goes with the test, also when the test dies.
    m_busDaemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_busDaemon->start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY2(m_busDaemon->waitForStarted(5000) && m_busDaemon->waitForReadyRead(5000),
             "dbus-daemon did not start (scripts/install-deps.sh installs it)");
    m_busAddress = QString::fromUtf8(m_busDaemon->readLine().trimmed());
    // The code under test talks to the session bus: this one, before anything has connected to another.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toUtf8());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void tst_Desktop::cleanupTestCase()
{
    if (m_busDaemon) {
        m_busDaemon->terminate();
        m_busDaemon->waitForFinished(5000);
    }
}

void tst_Desktop::savePromptStartFolder_data()
{
    QTest::addColumn<QString>("userDirs");    // user-dirs.dirs, or nothing
    QTest::addColumn<QStringList>("folders"); // made in the home folder
    QTest::addColumn<QString>("offered");     // the name the prompt is given; ~ is the home folder
    QTest::addColumn<QString>("expected");    // the folder it starts in

    const QString incoming = QStringLiteral("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    QTest::newRow("nothing remembered: the download folder")
        << incoming << QStringList{QStringLiteral("Incoming")} << QStringLiteral("song.mp3")
        << QStringLiteral("~/Incoming");
    QTest::newRow("nothing remembered, the download folder is gone: home")
        << incoming << QStringList{} << QStringLiteral("song.mp3") << QStringLiteral("~");
    QTest::newRow("nothing remembered, no user-dirs.dirs and no ~/Downloads: home")
        << QString() << QStringList{} << QStringLiteral("song.mp3") << QStringLiteral("~");
    QTest::newRow("nothing remembered and no name: the download folder")
        << incoming << QStringList{QStringLiteral("Incoming")} << QString() << QStringLiteral("~/Incoming");
    QTest::newRow("a remembered folder comes before the download folder")
        << incoming << QStringList{QStringLiteral("Incoming"), QStringLiteral("Kept")}
        << QStringLiteral("~/Kept/song.mp3") << QStringLiteral("~/Kept");
}

void tst_Desktop::savePromptStartFolder()
{
    QFETCH(QString, userDirs);
    QFETCH(QStringList, folders);
    QFETCH(QString, offered);
    QFETCH(QString, expected);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", oldHome); });
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QFile dirsFile(config + QStringLiteral("/user-dirs.dirs"));
    const auto removeDirsFile = qScopeGuard([&] { dirsFile.remove(); });
    if (!userDirs.isEmpty()) {
        QVERIFY(dirsFile.open(QIODevice::WriteOnly));
        dirsFile.write(userDirs.toUtf8());
        dirsFile.close();
    }
    for (const QString& folder : std::as_const(folders))
        QVERIFY(QDir(home.path()).mkpath(folder));
    const auto inHome = [&](QString path) { return path.replace(QLatin1Char('~'), home.path()); };

    // The prompt is answered with the name it offers, in the folder it starts in.
    QWidget owner;
    SaveDialog prompt(&owner);
    QSignalSpy answered(&prompt, &SaveDialog::answered);
    prompt.selectFile(QFile::encodeName(inHome(offered)));
    prompt.open();
    QFileDialog* dialog = windowtesting::waitForSaveDialog(&owner);
    QVERIFY(dialog);
    const QString startedIn = dialog->directory().absolutePath();
    if (offered.isEmpty())
        dialog->reject(); // there is no name to accept
    else
        static_cast<QDialog*>(dialog)->accept();
    QVERIFY(answered.wait(5000));
    QCOMPARE(startedIn, inHome(expected));
    if (!offered.isEmpty())
        QCOMPARE(QFile::decodeName(prompt.selectedFile()), inHome(expected) + QStringLiteral("/song.mp3"));
}

void tst_Desktop::gotoAsksTheFileManager_data()
{
    QTest::addColumn<bool>("onBus");
    QTest::addColumn<bool>("fails");

    QTest::newRow("a file manager on the bus shows the file selected") << true << false;
    QTest::newRow("a file manager that fails: the folder opens") << true << true;
    QTest::newRow("no file manager on the bus: the folder opens") << false << false;
}

void tst_Desktop::gotoAsksTheFileManager()
{
    QFETCH(bool, onBus);
    QFETCH(bool, fails);

    const QString connection = QStringLiteral("tarnwick-test-file-manager");
    QDBusConnection fileManagerBus = QDBusConnection::connectToBus(m_busAddress, connection);
    const auto leave = qScopeGuard([&] { QDBusConnection::disconnectFromBus(connection); });
    StandInFileManager standIn;
    standIn.fails = fails;
    if (onBus) {
        QVERIFY(fileManagerBus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &standIn,
                                              QDBusConnection::ExportAllSlots));
        QVERIFY(fileManagerBus.registerService(FileManagerName));
    }
    QTRY_COMPARE(QDBusConnection::sessionBus().interface()->isServiceRegistered(FileManagerName).value(),
                 onBus);

    // The answer may come after the window has gone: what opens the folder is all the request keeps.
    auto opened = std::make_shared<QList<QUrl>>();
    fileManager::Requests& requests = fileManager::Requests::instance();
    QSignalSpy answered(&requests, &fileManager::Requests::allAnswered);
    fileManager::showFile("/music/Mü sic/a b.mp3", [opened](const QUrl& url) { opened->append(url); });
    QVERIFY(requests.pending());
    QVERIFY(opened->isEmpty()); // not while the bus is asked
    QVERIFY(answered.wait(10000));
    QVERIFY(!requests.pending());

    const QStringList call{QStringLiteral("file:///music/M%C3%BC%20sic/a%20b.mp3"), QString()};
    QCOMPARE(standIn.calls, onBus ? QList<QStringList>{call} : QList<QStringList>{});
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/music/Mü sic/"));
    QCOMPARE(*opened, fails || !onBus ? QList<QUrl>{folder} : QList<QUrl>{});
}

// The repaint that a new title needs must come from the title alone: nothing else in the window changes.
void tst_Desktop::newTitleRepaintsTheWindow()
{
    DownloadWindow w;
    int paints = 0;
    QElapsedTimer sinceLastPaint;
    struct PaintCounter final : QObject
    {
        int& count;
        QElapsedTimer& since;
        PaintCounter(int& c, QElapsedTimer& s) : count(c), since(s) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) {
                ++count;
                since.start();
            }
            return false;
        }
    } counter(paints, sinceLastPaint);
    w.installEventFilter(&counter);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The first showing's repaints, some put off to a later frame, have all been made once none has come
    // for several frames.
    QVERIFY(QTest::qWaitFor([&] { return paints > 0 && sinceLastPaint.elapsed() > 100; }, 5000));
    paints = 0;

    w.setWindowTitle(QStringLiteral("100%  song.mp3"));
    QTRY_VERIFY(paints > 0);
}

TARNWICK_WINDOW_TEST_MAIN(tst_Desktop)
#include "tst_desktop.moc"
