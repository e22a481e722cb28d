#include "savedialog.h"

#include "failure.h"
#include "firstsavefolder.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

namespace {

// Checks the chosen path before Qt's accept takes it: the folder, the caller's check, then whether to replace
// a file. Qt would ask the last with a blocking message box inside accept(); it is always told not to, and
// every question here is a box that returns at once.
class PromptingFileDialog final : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;
    bool pathMustExist = false;
    bool overwritePrompt = false;
    std::function<QString(const QString& path)> pathCheck;

    void accept() override
    {
        // A key that was already on its way when the dialog was answered still reaches it. Taken as a second
        // answer, it would find the file just opened for writing and ask whether to replace it, with a
        // prompt that nobody expects, while the transfer waits behind it. Nor does a Save pressed while a
        // box of ours is open ask a second time.
        if (!isVisible() || (m_box && m_box->isVisible()))
            return;
        const QStringList files = selectedFiles();
        if (files.isEmpty())
            return;
        const QString path = files.constFirst();
        const QFileInfo chosen(path);
        if (pathMustExist && !chosen.absoluteDir().exists()) {
            refuse(QStringLiteral("The folder %1 does not exist.").arg(chosen.absolutePath()));
            return;
        }
        if (chosen.isDir()) {
            QFileDialog::accept(); // goes into the folder
            return;
        }
        if (pathCheck) {
            const QString refusal = pathCheck(path);
            if (!refusal.isEmpty()) {
                refuse(refusal);
                return;
            }
        }
        if (overwritePrompt && chosen.exists()) {
            askToReplace(path);
            return;
        }
        QFileDialog::accept();
    }

private:
    void refuse(const QString& text)
    {
        openBox(new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this));
    }

    // The question, its buttons and title as Qt's own dialog asks it, in Qt's translation.
    void askToReplace(const QString& path)
    {
        auto* box = new QMessageBox(
            QMessageBox::Warning, windowTitle(),
            QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
            QMessageBox::Yes | QMessageBox::No, this);
        box->setDefaultButton(QMessageBox::No);
        connect(box, &QDialog::finished, this, [this, path](int result) {
            // The question was about this path: a dialog answered or changed some other way meanwhile is
            // not accepted by it.
            if (result == QMessageBox::Yes && isVisible() && selectedFiles() == QStringList{path})
                QFileDialog::accept();
        });
        openBox(box);
    }

    // Window-modal to this dialog and gone once answered; Save is taken again only then.
    void openBox(QMessageBox* box)
    {
        box->setAttribute(Qt::WA_DeleteOnClose);
        m_box = box;
        box->open();
    }

    QPointer<QMessageBox> m_box;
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

void SaveDialog::setPathCheck(std::function<QString(const QString& path)> check)
{
    m_pathCheck = std::move(check);
    if (auto* dialog = static_cast<PromptingFileDialog*>(m_dialog.data()))
        dialog->pathCheck = m_pathCheck;
}

QByteArray SaveDialog::firstFolder() const
{
    return QFile::encodeName(firstSaveFolder());
}

void SaveDialog::open()
{
    abandon();
    auto* dialog = new PromptingFileDialog(m_owner);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QStringList filters = nameFilters(m_filter);
    if (!filters.isEmpty())
        dialog->setNameFilters(filters);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->overwritePrompt = m_options.testFlag(Option::OverwritePrompt);
    dialog->pathMustExist = m_options.testFlag(Option::PathMustExist);
    dialog->pathCheck = m_pathCheck;
    if (!m_path.contains('/'))
        dialog->setDirectory(firstSaveFolder()); // nothing remembered yet
    if (!m_path.isEmpty())
        dialog->selectFile(QFile::decodeName(m_path));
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
        m_path = QFile::encodeName(chosen);
        m_chosenFileName = QFileInfo(chosen).fileName();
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

void SaveDialog::takeAnswer()
{
    if (m_cancelled)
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
