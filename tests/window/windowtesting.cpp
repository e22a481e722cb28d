/*
 * Drives real download windows from a test: it starts a transfer, finds and answers the dialogs
 * that open on a window, builds the HTTP answers a peer sends and reads back the files. A test
 * usually creates a TiedWindow, passes its controller to startDownload(), then calls saveAs(),
 * which waits for the save dialog and answers it. The waits run the event loop and give up after a
 * time limit. HeldClose stops a writer's thread inside close() through one gate shared by the
 * whole process, so only one may exist at a time.
 */
#include "windowtesting.h"

#include "downloadcontroller.h"
#include "downloadwindow.h"
#include "filewriter.h"
#include "progressbar.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cerrno>
#include <unistd.h>

namespace windowtesting {

namespace {
// What HeldClose shares with the writers' threads.
struct CloseGate
{
    std::mutex mutex;
    // Serves both directions: the writer announces that it is held, and the test announces the
    // release. Hence notify_all() and a predicate on each wait.
    std::condition_variable changed;
    bool held = false;
    // Stays true once set, so later closes pass straight through until another HeldClose resets
    // it.
    bool released = false;
    bool fail = false;
};
CloseGate closeGate;

int heldClose(int fd)
{
    std::unique_lock lock(closeGate.mutex);
    closeGate.held = true;
    closeGate.changed.notify_all();
    closeGate.changed.wait(lock, [] { return closeGate.released; });
    // The descriptor is really closed even when a failure is to be reported, so a simulated error
    // leaks nothing.
    const int result = ::close(fd);
    if (!closeGate.fail)
        return result;
    errno = EIO;
    return -1;
}
} // namespace

HeldClose::HeldClose(bool fail)
{
    {
        // The flags are reset before the function is installed; a stale released would let the
        // first close through.
        const std::lock_guard lock(closeGate.mutex);
        closeGate.held = false;
        closeGate.released = false;
        closeGate.fail = fail;
    }
    FileWriter::setCloseFunction(heldClose);
}

HeldClose::~HeldClose()
{
    // Releasing comes first, or a writer still waiting in heldClose() would never return.
    release();
    FileWriter::setCloseFunction(nullptr);
}

bool HeldClose::waitUntilHeld()
{
    std::unique_lock lock(closeGate.mutex);
    return closeGate.changed.wait_for(lock, std::chrono::seconds(10), [] { return closeGate.held; });
}

void HeldClose::release()
{
    const std::lock_guard lock(closeGate.mutex);
    closeGate.released = true;
    closeGate.changed.notify_all();
}

namespace {
// Takes a null window and searches all descendants. Hidden ones are skipped, because a dismissed
// dialog can exist until it is deleted.
template <typename T> T* visibleChild(const QWidget* window)
{
    if (!window)
        return nullptr;
    const QList<T*> children = window->findChildren<T*>();
    for (T* child : children)
        if (child->isVisible())
            return child;
    return nullptr;
}
} // namespace

QFileDialog* saveDialogOf(const QWidget* window)
{
    return visibleChild<QFileDialog>(window);
}

QMessageBox* messageBoxOf(const QWidget* window)
{
    return visibleChild<QMessageBox>(window);
}

QFileDialog* waitForSaveDialog(const QWidget* window)
{
    QFileDialog* dialog = nullptr;
    return QTest::qWaitFor([&] { return (dialog = saveDialogOf(window)) != nullptr; }, 5000) ? dialog
                                                                                             : nullptr;
}

// An empty path cancels the dialog. True means the answer was given, not that it was accepted: a
// dialog that stays open with a question or refusal also returns true.
bool answerSaveDialog(QWidget* widget, const QString& path)
{
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (!dialog || !dialog->isVisible())
        return false;
    const QPointer<QFileDialog> answered(dialog);
    if (path.isEmpty()) {
        dialog->reject();
    } else {
        auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!nameBox)
            return false;
        nameBox->setText(path);
        const QStringList selected = dialog->selectedFiles();
        if (selected.isEmpty() || QFileInfo(selected.constFirst()) != QFileInfo(path))
            return false;
        // QFileDialog declares accept() protected; calling it through QDialog still reaches the
        // override.
        static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept, with its checks
        if (dialog->isVisible())
            return true; // refused or asking (a box of the dialog's own is open): the dialog stays
    }
    // The answer is acted on once the dialog has gone.
    return QTest::qWaitFor([&] { return answered.isNull(); }, 5000);
}

bool saveAs(const QWidget* window, const QString& path)
{
    return answerSaveDialog(waitForSaveDialog(window), path);
}

TiedWindow::TiedWindow()
{
    download.setView(&controller);
    controller.setDownload(&download);
    download.setRetryDelays({0, 0, 0, 0, 0});
}

// Runs before the members are destroyed, so neither is left pointing at the other.
TiedWindow::~TiedWindow()
{
    download.setView(nullptr);
    controller.setDownload(nullptr);
}

// Needs a controller already tied to a download. The transfer starts last, when the window is
// ready to show it. A failed QVERIFY returns only from here, not from the calling test.
void startDownload(DownloadController& controller, const QByteArray& url, const QByteArray& name)
{
    QVERIFY(controller.download());
    controller.load();
    controller.setAddress(QString::fromUtf8(url));
    controller.resetMeter();
    controller.show();
    controller.download()->start(url, name);
}

QStringList openFilesIn(const QString& folder)
{
    // The folder must exist, as canonicalPath() is empty otherwise. The closing slash keeps /tmp/a
    // from matching /tmp/ab.
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    const QDir fds(QStringLiteral("/proc/self/fd"));
    QStringList open;
    const QStringList entries = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const QString target = QFile::symLinkTarget(fds.filePath(entry));
        if (target.startsWith(prefix))
            open.append(target);
    }
    return open;
}

QString partPath(const QString& path)
{
    return path + QStringLiteral(".part");
}

void verifyInitialControls(DownloadWindow* w, const QString& address)
{
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Downloading..."));
    QCOMPARE(w->gotoButton->isEnabled(), false);
    QCOMPARE(w->openButton->isEnabled(), false);
    QCOMPARE(w->closeButton->isEnabled(), true);
    QCOMPARE(w->addressBox->text(), address);
    QCOMPARE(w->sizeLabel->text(), QString());
    QCOMPARE(w->receivedLabel->text(), QString());
    QCOMPARE(w->speedLabel->text(), QString());
    QCOMPARE(w->timeLeftLabel->text(), QString());
    QCOMPARE(w->progressBar->Value(), 0.0f);
    QCOMPARE(w->progressBar->Max(), 100.0f);
    QCOMPARE(w->progressBar->value(), w->progressBar->minimum());
    QCOMPARE(w->meterTimer->isActive(), false);
    QCOMPARE(w->meterTimer->interval(), 1000);
}

QByteArray mp3Header(qint64 contentLength, const QByteArray& etag)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n" +
           (etag.isEmpty() ? QByteArray() : "ETag: " + etag + "\r\n") +
           "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}

// The last position is inclusive: first 1000000 of total 1000100 gives "1000000-1000099/1000100"
// and a length of 100.
QByteArray mp3RangeHeader(qint64 first, qint64 total, const QByteArray& etag)
{
    return "HTTP/1.0 206 Partial Content\r\nContent-Type: audio/mpeg\r\nETag: " + etag +
           "\r\nContent-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(total - 1) +
           '/' + QByteArray::number(total) + "\r\nContent-Length: " + QByteArray::number(total - first) +
           "\r\n\r\n";
}

// A file that is missing or cannot be opened reads as empty, so compare with QFile::exists() where
// that matters.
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
    // The variable is set before QApplication exists, so settings are looked up in an empty folder
    // that outlives the application object.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    return run(argc, argv);
}
