#pragma once

#include <QString>

// Where the save prompt starts while no folder is remembered: the user's download folder (XDG_DOWNLOAD_DIR in
// user-dirs.dirs), or the home folder when there is none.
QString firstSaveFolder();
