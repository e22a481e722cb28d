// Qt's file dialog keeps its settings in a folder in memory while the downloads run: the user's file is read
// at the start and written only at the end, with the dialog's group alone, what another program stored
// meanwhile kept.

#include "dialogsettings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class tst_DialogSettings final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void dialogsWriteTheUserFileOnlyAtTheEnd();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<QTemporaryDir> m_runtime;
    // A folder of the user's sidebar (the dialog keeps only those that exist).
    QString shortcut() const { return QUrl::fromLocalFile(m_config->path()).toString(); }
    QString userFile() const { return m_config->path() + QStringLiteral("/QtProject.conf"); }
};

void tst_DialogSettings::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config->path());
    QSettings user(userFile(), QSettings::NativeFormat);
    user.setValue(QStringLiteral("FileDialog/shortcuts"), QStringList{shortcut()});
    user.setValue(QStringLiteral("Other/key"), QStringLiteral("kept"));
}

void tst_DialogSettings::dialogsWriteTheUserFileOnlyAtTheEnd()
{
    const QByteArray before = contents(userFile());
    {
        DialogSettings settings;
        QVERIFY(settings.isDiverted());
        // The dialogs see what the user's other programs stored.
        QCOMPARE(QSettings(QSettings::UserScope, QStringLiteral("QtProject"))
                     .value(QStringLiteral("FileDialog/shortcuts"))
                     .toStringList(),
                 QStringList{shortcut()});
        for (int i = 0; i < 2; ++i) {
            auto dialog = std::make_unique<QFileDialog>();
            dialog->setOption(QFileDialog::DontUseNativeDialog);
            dialog->setDirectory(m_runtime->path());
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        }
        QCOMPARE(contents(userFile()), before);
        // Another program stores something meanwhile.
        QSettings other(userFile(), QSettings::NativeFormat);
        other.setValue(QStringLiteral("Other/later"), 7);
    }
    QSettings user(userFile(), QSettings::NativeFormat);
    QCOMPARE(user.value(QStringLiteral("FileDialog/lastVisited")).toUrl(),
             QUrl::fromLocalFile(m_runtime->path()));
    QCOMPARE(user.value(QStringLiteral("Other/key")).toString(), QStringLiteral("kept"));
    QCOMPARE(user.value(QStringLiteral("Other/later")).toInt(), 7);
    // Qt's user scope is the user's folder again, and the folder in memory is gone.
    QCOMPARE(QDir(m_runtime->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName(), userFile());
}

QTEST_MAIN(tst_DialogSettings)
#include "tst_dialogsettings.moc"
