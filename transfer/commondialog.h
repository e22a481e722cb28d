#pragma once

#include <QByteArray>
#include <QString>

// The save dialog as a download sees it. ShowSave opens it, modal to its window only, and returns at once;
// once the user has answered, the window calls the download's saveDialogReturned(), which calls
// finishSave(): with CancelError on, Cancel (or closing the dialog) fails there with failures::Cancelled.
class CommonDialog
{
public:
    virtual ~CommonDialog() = default;

    virtual void setFilter(const QString& filter) = 0;
    virtual void setCancelError(bool on) = 0;
    virtual void setFlags(qint32 flags) = 0;
    virtual void setFileName(const QByteArray& path) = 0;
    virtual QByteArray fileName() const = 0;
    virtual void ShowSave() = 0;
    virtual void finishSave() = 0;
    // The name part of the path chosen in the dialog's last use; empty before its first use.
    virtual QString fileTitle() const = 0;
};

namespace dialogFlags {
inline constexpr qint32 OverwritePrompt = 0x2;
inline constexpr qint32 PathMustExist = 0x800;
inline constexpr qint32 Explorer = 0x80000;
} // namespace dialogFlags

namespace failures {
// Raised by finishSave() after Cancel when CancelError is on.
inline const QString CancelDescription = QStringLiteral("Cancel was selected.");
} // namespace failures
