#include "transferengine.h"

#include "commondialog.h"
#include "failure.h"
#include "numbers.h"
#include "socketlayer.h"
#include "urlhandling.h"
#include "windowport.h"

#include <QScopeGuard>
#include <QSettings>

namespace {

const QByteArray HtmlMarker = QByteArrayLiteral("Content-Type: text/html");
const QByteArray SizeLine = QByteArrayLiteral("Content-Length:");
const QByteArray EndOfHeader = QByteArrayLiteral("\r\n\r\n");

constexpr qint32 SaveFlags =
    dialogFlags::Explorer | dialogFlags::PathMustExist | dialogFlags::OverwritePrompt;

[[noreturn]] void throwNotLoaded()
{
    throw Failure(failures::NotLoaded, QStringLiteral("The download window is not loaded"));
}

SocketLayer& sockOf(WindowPort& win)
{
    SocketLayer* sock = win.sock();
    if (!sock)
        throwNotLoaded();
    return *sock;
}

QSettings settingsStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"));
}

QByteArray readLastSaveDir()
{
    QSettings settings = settingsStore();
    if (settings.status() == QSettings::AccessError)
        throw Failure(failures::SettingsStore, QStringLiteral("The settings store cannot be read"));
    return settings.value(QStringLiteral("Settings/LastSaveDir"), QString()).toString().toUtf8();
}

void writeLastSaveDir(const QByteArray& folder)
{
    const QString key = QStringLiteral("Settings/LastSaveDir");
    const QString value = QString::fromUtf8(folder);
    QSettings settings = settingsStore();
    // The same folder as last time is already stored. Writing it again would sync the store to the disk,
    // which waits for the disk (long while big files are being written) with the transfer waiting behind it.
    const QVariant stored = settings.value(key);
    if (settings.status() == QSettings::NoError && stored.isValid() && stored.toString() == value)
        return;
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw Failure(failures::SettingsStore, QStringLiteral("The settings store cannot be written"));
}

// The suggested name only names a file: whatever folder it carries is dropped, so that it cannot steer the
// prompt away from the remembered folder.
QByteArray lastPathComponent(const QByteArray& name)
{
    const QByteArray last = name.mid(name.lastIndexOf('/') + 1);
    return (last == "." || last == "..") ? QByteArray() : last;
}

bool isBlank(const QByteArray& text)
{
    for (char c : text)
        if (c != ' ')
            return false;
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Skips a run of digits from `at`; false when there is none.
bool skipDigits(QByteArrayView text, qsizetype& at)
{
    const qsizetype from = at;
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at > from;
}

// An answer whose first line begins "HTTP/" is a file only when it reads "HTTP/<digits>.<digits> 2xx ...";
// anything else (an error page, a redirection, a status that cannot be read) is refused with the code and
// reason as the server sent them. A first line of another kind is not judged here.
void checkStatusLine(const QByteArray& block)
{
    QByteArrayView line = QByteArrayView(block).first(qMax<qsizetype>(0, block.indexOf('\n')));
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() < 5 || line.first(5).compare("HTTP/", Qt::CaseInsensitive) != 0)
        return;
    const qsizetype blank = line.indexOf(' ');
    const QByteArrayView version = blank < 0 ? line : line.first(blank);
    QByteArrayView status = blank < 0 ? QByteArrayView() : line.sliced(blank + 1);
    while (status.startsWith(' '))
        status = status.sliced(1);
    qsizetype at = 5;
    const bool versionRead = skipDigits(version, at) && at < version.size() && version[at++] == '.' &&
                             skipDigits(version, at) && at == version.size();
    const bool success = versionRead && status.size() >= 3 && status[0] == '2' && isDigit(status[1]) &&
                         isDigit(status[2]) && (status.size() == 3 || status[3] == ' ');
    if (!success)
        failures::throwNotSuccess(QString::fromLatin1(status.isEmpty() ? line : status));
}

} // namespace

QByteArray TransferEngine::hostName() const
{
    return urlHandling::stripPort(urlHandling::getServer(rec.fileURL));
}

void TransferEngine::closeSock()
{
    if (SocketLayer* sock = m_win.sock())
        sock->Close();
}

void TransferEngine::StartConnect()
{
    rec.recvState = RecvState::AwaitingHeader;
    rec.bytesReceived = 0;
    rec.fileSize = 0;
    rec.meterTicks = 0;
    rec.pendingData.clear();
    m_headerBlock.clear();
    m_chosenFile.clear();
    try {
        // A line break in the URL would let it add lines of its own to the request.
        if (rec.fileURL.contains('\r') || rec.fileURL.contains('\n'))
            failures::throwInvalidCall();
        const QByteArray host = hostName();
        sockOf(m_win).Connect(host, HttpPort);
    } catch (const Failure&) {
        m_win.unload();
    }
}

QByteArray TransferEngine::buildRequest(const QByteArray& target, const QByteArray& hostName)
{
    // Accept-Encoding and Accept-Language are well-formed header names, and the encoding is identity: the
    // body is saved exactly as it arrives, so it must not arrive compressed.
    return "GET " + target +
           " HTTP/1.0\r\n"
           "Connection: Keep -Alive\r\n"
           "User-Agent: Tarnwick [en] (Win98; U)\r\n"
           "Host: " +
           hostName +
           "\r\n"
           "Accept: */*\r\n"
           "Accept-Encoding: identity\r\n"
           "Accept-Language: en\r\n"
           "Accept-Charset: iso-8859-1,*,utf-8\r\n"
           "\r\n";
}

void TransferEngine::onSockConnect()
{
    try {
        const QByteArray host = hostName();
        // From position (host length + 8): the prefix and the host are skipped, nothing else.
        const QByteArray target = rec.fileURL.mid(host.size() + 7);
        sockOf(m_win).SendData(buildRequest(target, host));
    } catch (const Failure&) {
    }
}

void TransferEngine::onDataArrival()
{
    try {
        QByteArray chunk = sockOf(m_win).GetData();
        switch (rec.recvState) {
        case RecvState::Holding:
            rec.pendingData.append(chunk);
            break;
        case RecvState::Writing:
            if (!rec.pendingData.isEmpty()) {
                m_files.write(rec.outFileNo, rec.pendingData);
                rec.pendingData.clear();
            }
            m_files.write(rec.outFileNo, chunk);
            break;
        case RecvState::AwaitingHeader:
            if (!gatherHeaderBlock(chunk) || !readHeader(chunk))
                return;
            break;
        }
        showProgress(chunk.size());
    } catch (const Failure& failure) {
        onChunkError(failure);
        return;
    }
    letEventsRun();
}

// The header is read only once its end has arrived; until then the chunks are gathered. Header bytes never
// reach the output file.
bool TransferEngine::gatherHeaderBlock(QByteArray& chunk)
{
    const qsizetype searchFrom = qMax<qsizetype>(0, m_headerBlock.size() - (EndOfHeader.size() - 1));
    m_headerBlock += chunk;
    if (m_headerBlock.indexOf(EndOfHeader, searchFrom) >= 0) {
        chunk = std::exchange(m_headerBlock, QByteArray());
        return true;
    }
    if (m_headerBlock.size() > MaxHeaderBlock) {
        m_headerBlock.clear();
        failures::throwOverflow();
    }
    return false;
}

// The first chunk. Returns false when the handling of the chunk ends here.
bool TransferEngine::readHeader(QByteArray& chunk)
{
    rec.recvState = RecvState::Holding; // before anything here can run a nested event loop

    if (numbers::position(numbers::indexOfNoCase(chunk, HtmlMarker)) != 0) {
        closeSock();
        closeOutputFile();
        if (m_win.askYesNo(QStringLiteral("File appears to be an HTML/Text,\r\n do you wish to view it?")))
            m_win.shellOpenUrl(rec.fileURL);
        m_win.unload();
        return false;
    }

    checkStatusLine(chunk);

    // Without a size the end of the file cannot be told from a connection that broke off.
    const qint16 sizeAt = numbers::position(numbers::indexOfNoCase(chunk, SizeLine));
    if (sizeAt == 0)
        failures::throwNoSize();
    const QByteArray value = chunk.mid(numbers::add16(sizeAt, 16) - 1);
    const qint16 lf = numbers::position(value.indexOf('\n'));
    if (lf <= 1)
        failures::throwNoSize();
    rec.fileSize = numbers::parseInt32(QByteArrayView(value).first(lf - 1));

    m_win.setSizeCaption(QString::number(rec.fileSize));
    m_win.setBarValue(0);
    m_win.setBarMax(static_cast<float>(rec.fileSize));

    const qint16 bodyAt = numbers::add16(numbers::position(chunk.indexOf(EndOfHeader)), 4);
    chunk.remove(0, bodyAt - 1);

    m_win.setMeterEnabled(true);
    rec.outFileNo = m_files.freeFile();
    SaveOutcome outcome = SaveOutcome::Abandoned;
    {
        ++m_promptDepth;
        const auto leave = qScopeGuard([this] { --m_promptDepth; });
        outcome = ChooseOutputFile();
    }
    if (outcome == SaveOutcome::Abandoned) {
        releaseHeld();
        return false;
    }

    m_files.write(rec.outFileNo, chunk);
    if (!rec.pendingData.isEmpty()) {
        m_files.write(rec.outFileNo, rec.pendingData);
        rec.pendingData.clear();
    }
    rec.recvState = RecvState::Writing;
    return true;
}

TransferEngine::SaveOutcome TransferEngine::ChooseOutputFile()
{
    const QByteArray lastSaveDir = readLastSaveDir();
    rec.destFile = lastSaveDir + lastPathComponent(rec.destFile);

    CommonDialog* dialog = m_win.saveDialog();
    if (!dialog)
        throwNotLoaded();
    dialog->setFilter(QStringLiteral("MP3 (*.mp3)|*.mp3|All File (*.*)|*.*"));
    dialog->setCancelError(true);
    dialog->setFlags(SaveFlags);
    dialog->setFileName(rec.destFile);
    dialog->ShowSave();

    rec.destFile = dialog->fileName();
    if (!isBlank(rec.destFile))
        m_chosenFile = rec.destFile;
    writeLastSaveDir(FolderOfPath(rec.destFile));

    if (isBlank(rec.destFile)) {
        closeSock();
        closeOutputFile();
        m_win.showMessage(QStringLiteral("Shit"));
        m_win.unload();
        return SaveOutcome::Abandoned;
    }
    RemoveFile(rec.destFile);
    m_files.open(rec.outFileNo, rec.destFile);
    return SaveOutcome::FileOpen;
}

void TransferEngine::showProgress(qsizetype chunkLength)
{
    rec.bytesReceived = numbers::add32(rec.bytesReceived, chunkLength);
    m_win.setDownCaption(QString::number(rec.bytesReceived));
    m_win.setBarValue(static_cast<float>(rec.bytesReceived));
    const CommonDialog* dialog = m_win.saveDialog();
    m_win.setCaption(PercentText(rec.bytesReceived, rec.fileSize) + QStringLiteral("  ") +
                     (dialog ? dialog->fileTitle() : QString()));
    if (rec.bytesReceived >= rec.fileSize) {
        m_win.setGotoEnabled(true);
        m_win.setOpenEnabled(true);
        closeSock();
        closeOutputFile();
        m_win.setMeterEnabled(false);
    }
}

void TransferEngine::letEventsRun()
{
    // Chunks that arrive meanwhile wait for this one to end, instead of being handled a level deeper.
    // The window, and with it the socket, is deleted only once no handler is on the stack.
    SocketLayer* const sock = m_win.sock();
    if (sock)
        sock->holdArrivals();
    m_win.letEventsRun();
    if (sock)
        sock->releaseArrivals();
}

void TransferEngine::onChunkError(const Failure& failure)
{
    closeSock();
    closeOutputFile();
    // Inside the save prompt the first chunk's handling goes on afterwards and writes what is held;
    // anywhere else nothing will.
    if (m_promptDepth == 0)
        releaseHeld();
    if (failure.number() == failures::Cancelled)
        m_win.unload();
    else
        m_win.setCaption(QStringLiteral("Error ") + failure.description());
}

QString TransferEngine::PercentText(qint32 received, qint32 size)
{
    if (size == 0)
        return {};
    try {
        const double percent = 100.0 / size * received;
        return QString::number(numbers::roundToInt16(percent)) + QLatin1Char('%');
    } catch (const Failure&) {
        return {};
    }
}

QByteArray TransferEngine::FolderOfPath(const QByteArray& path)
{
    const qsizetype last = path.lastIndexOf('/');
    if (last < 0 || last + 1 > 32767)
        return {};
    return path.left(last + 1);
}
