#pragma once

#include <QString>

// Registration with the user's session bus: an activation file that starts this executable, and the
// interface description beside it.
namespace registration {

struct Result
{
    bool ok = false;
    QString message; // one line: what was written or removed, or why not
};

QString servicesFolder();
QString interfacesFolder();
Result registerServer(const QString& executablePath);
Result unregisterServer();

} // namespace registration
