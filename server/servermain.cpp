#include "servermain.h"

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
#include <QProcessEnvironment>

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <thread>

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
    // The sockets' buffers (a megabyte each, a new one for every read) are given back to the allocator as
    // soon as a chunk is written. Handed back to the system, as the allocator does once its heap's free top
    // passes a few megabytes (soon, with several downloads interleaving), each next buffer costs a page fault
    // per 4 KiB, which cost several times the copying itself. Kept, they are used again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::thread fontConfig([] { FcInit(); });
    // The app id that the compositor gets names the installed desktop entry, and so the icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(TARNWICK_APP_ID));
    QApplication app(argc, argv);
    fontConfig.join();
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("TarnwickExt"));

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        printLine(stderr, QStringLiteral("TarnwickExt: no D-Bus session bus: ") + bus.lastError().message());
        return 1;
    }
    DownloadServer server(bus);
    intDownload object(server);
    if (!bus.registerObject(busNames::Path, &object, QDBusConnection::ExportAdaptors)) {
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
    QObject::connect(&server, &DownloadServer::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    server.startFirstCallTimer(FirstCallWaitMs);
    const int code = app.exec();
    bus.unregisterService(busNames::Service);
    // Files still being closed or renamed on their writers' threads are finished before the process goes.
    FileWriter::waitForAll(5000);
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
