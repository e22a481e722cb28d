#pragma once

#include "download.h"
#include "downloadcontroller.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QFileDialog;
class QMessageBox;
class QWidget;
class DownloadWindow;

// The prompts of a window are modal to that window only and return at once: a test finds the one a window
// has open among the window's children and answers it, as a user would, whenever it likes.
namespace windowtesting {

// The save dialog or the message box that a window has open (a visible child of it), or null.
QFileDialog* saveDialogOf(const QWidget* window);
QMessageBox* messageBoxOf(const QWidget* window);
// Waits up to 5 s for the window to open its save dialog; null when it does not.
QFileDialog* waitForSaveDialog(const QWidget* window);

// Answers the save dialog as a user would: the path typed into the name box, then Save, with the dialog's
// own checks; an empty path cancels. True also when the dialog stays with a box of its own open (a refused
// path, the replace question). False when the widget is not a save dialog or the dialog does not take the
// path as typed.
bool answerSaveDialog(QWidget* dialog, const QString& path);
// Waits for the window's save dialog and answers it with this path.
bool saveAs(const QWidget* window, const QString& path);

// A download and the controller of the window that shows it, tied to each other as the server ties them. The
// download tries again at once after a drop: the tests wait for events, not for time.
struct TiedWindow
{
    TiedWindow();
    ~TiedWindow();
    Q_DISABLE_COPY_MOVE(TiedWindow)

    Download download;
    DownloadController controller;
};

// The steps of getFile on a window's controller: load, fill in the URL, show, start its download with the
// name.
void startDownload(DownloadController& controller, const QByteArray& url, const QByteArray& name);

// While it lives, every writer's close of its output file (the step between the sync of a whole file and
// its rename) waits until release(): a download stays in Finishing as long as the test needs. With `fail`
// the close then fails with EIO, as a network file system may report lost writes there.
class HeldClose final
{
public:
    explicit HeldClose(bool fail = false);
    ~HeldClose();
    Q_DISABLE_COPY_MOVE(HeldClose)

    // Waits up to 10 s for a writer to reach the close.
    bool waitUntilHeld();
    void release();
};

// The files in this folder that the process has open.
QStringList openFilesIn(const QString& folder);
// Where a download writes a file until it is whole.
QString partPath(const QString& path);

// Every control of a newly loaded window in its initial state, the address box showing `address`.
void verifyInitialControls(DownloadWindow* w, const QString& address);

// A response header that announces an MP3 body of the given length, with an ETag when one is given.
QByteArray mp3Header(qint64 contentLength, const QByteArray& etag = {});
// A partial answer: the bytes from `first` on of a body of `total` bytes, with its ETag.
QByteArray mp3RangeHeader(qint64 first, qint64 total, const QByteArray& etag);
QByteArray fileContents(const QString& path);

} // namespace windowtesting

// A test's main: the settings store and the file dialog's own settings go to a folder of the test's own.
int windowTestMain(int argc, char** argv, const std::function<int(int, char**)>& run);

#define TARNWICK_WINDOW_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        return windowTestMain(argc, argv, [](int c, char** v) {                                              \
            TestClass test;                                                                                  \
            return QTest::qExec(&test, c, v);                                                                \
        });                                                                                                  \
    }
