// tarnwick-get URL NAME: asks the download server to fetch URL, offering NAME in the save prompt. The bus
// starts the server when it is not running; the call returns as soon as the download has been started.
#include "names.h"
#include "tarnwick_interface.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingReply>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnwick-get URL NAME\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "tarnwick-get: %s\n", bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    TarnwickInterface server(busNames::Service, busNames::Path, bus);
    QDBusPendingReply<> reply =
        server.getFile(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    reply.waitForFinished();
    if (reply.isError()) {
        std::fprintf(stderr, "tarnwick-get: %s\n", reply.error().message().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
