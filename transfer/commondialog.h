#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>

// The save dialog as a download sees it. open() opens it, modal to its window only, and returns at once;
// once the user has answered, the window calls the download's saveDialogReturned(), which calls
// finishSave(): with CancelError on, Cancel (or closing the dialog) fails there with failures::Cancelled.
class CommonDialog
{
public:
    // OverwritePrompt asks before an existing file is replaced; PathMustExist refuses a folder that does not
    // exist.
    enum class Option {
        OverwritePrompt = 0x1,
        PathMustExist = 0x2,
    };
    Q_DECLARE_FLAGS(Options, Option)

    virtual ~CommonDialog() = default;

    virtual void setFilter(const QString& filter) = 0;
    virtual void setCancelError(bool on) = 0;
    virtual void setOptions(Options options) = 0;
    virtual void setFileName(const QByteArray& path) = 0;
    virtual QByteArray fileName() const = 0;
    virtual void open() = 0;
    virtual void finishSave() = 0;
    // The name part of the path chosen in the dialog's last use; empty before its first use.
    virtual QString fileTitle() const = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CommonDialog::Options)

namespace failures {
// Raised by finishSave() after Cancel when CancelError is on.
inline const QString CancelDescription = QStringLiteral("Cancel was selected.");
} // namespace failures
