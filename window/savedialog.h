#pragma once

#include "commondialog.h"

#include <QPointer>
#include <QWidget>

// The window's save dialog on Qt's own file dialog: the Filter's description|pattern pairs become name
// filters, OverwritePrompt asks before replacing a file, PathMustExist refuses a folder that does not
// exist, CancelError turns Cancel into failure 32755.
class SaveDialog final : public CommonDialog
{
public:
    explicit SaveDialog(QWidget* owner) : m_owner(owner) {}

    void setFilter(const QString& filter) override { m_filter = filter; }
    void setCancelError(bool on) override { m_cancelError = on; }
    void setFlags(qint32 flags) override { m_flags = flags; }
    void setFileName(const QByteArray& path) override { m_fileName = path; }
    QByteArray fileName() const override { return m_fileName; }
    void ShowSave() override;
    QString fileTitle() const override { return m_fileTitle; }
    // ShowSave is waiting for the user.
    bool isShowing() const { return m_showing; }

    // Qt's name filters for a "description|pattern|description|pattern" text.
    static QStringList nameFilters(const QString& filter);

private:
    QPointer<QWidget> m_owner;
    QString m_filter;
    bool m_cancelError = false;
    qint32 m_flags = 0;
    QByteArray m_fileName;
    QString m_fileTitle;
    bool m_showing = false;
};
