#include "windowtesting.h"

#include "downloadform.h"
#include "downloadwindow.h"
#include "progressbar.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {
constexpr int PollMs = 5;
constexpr int GiveUpMs = 20000;
} // namespace

ModalWatcher::ModalWatcher(Handler handler, QObject* parent) : QObject(parent), m_handler(std::move(handler))
{
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &ModalWatcher::poll);
    m_poll.start();
}

void ModalWatcher::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == m_doneWith)
        return;
    if (m_inHandler) {
        // A prompt opened by the handler's own answer: no test expects one, so it fails instead of hanging.
        if (modal != m_current)
            giveUp(modal);
        return;
    }
    if (modal != m_current) {
        m_current = modal;
        m_openFor.start();
    }
    // The handler runs from a posted call rather than from the timer: Qt does not fire a timer again while
    // its own handler runs, and this one must keep watching while an answer opens a prompt of its own.
    m_inHandler = true;
    QMetaObject::invokeMethod(
        this, [this, target = QPointer<QWidget>(modal)] { handle(target); }, Qt::QueuedConnection);
}

void ModalWatcher::handle(const QPointer<QWidget>& modal)
{
    if (!modal || QApplication::activeModalWidget() != modal) {
        m_inHandler = false;
        return;
    }
    const bool done = m_handler(modal);
    m_inHandler = false;
    if (done) {
        ++m_answered;
        m_doneWith = modal;
    } else if (m_openFor.elapsed() > GiveUpMs) {
        giveUp(modal);
    }
}

void ModalWatcher::giveUp(QWidget* modal)
{
    m_gaveUp = true;
    m_doneWith = modal;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
    else
        modal->close();
}

namespace windowtesting {

bool answerSaveDialog(QWidget* modal, const QString& path)
{
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog)
        return false;
    if (path.isEmpty()) {
        dialog->reject();
    } else {
        // The folder, then the bare name in the name box: while that box has the focus, selectFile leaves
        // its text alone.
        const QFileInfo chosen(path);
        dialog->setDirectory(chosen.absolutePath());
        dialog->selectFile(chosen.fileName());
        if (auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            nameBox->setText(chosen.fileName());
        const QStringList selected = dialog->selectedFiles();
        if (selected.isEmpty() || QFileInfo(selected.constFirst()) != chosen)
            return false;                        // tried again until the watcher gives up
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides its override
    }
    return true;
}

ModalWatcher::Handler saveAs(const QString& path)
{
    return [path](QWidget* modal) { return answerSaveDialog(modal, path); };
}

void startDownload(downloadForm& form, const QByteArray& url, const QByteArray& name)
{
    form.Load();
    form.record().fileURL = url;
    form.setAddress(QString::fromUtf8(url));
    form.record().destFile = name;
    form.Show();
    form.StartConnect();
}

void verifyInitialControls(DownloadWindow* w, const QString& address)
{
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Downloading..."));
    QCOMPARE(w->GotoBtn->isEnabled(), false);
    QCOMPARE(w->OpenBtn->isEnabled(), false);
    QCOMPARE(w->StopBtn->isEnabled(), true);
    QCOMPARE(w->tDownload->text(), address);
    QCOMPARE(w->SizeLbl->text(), QString());
    QCOMPARE(w->downLbl->text(), QString());
    QCOMPARE(w->SpeedLbl->text(), QString());
    QCOMPARE(w->TimeLeft->text(), QString());
    QCOMPARE(w->pBar->Value(), 0.0f);
    QCOMPARE(w->pBar->Max(), 100.0f);
    QCOMPARE(w->pBar->value(), w->pBar->minimum());
    QCOMPARE(w->Speedometer->isActive(), false);
    QCOMPARE(w->Speedometer->interval(), 1000);
}

QByteArray mp3Header(qint64 contentLength)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
           QByteArray::number(contentLength) + "\r\n\r\n";
}

QByteArray fileContents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace windowtesting

int windowTestMain(int argc, char** argv, const std::function<int(int, char**)>& run)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return run(argc, argv);
}
