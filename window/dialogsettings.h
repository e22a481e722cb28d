#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// Qt's own file dialog stores its history, sidebar and view in the user's QtProject.conf each time one
// closes, taking a lock file that it syncs to the disk: while big files are being written there, that sync
// waits behind their write-back, for half a second and more, and every window waits with it. While this
// lives, Qt's settings of the user scope are kept in a private folder in memory, seeded from the user's; at
// its end what the dialogs stored there goes back into the user's file, once the downloads are over. The
// program's own settings name their file and are not moved.
class DialogSettings final
{
    Q_DISABLE_COPY_MOVE(DialogSettings)

public:
    DialogSettings();
    ~DialogSettings();

    // Whether the settings are kept apart (a folder in memory could be made).
    bool isDiverted() const { return m_folder != nullptr; }
    // The folder of the user's own settings files ($XDG_CONFIG_HOME or ~/.config).
    static QString userFolder();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_userFolder;
};
