/*
 * Stands in for the window and its save dialog, so a download can be run and observed without a
 * user interface. The download calls the view's setters and prompts, which record what they get
 * while the view is loaded. Prompt answers go back through later(), on a fresh turn of the event
 * loop, so the download's own call has returned before it hears the answer. The settings helpers
 * at the end work on a store kept in a temporary folder.
 */
#include "fakeview.h"

#include "failure.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

void FakeDialog::open()
{
    ++shows;
    // Kept apart because respond() overwrites m_path with the answer.
    offeredName = m_path;
    showing = true;
    if (onOpen)
        onOpen();
    if (autoAnswer)
        m_view.later([this] {
            // onOpen or the test may have answered already, or unload() may have closed the
            // dialog; the queued answer then lapses.
            if (showing)
                respond();
        });
}

void FakeDialog::respond()
{
    if (!showing)
        return;
    // Cleared before the download is told, since that call may open the dialog again.
    showing = false;
    m_cancelled = answer == Answer::Cancel;
    if (answer == Answer::Blank) {
        m_path = "  ";
    } else if (answer == Answer::Choose) {
        m_path = chosenPath;
        // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "/a/b.mp3" gives
        // "b.mp3".
        m_chosenFileName = QString::fromUtf8(chosenPath.mid(chosenPath.lastIndexOf('/') + 1));
    }
    m_view.download.saveDialogReturned();
}

void FakeDialog::takeAnswer()
{
    // Cancelling is reported as an exception; after the other answers this returns quietly and the
    // path is read from selectedFile().
    if (m_cancelled)
        throw Failure(failures::Cancelled, failures::CancelDescription);
}

FakeView::FakeView(std::unique_ptr<SocketLayer> socket) : download(std::move(socket))
{
    download.setView(this);
    // Tries again at once and gives up a stalled connection soon: the tests wait for events, not for time.
    download.setRetryDelays({0, 0, 0, 0, 0});
    const SocketLayer* s = &download.sock();
    // m_context is the receiver because it is declared after events and download: it is destroyed
    // before them, which cuts these connections before the record goes.
    QObject::connect(s, &SocketLayer::connected, &m_context, [this] { events += 'C'; });
    QObject::connect(s, &SocketLayer::readyRead, &m_context, [this] { events += 'D'; });
    QObject::connect(s, &SocketLayer::disconnected, &m_context, [this] { events += 'X'; });
    QObject::connect(s, &SocketLayer::errorOccurred, &m_context, [this] { events += 'E'; });
    QObject::connect(&download, &Download::chunkHandled, &m_context, [this] { ++chunksHandled; });
    load();
}

FakeView::~FakeView()
{
    unload();
    // The download is the first member and so the last destroyed; without this it would keep a
    // pointer to a view already half gone.
    download.setView(nullptr);
}

void FakeView::later(std::function<void()> step)
{
    QTimer::singleShot(0, &m_context, std::move(step));
}

void FakeView::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    // Only the controls are reset; events, prompts and counters carry over from the earlier load.
    captions.clear();
    sizeCaption.clear();
    downCaption.clear();
    barValue = 0;
    barMax = 100;
    gotoEnabled = openEnabled = meterEnabled = retryOffered = false;
    verifiedText.clear();
}

void FakeView::setVerifiedText(const QString& text)
{
    if (m_loaded)
        verifiedText = text;
}

void FakeView::setTitle(const QString& text)
{
    // Appends where the other setters overwrite, so tests can check the sequence of titles.
    if (m_loaded)
        captions.append(text);
}

void FakeView::setSizeText(const QString& text)
{
    if (m_loaded)
        sizeCaption = text;
}

void FakeView::setReceivedText(const QString& text)
{
    if (m_loaded)
        downCaption = text;
}

void FakeView::setBarValue(float value)
{
    if (m_loaded)
        barValue = value;
}

void FakeView::setBarMax(float max)
{
    if (m_loaded)
        barMax = max;
}

void FakeView::setGotoEnabled(bool on)
{
    if (m_loaded)
        gotoEnabled = on;
}

void FakeView::setOpenEnabled(bool on)
{
    if (m_loaded)
        openEnabled = on;
}

void FakeView::setRetryOffered(bool on)
{
    // Switches the Open button along with the retry offer, so false disables it too.
    if (m_loaded)
        retryOffered = openEnabled = on;
}

void FakeView::setMeterEnabled(bool on)
{
    if (m_loaded)
        meterEnabled = on;
}

void FakeView::openQuestion(const QString& text)
{
    if (!m_loaded)
        return;
    questions.append(text);
    // answerYes is read when the step runs, so a test may still change it after the question has
    // opened.
    if (autoAnswer)
        later([this] { answerQuestion(answerYes); });
}

void FakeView::openMessage(const QString& text)
{
    if (!m_loaded)
        return;
    messages.append(text);
    if (autoAnswer)
        later([this] { closeMessage(); });
}

void FakeView::answerQuestion(bool yes)
{
    download.questionAnswered(yes);
}

void FakeView::closeMessage()
{
    download.messageClosed();
}

void FakeView::unload()
{
    // A second call does nothing, so the destructor adds no count for a view already unloaded.
    if (!m_loaded)
        return;
    ++unloads;
    // A prompt still open goes with the window, unanswered.
    dialog.showing = false;
    m_loaded = false;
}

namespace testSettings {

namespace {
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"));
}
const QString Key = QStringLiteral("Settings/LastSaveDir");
} // namespace

void useTemporaryHome()
{
    // Static, so the folder lasts until the process ends and is then removed.
    static QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
}

QString filePath()
{
    return QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/Tarnwick.conf");
}

void setLastSaveDir(const QByteArray& folder)
{
    QSettings s = store();
    s.setValue(Key, QString::fromUtf8(folder));
    // Writes the value out now, so that a test reading filePath() finds it there.
    s.sync();
}

void clear()
{
    QSettings s = store();
    s.clear();
    s.sync();
}

QVariant lastSaveDir()
{
    QSettings s = store();
    return s.contains(Key) ? s.value(Key) : QVariant();
}

} // namespace testSettings
