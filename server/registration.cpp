#include "registration.h"

#include "names.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace registration {

namespace {

// What the build put in the activation file in place of the server's path.
const QByteArray ExecMarker = QByteArrayLiteral("%EXEC%");

QString dataHome()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString serviceFile()
{
    return servicesFolder() + QLatin1Char('/') + busNames::Service + QStringLiteral(".service");
}

QString interfaceFile()
{
    return interfacesFolder() + QLatin1Char('/') + busNames::Interface + QStringLiteral(".xml");
}

// The bus reads Exec= first as a desktop entry string (\\ \n \t \r; any other backslash makes it reject the
// whole file), then splits it into words like a shell, where inside double quotes a backslash escapes " ` $
// and \. A path of plain characters stays as it is. Kept in step with execline.cmake, which writes the
// installed file.
QString execLine(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+,:@%=-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString word = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            word += QLatin1Char('\\');
        word += c;
    }
    word += QLatin1Char('"');
    return word.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        .replace(QLatin1Char('\t'), QStringLiteral("\\t"))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"));
}

bool writeFile(const QString& path, const QByteArray& content, QString& error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("cannot create the folder %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

QString servicesFolder()
{
    return dataHome() + QStringLiteral("/dbus-1/services");
}

QString interfacesFolder()
{
    return dataHome() + QStringLiteral("/dbus-1/interfaces");
}

Result registerServer(const QString& executablePath)
{
    // Both files are carried inside the executable: the activation file as the build made it from its
    // template, with a marker where this executable's path goes.
    QFile service(QStringLiteral(":/tarnwick/TarnwickExt.intDownload.service"));
    QFile xml(QStringLiteral(":/tarnwick/TarnwickExt._intDownload.xml"));
    if (!service.open(QIODevice::ReadOnly) || !xml.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("TarnwickExt: the registration files are missing from the executable")};
    const QByteArray serviceText = service.readAll().replace(ExecMarker, execLine(executablePath).toUtf8());
    QString error;
    if (!writeFile(serviceFile(), serviceText, error) || !writeFile(interfaceFile(), xml.readAll(), error))
        return {false, QStringLiteral("TarnwickExt: registration failed: ") + error};
    return {true, QStringLiteral("TarnwickExt: registered %1 in %2 (Exec=%3) and %4")
                      .arg(busNames::Service, serviceFile(), executablePath, interfaceFile())};
}

Result unregisterServer()
{
    QStringList removed;
    for (const QString& path : {serviceFile(), interfaceFile()}) {
        if (!QFile::exists(path))
            continue;
        if (!QFile::remove(path))
            return {false, QStringLiteral("TarnwickExt: cannot remove %1").arg(path)};
        removed << path;
    }
    if (removed.isEmpty())
        return {true,
                QStringLiteral("TarnwickExt: %1 was not registered; nothing removed").arg(busNames::Service)};
    return {true, QStringLiteral("TarnwickExt: unregistered %1: removed %2")
                      .arg(busNames::Service, removed.join(QStringLiteral(" and ")))};
}

} // namespace registration
