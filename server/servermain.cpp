#include "servermain.h"

#include "dialogsettings.h"
#include "displaycheck.h"
#include "downloadserver.h"
#include "filewriter.h"
#include "intdownload.h"
#include "names.h"
#include "registration.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QFile>
#include <QProcessEnvironment>
#include <QTimer>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

constexpr int FirstCallWaitMs = 10000;

enum class Mode { Serve, Register, Unregister, Version, Usage };

Mode modeOf(int argc, char** argv)
{
    if (argc == 1)
        return Mode::Serve;
    if (argc > 2)
        return Mode::Usage;
    QByteArray sw = QByteArray(argv[1]).toLower();
    if (sw == "--version" || sw == "/version" || sw == "-version")
        return Mode::Version;
    if (sw.startsWith('/') || sw.startsWith('-'))
        sw.remove(0, 1);
    if (sw == "regserver")
        return Mode::Register;
    if (sw == "unregserver")
        return Mode::Unregister;
    return Mode::Usage;
}

void printLine(FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

// The benchmark's view of this thread's responsiveness (bench/bench.py reads the file): a 10 ms timer on
// the thread of the windows, whose every firing's lateness (its gap past 10 ms: how long the thread could
// answer neither the user nor the window manager) is appended to the file once a second and at exit, one
// "TIME LATENESS_MS" line per firing (CLOCK_MONOTONIC seconds, so that the benchmark can pick out a span),
// then "= TIME COUNT WORST_MS P99_MS" for that second. Only made when TARNWICK_BENCH_TIMER_LOG names the
// file.
class TimerLatencyLog
{
public:
    explicit TimerLatencyLog(const QString& path) : m_file(path) {}
    ~TimerLatencyLog() { write(); }

    void start()
    {
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            printLine(stderr,
                      QStringLiteral("TarnwickExt: cannot write the timer log: ") + m_file.errorString());
            return;
        }
        m_last = Clock::now();
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { fired(); });
        QObject::connect(&m_writeTimer, &QTimer::timeout, [this] { write(); });
        m_tick.start(10);
        m_writeTimer.start(1000);
    }

private:
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the benchmark's clock

    static double seconds(Clock::time_point t)
    {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    }

    void fired()
    {
        const Clock::time_point now = Clock::now();
        const double gapMs = std::chrono::duration<double, std::milli>(now - m_last).count();
        m_last = now;
        m_firings.push_back({seconds(now), std::max(0.0, gapMs - 10.0)});
    }

    void write()
    {
        if (m_firings.empty() || !m_file.isOpen())
            return;
        QByteArray out;
        std::vector<double> late;
        late.reserve(m_firings.size());
        for (const Firing& f : m_firings) {
            out += QByteArray::number(f.time, 'f', 6) + ' ' + QByteArray::number(f.lateMs, 'f', 3) + '\n';
            late.push_back(f.lateMs);
        }
        std::sort(late.begin(), late.end());
        const size_t p99 = (late.size() * 99 + 99) / 100 - 1;
        out += "= " + QByteArray::number(seconds(Clock::now()), 'f', 6) + ' ' +
               QByteArray::number(late.size()) + ' ' + QByteArray::number(late.back(), 'f', 3) + ' ' +
               QByteArray::number(late[p99], 'f', 3) + '\n';
        m_file.write(out);
        m_file.flush();
        m_firings.clear();
    }

    struct Firing
    {
        double time;
        double lateMs;
    };
    QFile m_file;
    QTimer m_tick;
    QTimer m_writeTimer;
    Clock::time_point m_last;
    std::vector<Firing> m_firings;
};

int serve(int argc, char** argv)
{
    // A server started by the bus has the bus daemon's environment, which must name the display.
    if (const QString missing = missingDisplay(QProcessEnvironment::systemEnvironment());
        !missing.isEmpty()) {
        printLine(stderr, QStringLiteral("TarnwickExt: no display: ") + missing);
        return 1;
    }
    // Reading the font configuration takes a good part of the window's first showing, and the first call is
    // already waiting for that window: it is read on a second thread while the toolkit connects to the
    // display (fontconfig is thread-safe), and the toolkit then finds it loaded.
    // The sockets' buffers (up to 128 KiB, a new one for every read: an https body, and a plain one until
    // its header has been read) are given back to the allocator as soon as a chunk is written. Handed back to
    // the system, as the allocator does once its heap's free top passes a few megabytes (soon, with several
    // downloads interleaving), each next buffer costs a page fault per 4 KiB, which cost several times the
    // copying itself. Kept, they are used again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::thread fontConfig([] { FcInit(); });
    // The app id that the compositor gets names the installed desktop entry, and so the icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(TARNWICK_APP_ID));
    QApplication app(argc, argv);
    fontConfig.join();
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("TarnwickExt"));
    // Before the first dialog; it ends after the last download.
    auto dialogSettings = std::make_unique<DialogSettings>();
    std::unique_ptr<TimerLatencyLog> timerLog;
    if (const QString path = qEnvironmentVariable("TARNWICK_BENCH_TIMER_LOG"); !path.isEmpty()) {
        timerLog = std::make_unique<TimerLatencyLog>(path);
        timerLog->start();
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        printLine(stderr, QStringLiteral("TarnwickExt: no D-Bus session bus: ") + bus.lastError().message());
        return 1;
    }
    auto server = std::make_unique<DownloadServer>(bus);
    auto object = std::make_unique<intDownload>(*server);
    if (!bus.registerObject(busNames::Path, object.get(), QDBusConnection::ExportAdaptors)) {
        printLine(stderr,
                  QStringLiteral("TarnwickExt: cannot register the object: ") + bus.lastError().message());
        return 1;
    }
    if (!bus.registerService(busNames::Service)) {
        printLine(stderr,
                  QStringLiteral("TarnwickExt: %1 is already owned on this session bus; another server runs")
                      .arg(busNames::Service));
        return 1;
    }
    QObject::connect(server.get(), &DownloadServer::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    server->startFirstCallTimer(FirstCallWaitMs);
    const int code = app.exec();
    bus.unregisterService(busNames::Service);
    bus.unregisterObject(busNames::Path);
    // The downloads go first, their writers told to stop; files still being closed or renamed on the writers'
    // threads are finished before the process goes.
    object.reset();
    server.reset();
    // A download closed once it had all its bytes is still being placed: a big copy to another file system
    // and its sync take a while.
    FileWriter::waitForAll(120000);
    dialogSettings.reset();
    return code;
}

} // namespace

int serverMain(int argc, char** argv)
{
    const Mode mode = modeOf(argc, argv);
    if (mode == Mode::Serve)
        return serve(argc, argv);

    QCoreApplication app(argc, argv);
    switch (mode) {
    case Mode::Version:
        printLine(stdout, QStringLiteral("TarnwickExt 1.00\nCompanyName: None\nProductName: TarnwickExt\n"
                                         "InternalName: TarnwickExt\nOriginalFilename: TarnwickExt"));
        return 0;
    case Mode::Register:
    case Mode::Unregister: {
        const registration::Result result =
            mode == Mode::Register ? registration::registerServer(QCoreApplication::applicationFilePath())
                                   : registration::unregisterServer();
        printLine(result.ok ? stdout : stderr, result.message);
        return result.ok ? 0 : 1;
    }
    default:
        printLine(stderr, QStringLiteral("usage: TarnwickExt [/RegServer | /UnregServer | --version]\n"
                                         "Started without a switch it serves %1 on the session bus.")
                              .arg(busNames::Service));
        return 2;
    }
}
