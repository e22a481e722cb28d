#include "savedialog.h"

#include "failure.h"
#include "firstsavefolder.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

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
                auto* box = new QMessageBox(
                    QMessageBox::NoIcon, QString(),
                    QStringLiteral("The folder %1 does not exist.").arg(chosen.absolutePath()),
                    QMessageBox::Ok, this);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

SaveDialog::SaveDialog(QWidget* owner) : m_owner(owner) {}

SaveDialog::~SaveDialog()
{
    abandon();
}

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
    abandon();
    auto* dialog = new PathMustExistDialog(m_owner);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QStringList filters = nameFilters(m_filter);
    if (!filters.isEmpty())
        dialog->setNameFilters(filters);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !(m_flags & dialogFlags::OverwritePrompt));
    dialog->pathMustExist = (m_flags & dialogFlags::PathMustExist) != 0;
    if (!m_fileName.contains('/'))
        dialog->setDirectory(firstSaveFolder()); // nothing remembered yet
    if (!m_fileName.isEmpty())
        dialog->selectFile(QFile::decodeName(m_fileName));
    m_dialog = dialog;
    m_cancelled = false;
    connect(dialog, &QDialog::finished, this, &SaveDialog::onFinished);
    // Modal to its own window: the other downloads' windows and prompts go on.
    dialog->open();
}

void SaveDialog::onFinished(int result)
{
    QFileDialog* dialog = m_dialog;
    if (!dialog)
        return;
    m_dialog = nullptr;
    disconnect(dialog, nullptr, this, nullptr);
    const QStringList files = dialog->selectedFiles();
    const bool accepted = result == QDialog::Accepted;
    m_cancelled = !accepted;
    if (accepted) {
        const QString chosen = files.isEmpty() ? QString() : files.constFirst();
        m_fileName = QFile::encodeName(chosen);
        m_fileTitle = QFileInfo(chosen).fileName();
    }
    // The dialog is still inside its own finish here. It goes before the answer is acted on: Qt's file dialog
    // saves its own settings as it is destroyed (a locked, synced write), which is then over before the
    // output file is opened, rather than happening in the middle of the transfer.
    QMetaObject::invokeMethod(
        this,
        [this, dialog = QPointer<QFileDialog>(dialog)] {
            delete dialog.data();
            emit answered();
        },
        Qt::QueuedConnection);
}

void SaveDialog::finishSave()
{
    if (m_cancelled && m_cancelError)
        throw Failure(failures::Cancelled, failures::CancelDescription);
}

void SaveDialog::abandon()
{
    if (QFileDialog* dialog = m_dialog) {
        m_dialog = nullptr;
        disconnect(dialog, nullptr, this, nullptr);
        dialog->hide();
        dialog->deleteLater();
    }
}
