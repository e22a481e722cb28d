#include "savedialog.h"

#include "failure.h"
#include "firstsavefolder.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopedValueRollback>

namespace {

class PathMustExistDialog final : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;
    bool pathMustExist = false;

    void accept() override
    {
        // A key that was already on its way when the dialog was answered still reaches it. Taken as a second
        // answer, it would find the file just opened for writing and ask whether to replace it, with a
        // prompt that nobody expects, while the transfer waits behind it.
        if (!isVisible())
            return;
        const QStringList files = selectedFiles();
        if (pathMustExist && !files.isEmpty()) {
            const QFileInfo chosen(files.constFirst());
            if (!chosen.absoluteDir().exists()) {
                QMessageBox box(QMessageBox::NoIcon, QString(),
                                QStringLiteral("The folder %1 does not exist.").arg(chosen.absolutePath()),
                                QMessageBox::Ok, this);
                box.exec();
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

QStringList SaveDialog::nameFilters(const QString& filter)
{
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        const QString pattern = parts[i + 1];
        const QString tail = QLatin1Char('(') + pattern + QLatin1Char(')');
        result << (description.endsWith(tail) ? description : description + QLatin1Char(' ') + tail);
    }
    return result;
}

void SaveDialog::ShowSave()
{
    QPointer<PathMustExistDialog> dialog = new PathMustExistDialog(m_owner);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowModality(Qt::WindowModal);
    const QStringList filters = nameFilters(m_filter);
    if (!filters.isEmpty())
        dialog->setNameFilters(filters);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !(m_flags & dialogFlags::OverwritePrompt));
    dialog->pathMustExist = (m_flags & dialogFlags::PathMustExist) != 0;
    if (!m_fileName.contains('/'))
        dialog->setDirectory(firstSaveFolder()); // nothing remembered yet
    if (!m_fileName.isEmpty())
        dialog->selectFile(QFile::decodeName(m_fileName));

    const QScopedValueRollback<bool> showing(m_showing, true);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    QString chosen;
    if (dialog) {
        const QStringList files = dialog->selectedFiles();
        if (accepted && !files.isEmpty())
            chosen = files.constFirst();
        // Gone before the answer is acted on: the file dialog saves its own settings as it is destroyed
        // (a locked, synced write), which is then over before the transfer goes on, rather than happening
        // at some later turn of the event loop, in the middle of writing or after the file is complete.
        delete dialog.data();
    }
    if (!accepted) {
        if (m_cancelError)
            throw Failure(failures::Cancelled, QStringLiteral("Cancel was selected."));
        return;
    }
    m_fileName = QFile::encodeName(chosen);
    m_fileTitle = QFileInfo(chosen).fileName();
}
