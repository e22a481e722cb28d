#include "displaycheck.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

namespace {

bool isSocket(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Empty when a Wayland compositor can be reached, else what is missing.
QString waylandProblem(const QProcessEnvironment& env)
{
    const QString name = env.value(QStringLiteral("WAYLAND_DISPLAY"));
    if (name.isEmpty())
        return QStringLiteral("WAYLAND_DISPLAY is not set");
    QString socket = name;
    if (!name.startsWith(QLatin1Char('/'))) {
        const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
        if (runtime.isEmpty())
            return QStringLiteral("WAYLAND_DISPLAY=%1 names a socket in XDG_RUNTIME_DIR, which is not set")
                .arg(name);
        socket = runtime + QLatin1Char('/') + name;
    }
    if (!isSocket(socket))
        return QStringLiteral("WAYLAND_DISPLAY=%1: no Wayland socket at %2").arg(name, socket);
    return {};
}

QString x11Problem(const QProcessEnvironment& env)
{
    return env.value(QStringLiteral("DISPLAY")).isEmpty() ? QStringLiteral("DISPLAY is not set") : QString();
}

} // namespace

QString missingDisplay(const QProcessEnvironment& env)
{
    const QString wayland = waylandProblem(env);
    const QString x11 = x11Problem(env);
    const QString platforms = env.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (platforms.isEmpty()) {
        // The toolkit takes whichever of the two is there.
        if (wayland.isEmpty() || x11.isEmpty())
            return {};
        return QStringLiteral("%1, and %2").arg(x11, wayland);
    }
    // A list is tried in its order until one platform starts; one that needs no display (offscreen, vnc) is
    // taken as named.
    QStringList problems;
    for (const QString& platform : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = platform.section(QLatin1Char(':'), 0, 0);
        const QString problem = name.startsWith(QLatin1String("wayland")) ? wayland
                                : name == QLatin1String("xcb")            ? x11
                                                                          : QString();
        if (problem.isEmpty())
            return {};
        problems << problem;
    }
    return QStringLiteral("QT_QPA_PLATFORM=%1, but %2")
        .arg(platforms, problems.join(QLatin1String(", and ")));
}
