/*
 * Ties a download to the window that shows it, in both directions: setters write into the window's
 * controls, while signals of the buttons, timer, save dialog and message boxes become calls on the
 * download. Load must come before the setters, which otherwise do nothing, and unload cuts the
 * connections before the window is deleted. Message boxes do not block, so a question's answer
 * arrives in a later call.
 */
#include "downloadform.h"

#include "downloadwindow.h"
#include "failure.h"
#include "filemanager.h"
#include "meter.h"
#include "progressbar.h"
#include "savedialog.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

downloadForm::downloadForm(QObject* parent)
    : QObject(parent), m_shellOpen([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
}

downloadForm::~downloadForm()
{
    // Runs while the members are still intact, as unload uses them and emits unloaded() when a
    // window was there.
    unload();
}

void downloadForm::setDownload(Download* download)
{
    m_download = download;
}

void downloadForm::Load()
{
    // A second window would leave the first without an owner, and its signals would still arrive
    // here.
    if (m_win)
        return;
    auto* w = new DownloadWindow;
    m_win = w;
    // Read once per Load: a later change of the interval does not reach a window that is already
    // loaded.
    w->Speedometer->setInterval(m_meterInterval);

    connect(w, &DownloadWindow::closeRequested, this, &downloadForm::onCloseRequested);
    connect(w->StopBtn, &QPushButton::clicked, this, &downloadForm::onStopBtnClick);
    connect(w->GotoBtn, &QPushButton::clicked, this, &downloadForm::onGotoBtnClick);
    connect(w->OpenBtn, &QPushButton::clicked, this, &downloadForm::onOpenBtnClick);
    connect(w->Speedometer, &QTimer::timeout, this, &downloadForm::onSpeedometerTimer);
    connect(w->CmnDlg, &SaveDialog::answered, this, &downloadForm::onSaveDialogAnswered);
}

void downloadForm::setAddress(const QString& url)
{
    if (m_win)
        m_win->tDownload->setText(url);
}

void downloadForm::Show()
{
    if (!m_win)
        return;
    m_win->show();
    m_win->raise();
    m_win->activateWindow();
}

void downloadForm::onSaveDialogAnswered()
{
    // The answer arrives by signal after the dialog was opened, so the download may be gone by
    // then.
    if (m_download)
        m_download->saveDialogReturned();
}

// The window's close is the download's Stop: the download ends what it does and then closes the window.
void downloadForm::onCloseRequested()
{
    if (m_download)
        m_download->stop();
    else
        unload();
}

void downloadForm::unload()
{
    if (!m_win)
        return;
    DownloadWindow* w = m_win;
    // From this line on the form counts as unloaded, and the rest works on the local pointer
    // alone. A call back into unload from one of the steps below ends at its first test.
    m_win = nullptr;
    // From here on nothing of the old window reaches the download, and the download reaches no control of
    // it: a prompt still open goes with it unanswered.
    w->Speedometer->stop();
    w->CmnDlg->abandon();
    if (QMessageBox* box = m_box) {
        m_box = nullptr;
        disconnect(box, nullptr, this, nullptr);
    }
    // The window lives on until the event loop deletes it and could still emit in between; only
    // the connections to this form are cut, not the window's own.
    for (QObject* sender :
         std::initializer_list<QObject*>{w, w->StopBtn, w->GotoBtn, w->OpenBtn, w->Speedometer})
        QObject::disconnect(sender, nullptr, this, nullptr);
    QObject::disconnect(w->CmnDlg, nullptr, this, nullptr);
    w->hide();
    // Deleting at once would destroy the sender of a signal that may still be on the stack, as
    // when a close without a download leads here.
    w->deleteLater();
    emit unloaded();
}

CommonDialog* downloadForm::saveDialog()
{
    // Null while no window is loaded, so callers have to test the result.
    return m_win ? m_win->CmnDlg : nullptr;
}

void downloadForm::setCaption(const QString& text)
{
    if (m_win)
        m_win->setWindowTitle(text);
}

void downloadForm::setSizeCaption(const QString& text)
{
    // The label is resized to its text, with a width of at least 3 pixels, so a longer size is not
    // cut off.
    if (m_win)
        DownloadWindow::setAutoSizeText(m_win->SizeLbl, text);
}

void downloadForm::setDownCaption(const QString& text)
{
    // The window limits how often this text is drawn: one that comes 5 ms after the last drawing
    // waits 11 ms, to fill a 16 ms frame, and only the newest waiting text is shown.
    if (m_win)
        m_win->setReceivedText(text);
}

void downloadForm::setBarValue(float value)
{
    if (m_win)
        m_win->pBar->setValue(value);
}

void downloadForm::setBarMax(float max)
{
    if (m_win)
        m_win->pBar->setMax(max);
}

void downloadForm::setGotoEnabled(bool on)
{
    if (m_win)
        m_win->GotoBtn->setEnabled(on);
}

void downloadForm::setOpenEnabled(bool on)
{
    if (m_win)
        m_win->OpenBtn->setEnabled(on);
}

void downloadForm::setMeterEnabled(bool on)
{
    if (!m_win)
        return;
    // An active timer is left alone, because start() would begin the running interval anew and
    // delay the next tick.
    if (on && !m_win->Speedometer->isActive())
        m_win->Speedometer->start();
    else if (!on)
        m_win->Speedometer->stop();
}

// A message box modal to this window only: other windows and their prompts go on meanwhile.
QMessageBox* downloadForm::openBox(const QString& text, int buttons)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text,
                                static_cast<QMessageBox::StandardButtons>(buttons), m_win);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_box = box;
    // Returns at once, before the user can answer, so the callers still have time to connect to
    // finished afterwards.
    box->open();
    return box;
}

void downloadForm::openQuestion(const QString& text)
{
    if (!m_win)
        return;
    QMessageBox* box = openBox(text, QMessageBox::Yes | QMessageBox::No);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        m_box = nullptr;
        if (m_download)
            m_download->questionAnswered(box->clickedButton() == box->button(QMessageBox::Yes));
    });
}

void downloadForm::openMessage(const QString& text)
{
    if (!m_win)
        return;
    QMessageBox* box = openBox(text, QMessageBox::Ok);
    connect(box, &QMessageBox::finished, this, [this](int) {
        // Forgotten before the call below, which may unload the window or open another box.
        m_box = nullptr;
        if (m_download)
            m_download->messageClosed();
    });
}

void downloadForm::shellOpenUrl(const QByteArray& url)
{
    m_shellOpen(QUrl(QString::fromUtf8(url)));
}

void downloadForm::openLocalFile(const QByteArray& path)
{
    // A bare name is taken relative to the server's working folder; an empty path opens nothing.
    const QString local = QFile::decodeName(path);
    m_shellOpen(local.isEmpty() ? QUrl() : QUrl::fromLocalFile(QFileInfo(local).absoluteFilePath()));
}

void downloadForm::showInFileManager(const QByteArray& path)
{
    fileManager::showFile(path, m_shellOpen); // the file selected, else its folder
}

void downloadForm::onStopBtnClick()
{
    // The button and the window's own close share one path, so both stop the download in the same
    // way.
    onCloseRequested();
}

void downloadForm::onGotoBtnClick()
{
    if (m_download)
        m_download->showInFolder();
    else
        unload();
}

void downloadForm::onOpenBtnClick()
{
    if (m_download)
        m_download->openFile();
    else
        unload();
}

void downloadForm::onSpeedometerTimer()
{
    // With no download there is nothing to measure, and the labels keep their last texts.
    if (!m_download)
        return;
    const MeterTexts texts = meterTick(m_meterTicks, m_download->fileSize(), m_download->bytesReceived());
    if (m_win) {
        m_win->SpeedLbl->setText(texts.speed);
        m_win->TimeLeft->setText(texts.timeLeft);
    }
}
