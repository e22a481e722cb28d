#pragma once

#include <QByteArray>
#include <QString>

// The save dialog as the transfer engine sees it. ShowSave is modal and runs a nested event loop; with
// CancelError on, Cancel (or closing the dialog) fails with 32755.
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
    // The name part of the path chosen in the dialog's last use; empty before its first use.
    virtual QString fileTitle() const = 0;
};

namespace dialogFlags {
inline constexpr qint32 OverwritePrompt = 0x2;
inline constexpr qint32 PathMustExist = 0x800;
inline constexpr qint32 Explorer = 0x80000;
} // namespace dialogFlags
