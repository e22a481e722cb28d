#include "downloadform.h"

#include "downloadwindow.h"
#include "failure.h"
#include "filemanager.h"
#include "meter.h"
#include "progressbar.h"
#include "savedialog.h"
#include "sock.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// Counts the handlers of this object on the stack, so that an unloaded window is deleted only once none is.
class downloadForm::HandlerScope
{
public:
    explicit HandlerScope(downloadForm& form) : m_form(form) { ++m_form.m_depth; }
    ~HandlerScope()
    {
        if (--m_form.m_depth == 0)
            m_form.releaseUnloaded();
    }
    Q_DISABLE_COPY_MOVE(HandlerScope)

private:
    downloadForm& m_form;
};

downloadForm::downloadForm(QObject* parent)
    : QObject(parent), m_shellOpen([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
}

downloadForm::~downloadForm()
{
    unload();
    for (const auto& w : std::as_const(m_unloaded))
        delete w.data();
}

void downloadForm::Load()
{
    if (m_win)
        return;
    auto* w = new DownloadWindow;
    m_win = w;
    w->Speedometer->setInterval(m_meterInterval);

    connect(w, &DownloadWindow::closeRequested, this, [this] {
        HandlerScope scope(*this);
        unload();
    });
    connect(w->StopBtn, &QPushButton::clicked, this, &downloadForm::onStopBtnClick);
    connect(w->GotoBtn, &QPushButton::clicked, this, &downloadForm::onGotoBtnClick);
    connect(w->OpenBtn, &QPushButton::clicked, this, &downloadForm::onOpenBtnClick);
    connect(w->Speedometer, &QTimer::timeout, this, &downloadForm::onSpeedometerTimer);
    connect(w->sock, &Sock::Connected, this, [this] {
        HandlerScope scope(*this);
        m_engine.onSockConnect();
    });
    connect(w->sock, &Sock::DataArrival, this, [this] {
        HandlerScope scope(*this);
        m_engine.onDataArrival();
    });
    connect(w->sock, &Sock::Closed, this, &downloadForm::onSockClose);
    connect(w->sock, &Sock::Error, this, &downloadForm::onSockError);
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

void downloadForm::StartConnect()
{
    HandlerScope scope(*this);
    m_engine.StartConnect();
}

// Unload handler: it runs on every closing of the window, before the window goes.
void downloadForm::onFormUnload()
{
    m_engine.closeOutputFile();
    m_engine.releaseHeld();
    if (m_win)
        m_win->sock->Close();
}

void downloadForm::unload()
{
    if (!m_win)
        return;
    HandlerScope scope(*this);
    onFormUnload();
    DownloadWindow* w = m_win;
    m_win = nullptr;
    // From here on nothing of the old window reaches a handler, and no handler reaches the old window.
    w->Speedometer->stop();
    for (QObject* sender :
         std::initializer_list<QObject*>{w, w->StopBtn, w->GotoBtn, w->OpenBtn, w->Speedometer, w->sock})
        QObject::disconnect(sender, nullptr, this, nullptr);
    w->hide();
    m_unloaded.append(w);
    emit unloaded();
}

void downloadForm::releaseUnloaded()
{
    for (const auto& w : std::as_const(m_unloaded))
        if (w)
            w->deleteLater();
    m_unloaded.clear();
}

bool downloadForm::promptOpen() const
{
    return m_prompts > 0 || (m_win && m_win->CmnDlg->isShowing());
}

SocketLayer* downloadForm::sock()
{
    return m_win ? m_win->sock : nullptr;
}

CommonDialog* downloadForm::saveDialog()
{
    return m_win ? m_win->CmnDlg : nullptr;
}

void downloadForm::setCaption(const QString& text)
{
    if (m_win)
        m_win->setWindowTitle(text);
}

void downloadForm::setSizeCaption(const QString& text)
{
    if (m_win)
        DownloadWindow::setAutoSizeText(m_win->SizeLbl, text);
}

void downloadForm::setDownCaption(const QString& text)
{
    if (m_win)
        DownloadWindow::setAutoSizeText(m_win->downLbl, text);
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
    if (on && !m_win->Speedometer->isActive())
        m_win->Speedometer->start();
    else if (!on)
        m_win->Speedometer->stop();
}

bool downloadForm::askYesNo(const QString& text)
{
    if (!m_win)
        return false;
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Yes | QMessageBox::No, m_win);
    ++m_prompts;
    const int answer = box->exec();
    --m_prompts;
    if (box)
        box->deleteLater();
    return answer == QMessageBox::Yes;
}

void downloadForm::showMessage(const QString& text)
{
    if (!m_win)
        return;
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, m_win);
    ++m_prompts;
    box->exec();
    --m_prompts;
    if (box)
        box->deleteLater();
}

void downloadForm::shellOpenUrl(const QByteArray& url)
{
    m_shellOpen(QUrl(QString::fromUtf8(url)));
}

void downloadForm::shellOpenPath(const QByteArray& path)
{
    // A bare name is taken relative to the server's working folder; an empty path opens nothing.
    const QString local = QFile::decodeName(path);
    m_shellOpen(local.isEmpty() ? QUrl() : QUrl::fromLocalFile(QFileInfo(local).absoluteFilePath()));
}

void downloadForm::letEventsRun()
{
    QCoreApplication::processEvents();
}

void downloadForm::onStopBtnClick()
{
    HandlerScope scope(*this);
    failures::skipOnFailure([this] {
        if (m_win)
            m_win->sock->Close();
    });
    failures::skipOnFailure([this] { m_engine.closeOutputFile(); });
    failures::skipOnFailure([this] { unload(); });
}

void downloadForm::onGotoBtnClick()
{
    HandlerScope scope(*this);
    // Only a file that the user chose goes to the desktop, never the name that a caller suggested.
    failures::skipOnFailure([this] {
        if (m_engine.destFileChosen())
            fileManager::showFile(record().destFile, m_shellOpen); // the file selected, else its folder
    });
    failures::skipOnFailure([this] { letEventsRun(); });
    failures::skipOnFailure([this] { unload(); });
}

void downloadForm::onOpenBtnClick()
{
    HandlerScope scope(*this);
    failures::skipOnFailure([this] {
        if (m_engine.destFileChosen())
            shellOpenPath(record().destFile);
    });
    failures::skipOnFailure([this] { letEventsRun(); });
    failures::skipOnFailure([this] { unload(); });
}

// The peer closed the connection: the transfer ends in the window, complete or not.
void downloadForm::onSockClose()
{
    HandlerScope scope(*this);
    failures::skipOnFailure([this] {
        if (m_win)
            m_win->sock->Close();
    });
    failures::skipOnFailure([this] { m_engine.closeOutputFile(); });
    failures::skipOnFailure([this] { setGotoEnabled(true); });
    failures::skipOnFailure([this] { setOpenEnabled(true); });
    failures::skipOnFailure([this] { setMeterEnabled(false); });
}

// The meter keeps ticking after an error, with the count frozen.
void downloadForm::onSockError(qint16 /*number*/, const QString& description)
{
    HandlerScope scope(*this);
    failures::skipOnFailure([&] { setCaption(QStringLiteral("Error ") + description); });
    failures::skipOnFailure([this] {
        if (m_win)
            m_win->sock->Close();
    });
    failures::skipOnFailure([this] { m_engine.closeOutputFile(); });
}

void downloadForm::onSpeedometerTimer()
{
    HandlerScope scope(*this);
    TransferRecord& rec = record();
    const MeterTexts texts = meterTick(rec.meterTicks, rec.fileSize, rec.bytesReceived);
    if (m_win) {
        m_win->SpeedLbl->setText(texts.speed);
        m_win->TimeLeft->setText(texts.timeLeft);
    }
}
