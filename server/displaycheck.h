#pragma once

#include <QProcessEnvironment>
#include <QString>

// Why no window could be shown with this environment, or an empty text when there is a display to show it
// on: a Wayland compositor's socket (WAYLAND_DISPLAY, absolute or relative to XDG_RUNTIME_DIR) or an X11
// display (DISPLAY), as QT_QPA_PLATFORM allows. Checked before the toolkit starts, which would abort instead.
QString missingDisplay(const QProcessEnvironment& env);
