#include "dialogsettings.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>

namespace {
const QString DialogFile = QStringLiteral("/QtProject.conf");
const QString DialogGroup = QStringLiteral("FileDialog");
} // namespace

QString DialogSettings::userFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

DialogSettings::DialogSettings() : m_userFolder(userFolder())
{
    // The runtime folder is in memory on every desktop; without one nothing is moved.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty() || m_userFolder.isEmpty())
        return;
    auto folder = std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/TarnwickExt-XXXXXX"));
    if (!folder->isValid())
        return;
    // The dialogs open with what the user's other Qt programs have stored.
    QFile::copy(m_userFolder + DialogFile, folder->path() + DialogFile);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder->path());
    m_folder = std::move(folder);
}

DialogSettings::~DialogSettings()
{
    if (!m_folder)
        return;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_userFolder);
    // Only the dialogs' own group goes back, key by key, as Qt would have written it: what other programs
    // stored meanwhile stays.
    QSettings kept(m_folder->path() + DialogFile, QSettings::NativeFormat);
    kept.beginGroup(DialogGroup);
    const QStringList keys = kept.allKeys();
    if (keys.isEmpty())
        return;
    QSettings user(m_userFolder + DialogFile, QSettings::NativeFormat);
    user.beginGroup(DialogGroup);
    bool changed = false;
    for (const QString& key : keys) {
        const QVariant value = kept.value(key);
        if (user.value(key) != value) {
            user.setValue(key, value);
            changed = true;
        }
    }
    user.endGroup();
    if (changed)
        user.sync();
}
