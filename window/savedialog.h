#pragma once

#include "abstractsavedialog.h"

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// The window's save dialog on Qt's own file dialog, modal to its window only: the Filter's
// description|pattern pairs become name filters, OverwritePrompt asks before replacing a file,
// PathMustExist refuses a folder that does not exist; Cancel is failures::Cancelled when the answer is taken.
// Its questions are message boxes modal to the dialog that return at once, as the dialog does.
class SaveDialog final : public QObject, public AbstractSaveDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SaveDialog)

public:
    explicit SaveDialog(QWidget* owner);
    ~SaveDialog() override;

    void setFilter(const QString& filter) override { m_filter = filter; }
    void setOptions(Options options) override { m_options = options; }
    void selectFile(const QByteArray& path) override { m_path = path; }
    QByteArray selectedFile() const override { return m_path; }
    QByteArray firstFolder() const override;
    // Opens the dialog and returns at once; answered() follows the user's answer.
    void open() override;
    void takeAnswer() override;
    QString chosenFileName() const override { return m_chosenFileName; }
    // Asked about the chosen path after the folder check and before the replace question: a non-empty
    // text refuses the path, shown to the user while the dialog stays open. An empty function checks nothing.
    void setPathCheck(std::function<QString(const QString& path)> check);
    // The dialog is open, waiting for the user.
    bool isShowing() const { return m_dialog != nullptr; }
    // Closes an open dialog without an answer: its window is going.
    void abandon();

    // Qt's name filters for a "description|pattern|description|pattern" text.
    static QStringList nameFilters(const QString& filter);

signals:
    void answered();

private:
    void onFinished(int result);

    QPointer<QWidget> m_owner;
    QPointer<QFileDialog> m_dialog;
    QString m_filter;
    bool m_cancelled = false;
    Options m_options;
    QByteArray m_path;
    QString m_chosenFileName;
    std::function<QString(const QString& path)> m_pathCheck;
};
