/*
 * Builds the download window on load, passes the download's view calls to its controls and sends
 * its clicks, close requests, dialog answers and meter ticks back to the download. The controller
 * outlives the window, so load and unload can alternate, and view calls that touch a control do
 * nothing while no window is loaded. Both the window and the download are held by pointers that
 * turn null when their object dies, which is why the handlers test them first. Prompts do not
 * block: their result comes back later through a signal.
 */
#include "downloadcontroller.h"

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

DownloadController::DownloadController(QObject* parent)
    : QObject(parent), m_shellOpen([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
}

DownloadController::~DownloadController()
{
    // The window has no parent, so destroying the controller would not take it along; unloading
    // here also emits unloaded() one last time.
    unload();
}

void DownloadController::setDownload(Download* download)
{
    m_download = download;
}

void DownloadController::load()
{
    if (m_win)
        return;
    auto* w = new DownloadWindow;
    m_win = w;
    // The interval is read only here, so a later setMeterInterval() leaves a window that is
    // already open unchanged.
    w->meterTimer->setInterval(m_meterInterval);

    connect(w, &DownloadWindow::closeRequested, this, &DownloadController::onCloseRequested);
    connect(w->closeButton, &QPushButton::clicked, this, &DownloadController::onCloseClicked);
    connect(w->gotoButton, &QPushButton::clicked, this, &DownloadController::onGotoClicked);
    connect(w->openButton, &QPushButton::clicked, this, &DownloadController::onOpenClicked);
    connect(w->meterTimer, &QTimer::timeout, this, &DownloadController::onMeterTick);
    connect(w->saveDialog, &SaveDialog::answered, this, &DownloadController::onSaveDialogAnswered);
}

void DownloadController::setAddress(const QString& url)
{
    if (m_win)
        m_win->addressBox->setText(url);
}

void DownloadController::show()
{
    if (!m_win)
        return;
    m_win->show();
    m_win->raise();
    m_win->activateWindow();
}

void DownloadController::onSaveDialogAnswered()
{
    if (m_download)
        m_download->saveDialogReturned();
}

// The window's close is the download's Stop: the download ends what it does and then closes the window.
void DownloadController::onCloseRequested()
{
    if (m_download)
        m_download->stop();
    else
        unload();
}

void DownloadController::unload()
{
    if (!m_win)
        return;
    // Clearing m_win before anything else makes isLoaded() false and turns a nested unload() or a
    // late view call into a no-op while the steps below run.
    DownloadWindow* w = m_win;
    m_win = nullptr;
    // From here on nothing of the old window reaches the download, and the download reaches no control of
    // it: a prompt still open goes with it unanswered.
    w->meterTimer->stop();
    w->saveDialog->abandon();
    if (QMessageBox* box = m_box) {
        m_box = nullptr;
        // The box is a child of the window and dies with it; cut off here, its finished signal can
        // no longer report an answer to the download.
        disconnect(box, nullptr, this, nullptr);
    }
    for (QObject* sender :
         std::initializer_list<QObject*>{w, w->closeButton, w->gotoButton, w->openButton, w->meterTimer})
        QObject::disconnect(sender, nullptr, this, nullptr);
    QObject::disconnect(w->saveDialog, nullptr, this, nullptr);
    w->hide();
    // Unloading can be started by a click on one of this window's own buttons, so the window must
    // survive until that signal has returned to the event loop.
    w->deleteLater();
    emit unloaded();
}

AbstractSaveDialog* DownloadController::saveDialog()
{
    // The dialog is deleted with the window, so the pointer must not be kept across an unload.
    return m_win ? m_win->saveDialog : nullptr;
}

void DownloadController::setTitle(const QString& text)
{
    if (m_win)
        m_win->setWindowTitle(text);
}

void DownloadController::setSizeText(const QString& text)
{
    if (m_win)
        DownloadWindow::setAutoSizeText(m_win->sizeLabel, text);
}

void DownloadController::setReceivedText(const QString& text)
{
    if (m_win)
        m_win->setReceivedText(text);
}

void DownloadController::setBarValue(float value)
{
    if (m_win)
        m_win->progressBar->setValue(value);
}

void DownloadController::setBarMax(float max)
{
    if (m_win)
        m_win->progressBar->setMax(max);
}

void DownloadController::setGotoEnabled(bool on)
{
    if (m_win)
        m_win->gotoButton->setEnabled(on);
}

void DownloadController::setOpenEnabled(bool on)
{
    if (m_win)
        m_win->openButton->setEnabled(on);
}

// The button's own text serves as the state. Going from "Retry" to "Open" resets the meter, while
// a second call with false finds "Open" already there and leaves the ticks alone. Withdrawing the
// retry also disables the button until setOpenEnabled(true).
void DownloadController::setRetryOffered(bool on)
{
    if (!m_win)
        return;
    QPushButton* open = m_win->openButton;
    const QString text = on ? QStringLiteral("Retry") : QStringLiteral("Open");
    // The run the retry starts is measured from its own start.
    if (!on && open->text() != text)
        resetMeter();
    open->setText(text);
    open->setAccessibleName(text);
    open->setEnabled(on);
}

void DownloadController::setVerifiedText(const QString& text)
{
    if (!m_win)
        return;
    m_win->setAccessibleDescription(text);
    m_win->progressBar->setToolTip(text);
}

void DownloadController::setMeterEnabled(bool on)
{
    if (!m_win)
        return;
    // Starting a running timer would restart its interval and put off the next tick, so repeated
    // enabling is ignored.
    if (on && !m_win->meterTimer->isActive())
        m_win->meterTimer->start();
    else if (!on)
        m_win->meterTimer->stop();
}

// A message box modal to this window only: other windows and their prompts go on meanwhile.
QMessageBox* DownloadController::openBox(const QString& text, int buttons)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text,
                                static_cast<QMessageBox::StandardButtons>(buttons), m_win);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_box = box;
    // open() returns at once; callers connect to finished afterwards and miss nothing, since the
    // user can answer only once the event loop runs.
    box->open();
    return box;
}

void DownloadController::openQuestion(const QString& text)
{
    if (!m_win)
        return;
    QMessageBox* box = openBox(text, QMessageBox::Yes | QMessageBox::No);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        // Cleared before the download hears the answer: if it opens another box in response,
        // clearing afterwards would wipe the new pointer.
        m_box = nullptr;
        if (m_download)
            m_download->questionAnswered(box->clickedButton() == box->button(QMessageBox::Yes));
    });
}

void DownloadController::openMessage(const QString& text)
{
    if (!m_win)
        return;
    QMessageBox* box = openBox(text, QMessageBox::Ok);
    connect(box, &QMessageBox::finished, this, [this](int) {
        m_box = nullptr;
        if (m_download)
            m_download->messageClosed();
    });
}

void DownloadController::shellOpenUrl(const QByteArray& url)
{
    m_shellOpen(QUrl(QString::fromUtf8(url)));
}

void DownloadController::openLocalFile(const QByteArray& path)
{
    // A bare name is taken relative to the server's working folder; an empty path opens nothing.
    const QString local = QFile::decodeName(path);
    m_shellOpen(local.isEmpty() ? QUrl() : QUrl::fromLocalFile(QFileInfo(local).absoluteFilePath()));
}

void DownloadController::showInFileManager(const QByteArray& path)
{
    // The opener is copied into the pending request, so a fallback that comes only after the file
    // manager's time limit still uses the one set at this call.
    fileManager::showFile(path, m_shellOpen); // the file selected, else its folder
}

void DownloadController::onCloseClicked()
{
    onCloseRequested();
}

void DownloadController::onGotoClicked()
{
    if (m_download)
        m_download->showInFolder();
    else
        unload();
}

void DownloadController::onOpenClicked()
{
    if (m_download)
        m_download->openFile();
    else
        unload();
}

void DownloadController::onMeterTick()
{
    // Without a download there is nothing to measure, and the labels keep their last texts.
    if (!m_download)
        return;
    const MeterTexts texts = meterTick(m_meterTicks, m_download->fileSize(), m_download->bytesReceived(),
                                       m_download->sessionStart());
    if (m_win) {
        m_win->speedLabel->setText(texts.speed);
        m_win->timeLeftLabel->setText(texts.timeLeft);
    }
}
