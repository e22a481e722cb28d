#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>

// The save dialog as a download sees it. open() opens it, modal to its window only, and returns at once;
// once the user has answered, the window calls the download's saveDialogReturned(), which takes the answer
// with takeAnswer(): Cancel (or closing the dialog) fails there with failures::Cancelled.
class AbstractSaveDialog
{
public:
    // OverwritePrompt asks before an existing file is replaced; PathMustExist refuses a folder that does not
    // exist.
    enum class Option {
        OverwritePrompt = 0x1,
        PathMustExist = 0x2,
    };
    Q_DECLARE_FLAGS(Options, Option)

    virtual ~AbstractSaveDialog() = default;

    // "description|pattern|description|pattern".
    virtual void setFilter(const QString& filter) = 0;
    virtual void setOptions(Options options) = 0;
    // The path offered when the dialog opens; after an answer, the path chosen.
    virtual void selectFile(const QByteArray& path) = 0;
    virtual QByteArray selectedFile() const = 0;
    // The folder the dialog opens in when it offers a bare name (no folder remembered yet); empty when it
    // cannot tell.
    virtual QByteArray firstFolder() const = 0;
    virtual void open() = 0;
    // Takes the user's answer: throws the Cancelled failure when the dialog was cancelled.
    virtual void takeAnswer() = 0;
    // The name part of the path chosen in the dialog's last use; empty before its first use.
    virtual QString chosenFileName() const = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(AbstractSaveDialog::Options)

namespace failures {
// Thrown by takeAnswer() after Cancel.
inline const QString CancelDescription = QStringLiteral("Cancel was selected.");
} // namespace failures
