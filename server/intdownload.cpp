/*
 * Turns a client's getFile call into a download on the server, and a Failure thrown while starting
 * it into a D-Bus error reply.
 */
#include "intdownload.h"

#include "downloadserver.h"
#include "failure.h"
#include "intdownloadadaptor.h"
#include "names.h"

#include <QDBusConnection>
#include <QDBusMessage>

intDownload::intDownload(DownloadServer& server, QObject* parent) : QObject(parent), m_server(server)
{
    // Owned by this object; registering the object exports the interface through it.
    new intDownloadAdaptor(this);
}

void intDownload::getFile(const QString& file, const QString& name)
{
    // Before the start, so that the caller is reported even when startDownload throws; message()
    // is valid only during a bus call.
    if (calledFromDBus())
        m_server.clientCalled(message().service());

    try {
        m_server.startDownload(file, name);
    } catch (const Failure& failure) {
        if (calledFromDBus())
            sendErrorReply(busNames::FailureError,
                           QStringLiteral("%1 %2").arg(failure.number()).arg(failure.description()));
    }
}
