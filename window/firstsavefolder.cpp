#include "firstsavefolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString firstSaveFolder()
{
    // Without user-dirs.dirs the toolkit still names ~/Downloads, whether or not it exists.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}
