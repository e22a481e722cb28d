#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;
class DownloadWindow;
class downloadForm;

// Answers the modal prompts that the code under test opens. While a prompt is open the test's own code is
// suspended beneath the prompt's nested event loop, so the answer comes from a timer: every few
// milliseconds the handler is given the active modal widget and returns true once it has dealt with it.
// A prompt left unanswered for too long is rejected, so that a broken test fails instead of hanging.
class ModalWatcher final : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<bool(QWidget* modal)>;

    explicit ModalWatcher(Handler handler, QObject* parent = nullptr);

    // How many prompts the handler has dealt with.
    int answered() const { return m_answered; }
    // A prompt had to be rejected because the handler never dealt with it.
    bool gaveUp() const { return m_gaveUp; }

private:
    void poll();
    void handle(const QPointer<QWidget>& modal);
    void giveUp(QWidget* modal);

    Handler m_handler;
    QTimer m_poll;
    QElapsedTimer m_openFor;
    QPointer<QWidget> m_current;
    QPointer<QWidget> m_doneWith;
    bool m_inHandler = false;
    int m_answered = 0;
    bool m_gaveUp = false;
};

namespace windowtesting {

// Chooses a path in the save dialog, or cancels it when the path is empty. Returns false when the modal
// widget is not the save dialog.
bool answerSaveDialog(QWidget* modal, const QString& path);
// The save dialog answered with this path as soon as it opens.
ModalWatcher::Handler saveAs(const QString& path);

// The steps of getFile on a window object: load, fill in the URL and the name, show, start.
void startDownload(downloadForm& form, const QByteArray& url, const QByteArray& name);

// Every control of a newly loaded window in its initial state, the address box showing `address`.
void verifyInitialControls(DownloadWindow* w, const QString& address);

// A response header that announces an MP3 body of the given length.
QByteArray mp3Header(qint64 contentLength);
QByteArray fileContents(const QString& path);

} // namespace windowtesting

// A test's main: the settings store and the file dialog's own settings go to a folder of the test's own,
// and closing the last window does not end the nested event loops the tests wait in.
int windowTestMain(int argc, char** argv, const std::function<int(int, char**)>& run);

#define TARNWICK_WINDOW_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        return windowTestMain(argc, argv, [](int c, char** v) {                                              \
            TestClass test;                                                                                  \
            return QTest::qExec(&test, c, v);                                                                \
        });                                                                                                  \
    }
