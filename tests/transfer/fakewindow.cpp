/*
 * Plays the window around a TransferEngine: socket signals are logged as letters in events and
 * passed to the engine, while what the engine sets, asks or shows is recorded. Prompts are
 * answered inside the call that opens them, so ShowSave and askYesNo return with the answer. Each
 * load() adds a fresh socket and resets the controls, and unload() makes the engine let go before
 * the socket is closed. The testSettings functions move and edit the stored settings.
 */
#include "fakewindow.h"

#include "failure.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

void FakeDialog::ShowSave()
{
    ++shows;
    offeredName = m_fileName;
    // True only around the hook, so onDataArrival can tell chunks that arrive during the prompt;
    // it is reset before a cancel throws.
    open = true;
    if (whileOpen)
        whileOpen();
    open = false;
    switch (answer) {
    case Answer::Cancel:
        throw Failure(failures::Cancelled, QStringLiteral("Cancel was selected."));
    case Answer::Blank:
        m_fileName = "  ";
        break;
    case Answer::Choose:
        m_fileName = chosenPath;
        // Takes the text after the last slash: "/tmp/a.mp3" gives "a.mp3", and a path without a
        // slash is kept whole, as -1 + 1 is 0.
        m_fileTitle = QString::fromUtf8(chosenPath.mid(chosenPath.lastIndexOf('/') + 1));
        break;
    }
}

FakeWindow::FakeWindow()
{
    load();
}

FakeWindow::~FakeWindow()
{
    // The sockets are destroyed before the engine, so it closes its file here while they still
    // exist.
    unload();
}

void FakeWindow::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    captions.clear();
    sizeCaption.clear();
    downCaption.clear();
    barValue = 0;
    barMax = 100;
    gotoEnabled = openEnabled = meterEnabled = false;

    m_socks.push_back(std::make_unique<Sock>());
    Sock* s = m_socks.back().get();
    // The socket is its own context object, which lets unload() cut all these handlers with one
    // disconnect.
    QObject::connect(s, &Sock::Connected, s, [this] {
        events += 'C';
        engine.onSockConnect();
    });
    QObject::connect(s, &Sock::DataArrival, s, [this] { onDataArrival(); });
    QObject::connect(s, &Sock::Closed, s, [this] { onSockClose(); });
    QObject::connect(s, &Sock::Error, s,
                     [this](qint16, const QString& description) { onSockError(description); });
}

void FakeWindow::onDataArrival()
{
    events += 'D';
    ++m_dataDepth;
    // A chunk delivered while another is still being handled makes the depth 2. Nesting under an
    // open prompt is expected and left out.
    if (!dialog.open)
        maxDataDepth = qMax(maxDataDepth, m_dataDepth);
    engine.onDataArrival();
    --m_dataDepth;
    ++dataHandled;
}

// As the real window: the transfer ends, complete or not.
void FakeWindow::onSockClose()
{
    events += 'X';
    // sock() is null once the window is unloaded.
    if (SocketLayer* s = sock())
        s->Close();
    engine.closeOutputFile();
    setGotoEnabled(true);
    setOpenEnabled(true);
    setMeterEnabled(false);
}

void FakeWindow::onSockError(const QString& description)
{
    events += 'E';
    setCaption(QStringLiteral("Error ") + description);
    if (SocketLayer* s = sock())
        s->Close();
    engine.closeOutputFile();
}

void FakeWindow::setCaption(const QString& text)
{
    if (m_loaded)
        captions.append(text);
}

void FakeWindow::setSizeCaption(const QString& text)
{
    if (m_loaded)
        sizeCaption = text;
}

void FakeWindow::setDownCaption(const QString& text)
{
    if (m_loaded)
        downCaption = text;
}

void FakeWindow::setBarValue(float value)
{
    if (!m_loaded)
        return;
    // Written as a negated range so that NaN is refused too. With barMax 100, a value of 100
    // passes and 100.5 throws.
    if (!(value >= 0 && value <= barMax))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    barValue = value;
}

void FakeWindow::setBarMax(float max)
{
    if (!m_loaded)
        return;
    if (!(max >= 0))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    barMax = max;
    // Keeps the value inside the new range: value 80 with a new maximum of 50 becomes 50.
    barValue = qMin(barValue, barMax);
}

void FakeWindow::setGotoEnabled(bool on)
{
    if (m_loaded)
        gotoEnabled = on;
}

void FakeWindow::setOpenEnabled(bool on)
{
    if (m_loaded)
        openEnabled = on;
}

void FakeWindow::setMeterEnabled(bool on)
{
    if (m_loaded)
        meterEnabled = on;
}

bool FakeWindow::askYesNo(const QString& text)
{
    // An unloaded window answers no and records no question.
    if (!m_loaded)
        return false;
    questions.append(text);
    return answerYes;
}

void FakeWindow::showMessage(const QString& text)
{
    if (m_loaded)
        messages.append(text);
}

// Every waiting event runs, also one posted while the first pass ran: a toolkit whose "let events run"
// empties its whole queue would deliver a chunk that arrives meanwhile right here.
void FakeWindow::letEventsRun()
{
    ++letEventsRuns;
    // The member is emptied before the hook runs, so a nested call does not run it again and the
    // hook may set a new one for later.
    if (const auto hook = std::exchange(nextLetEvents, nullptr))
        hook();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

void FakeWindow::unload()
{
    if (!m_loaded)
        return;
    ++unloads;
    // m_loaded stays set until the end, so the engine still finds the socket and controls during
    // these calls.
    engine.closeOutputFile();
    engine.releaseHeld();
    Sock* s = m_socks.back().get();
    s->Close();
    // Removes the handlers connected in load(). The socket object itself stays in m_socks, where
    // lastSock() finds it.
    QObject::disconnect(s, nullptr, s, nullptr);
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
    // Static, so the folder outlives this call and later calls reuse it.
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
    // Forces the write now, because each function here opens its own QSettings.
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
