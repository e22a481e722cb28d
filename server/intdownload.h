#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>

class DownloadServer;

// The class that clients call on the session bus, through the adaptor generated from the interface
// description. It holds no state of its own: every call gets a download window object from the server.
class intDownload final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(intDownload)

public:
    explicit intDownload(DownloadServer& server, QObject* parent = nullptr);

public slots:
    void getFile(const QString& file, const QString& name);

private:
    DownloadServer& m_server;
};
