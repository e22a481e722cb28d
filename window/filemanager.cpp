#include "filemanager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace fileManager {

namespace {

const QString Service = QStringLiteral("org.freedesktop.FileManager1");
const QString Path = QStringLiteral("/org/freedesktop/FileManager1");
// Long enough for the bus to start a file manager that is not running yet; past it the folder opens.
constexpr int AnswerTimeoutMs = 10000;

} // namespace

Requests& Requests::instance()
{
    // Goes with the application, before the bus connections do.
    static QPointer<Requests> requests;
    if (!requests)
        requests = new Requests(QCoreApplication::instance());
    return *requests;
}

void showFile(const QByteArray& path, const std::function<void(const QUrl&)>& openFolder)
{
    const QFileInfo file(QFile::decodeName(path));
    QString folderPath = file.absolutePath();
    if (!folderPath.endsWith(QLatin1Char('/')))
        folderPath += QLatin1Char('/');
    const QUrl folder = QUrl::fromLocalFile(folderPath);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    // Calling the name starts it when the bus knows how, and fails at once when nobody owns it and the bus
    // cannot start it: one round trip answers whether there is a file manager at all. This program is never
    // handed a startup notification id of its own to pass on.
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    Requests& requests = Requests::instance();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, AnswerTimeoutMs), &requests);
    ++requests.m_pending;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &requests,
                     [&requests, openFolder, folder](QDBusPendingCallWatcher* answer) {
                         answer->deleteLater();
                         if (answer->isError())
                             openFolder(folder);
                         if (--requests.m_pending == 0)
                             emit requests.allAnswered();
                     });
}

} // namespace fileManager
