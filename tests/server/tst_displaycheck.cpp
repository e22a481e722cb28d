// The display check that runs before the toolkit starts: which environments name a display the window can be
// shown on, and what the server says when none does.

#include "displaycheck.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Each data row lists an environment as NAME=VALUE strings and the text missingDisplay must return
// for it, empty when a display is found. The check turns the strings into a QProcessEnvironment
// and compares the whole message, so a change of wording fails too. The rows share one runtime
// folder with a listening socket and a plain file, made once before them.
class tst_DisplayCheck final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void check_data();
    void check();

private:
    QTemporaryDir m_runtime;
    // -1 marks that no socket was made, since 0 is a valid descriptor.
    int m_socket = -1;
};

// A listening socket named wayland-7 in a runtime folder of the test's own, and a plain file beside it.
void tst_DisplayCheck::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(m_socket >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_runtime.filePath(QStringLiteral("wayland-7")));
    // The strict comparison leaves room for the terminating zero that qstrcpy also writes; a
    // temporary folder with too long a path fails here instead of overrunning sun_path.
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    qstrcpy(address.sun_path, path.constData());
    // Binding creates the socket's entry in the folder. Nothing accepts connections, but once
    // listening the kernel can still complete one from the backlog.
    QCOMPARE(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    QCOMPARE(::listen(m_socket, 1), 0);
    QFile plain(m_runtime.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
}

void tst_DisplayCheck::cleanupTestCase()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

void tst_DisplayCheck::check_data()
{
    QTest::addColumn<QStringList>("variables"); // NAME=VALUE; @ stands for the runtime folder
    QTest::addColumn<QString>("missing");       // empty: a display is there

    const auto row = [](const char* name, QStringList variables, const char* missing) {
        QTest::newRow(name) << variables << QString::fromUtf8(missing);
    };
    row("nothing named", {}, "DISPLAY is not set, and WAYLAND_DISPLAY is not set");
    row("an X11 display", {"DISPLAY=:5"}, "");
    row("a Wayland socket in the runtime folder", {"WAYLAND_DISPLAY=wayland-7", "XDG_RUNTIME_DIR=@"}, "");
    row("a Wayland socket by its absolute path", {"WAYLAND_DISPLAY=@/wayland-7"}, "");
    // The same name as the row with the runtime folder, so only the absent XDG_RUNTIME_DIR makes
    // the difference.
    row("a relative Wayland name without a runtime folder", {"WAYLAND_DISPLAY=wayland-7"},
        "DISPLAY is not set, and WAYLAND_DISPLAY=wayland-7 names a socket in XDG_RUNTIME_DIR, which is not "
        "set");
    row("a Wayland name with no socket", {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=@"},
        "DISPLAY is not set, and WAYLAND_DISPLAY=wayland-0: no Wayland socket at @/wayland-0");
    row("a Wayland name of a plain file", {"WAYLAND_DISPLAY=@/plain"},
        "DISPLAY is not set, and WAYLAND_DISPLAY=@/plain: no Wayland socket at @/plain");
    row("a broken Wayland name beside an X11 display", {"WAYLAND_DISPLAY=wayland-7", "DISPLAY=:5"}, "");
    row("Wayland asked for, only X11 there", {"QT_QPA_PLATFORM=wayland", "DISPLAY=:5"},
        "QT_QPA_PLATFORM=wayland, but WAYLAND_DISPLAY is not set");
    row("X11 asked for, only Wayland there", {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=@/wayland-7"},
        "QT_QPA_PLATFORM=xcb, but DISPLAY is not set");
    row("a list of platforms, the second there", {"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:5"}, "");
    // The reasons follow the order of the list, Wayland first here, while without QT_QPA_PLATFORM
    // the text starts with DISPLAY.
    row("a list of platforms, none there", {"QT_QPA_PLATFORM=wayland-egl;xcb"},
        "QT_QPA_PLATFORM=wayland-egl;xcb, but WAYLAND_DISPLAY is not set, and DISPLAY is not set");
    row("a platform that needs no display", {"QT_QPA_PLATFORM=offscreen"}, "");
}

void tst_DisplayCheck::check()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, missing);

    const QString runtime = m_runtime.path();
    // Starts empty, so the variables of the session running the test cannot change a result.
    QProcessEnvironment env;
    // The name ends at the first equals sign and the rest is the value: with the folder /tmp/t,
    // WAYLAND_DISPLAY=@/plain sets WAYLAND_DISPLAY to /tmp/t/plain.
    for (const QString& variable : std::as_const(variables))
        env.insert(variable.section(QLatin1Char('='), 0, 0),
                   variable.section(QLatin1Char('='), 1).replace(QLatin1Char('@'), runtime));
    QCOMPARE(missingDisplay(env), missing.replace(QLatin1Char('@'), runtime));
}

// Runs without a GUI application, so the test itself needs no display.
QTEST_GUILESS_MAIN(tst_DisplayCheck)
#include "tst_displaycheck.moc"
