#include "download.h"

#include "address.h"
#include "commondialog.h"
#include "downloadview.h"
#include "failure.h"
#include "numbers.h"
#include "sock.h"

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

} // namespace

Download::Download(DownloadView& view, std::unique_ptr<SocketLayer> socket, QObject* parent)
    : QObject(parent), m_view(view), m_sock(socket ? std::move(socket) : std::make_unique<Sock>())
{
    connect(m_sock.get(), &SocketLayer::Connected, this, &Download::onSockConnect);
    connect(m_sock.get(), &SocketLayer::DataArrival, this, &Download::onDataArrival);
    connect(m_sock.get(), &SocketLayer::Closed, this, &Download::onSockClose);
    connect(m_sock.get(), &SocketLayer::Error, this, &Download::onSockError);
}

Download::~Download() = default;

bool Download::ended() const
{
    return m_sock->isClosed() && m_prompt == Prompt::None;
}

void Download::StartConnect()
{
    rec.recvState = RecvState::AwaitingHeader;
    rec.bytesReceived = 0;
    rec.fileSize = 0;
    rec.meterTicks = 0;
    rec.pendingData.clear();
    m_headerBlock.clear();
    m_firstBody.clear();
    m_chosenFile.clear();
    m_prompt = Prompt::None;
    m_redirects = 0;
    try {
        m_address = std::make_unique<Address>(Address::parse(rec.fileURL));
    } catch (const Failure& failure) {
        // Nothing is fetched, nothing goes to the desktop; the window stays and says why.
        m_view.setCaption(QStringLiteral("Error ") + failure.description());
        return;
    }
    try {
        connectToAddress();
    } catch (const Failure&) {
        m_view.unload();
    }
}

// Through the proxy that the environment names for this address, if any.
void Download::connectToAddress()
{
    m_route = ProxySettings::fromEnvironment().routeFor(*m_address);
    m_sock->Connect(m_address->host, m_address->port, m_address->secure, m_route);
}

QByteArray Download::buildRequest(const QByteArray& target, const QByteArray& hostName,
                                  const QByteArray& extraLines)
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
           "Accept-Charset: iso-8859-1,*,utf-8\r\n" +
           extraLines + "\r\n";
}

void Download::onSockConnect()
{
    try {
        if (m_address)
            m_sock->SendData(buildRequest(m_route.requestTarget(*m_address), m_address->hostLine,
                                          m_route.requestHeaderLines()));
    } catch (const Failure&) {
    }
}

void Download::onDataArrival()
{
    try {
        QByteArray chunk = m_sock->GetData();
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
            // The first chunk's handling goes on once the save prompt is answered.
            if (gatherHeaderBlock(chunk))
                readHeader(chunk);
            emit chunkHandled();
            return;
        }
        showProgress(chunk.size());
    } catch (const Failure& failure) {
        onChunkError(failure);
    }
    emit chunkHandled();
}

// The header is read only once its end has arrived; until then the chunks are gathered. Header bytes never
// reach the output file.
bool Download::gatherHeaderBlock(QByteArray& chunk)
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

// A redirection with a usable Location: the same request goes to the address it names, in a new connection,
// and the next answer is read from its start. The address box keeps the caller's URL.
bool Download::followRedirect(const ResponseHead& head)
{
    if (!head.isRedirect() || !m_address)
        return false;
    const std::optional<Address> next = m_address->redirected(head.location);
    if (!next)
        return false; // answered as the error it is
    redirects::count(m_redirects);
    closeSock();
    *m_address = *next;
    connectToAddress();
    return true;
}

// The first chunk, up to the save prompt: the rest of its handling follows the answer.
void Download::readHeader(QByteArray& chunk)
{
    const ResponseHead head = ResponseHead::read(chunk);
    if (followRedirect(head))
        return;
    rec.recvState = RecvState::Holding; // chunks that come from now on are held

    if (numbers::position(numbers::indexOfNoCase(chunk, HtmlMarker)) != 0) {
        closeSock();
        closeOutputFile();
        m_prompt = Prompt::Question;
        m_view.openQuestion(QStringLiteral("File appears to be an HTML/Text,\r\n do you wish to view it?"));
        return;
    }

    // An error page, a redirection that cannot be followed, a status that cannot be read: not a file. It is
    // refused with the code and reason as the server sent them.
    if (head.isRefused())
        failures::throwNotSuccess(QString::fromLatin1(head.statusText));

    // Without a size the end of the file cannot be told from a connection that broke off.
    const qint16 sizeAt = numbers::position(numbers::indexOfNoCase(chunk, SizeLine));
    if (sizeAt == 0)
        failures::throwNoSize();
    const QByteArray value = chunk.mid(numbers::add16(sizeAt, 16) - 1);
    const qint16 lf = numbers::position(value.indexOf('\n'));
    if (lf <= 1)
        failures::throwNoSize();
    rec.fileSize = numbers::parseInt64(QByteArrayView(value).first(lf - 1));

    m_view.setSizeCaption(QString::number(rec.fileSize));
    m_view.setBarValue(0);
    if (rec.fileSize < 0)
        failures::throwInvalidPropertyValue();
    m_view.setBarMax(static_cast<float>(rec.fileSize));

    const qint16 bodyAt = numbers::add16(numbers::position(chunk.indexOf(EndOfHeader)), 4);
    chunk.remove(0, bodyAt - 1);

    m_view.setMeterEnabled(true);
    rec.outFileNo = m_files.freeFile();
    m_firstBody = chunk;
    ChooseOutputFile();
}

void Download::questionAnswered(bool yes)
{
    if (m_prompt != Prompt::Question)
        return;
    m_prompt = Prompt::None;
    if (yes)
        m_view.shellOpenUrl(rec.fileURL);
    m_view.unload();
}

// The save prompt, up to the user's answer.
void Download::ChooseOutputFile()
{
    const QByteArray lastSaveDir = readLastSaveDir();
    rec.destFile = lastSaveDir + lastPathComponent(rec.destFile);

    CommonDialog* dialog = m_view.saveDialog();
    if (!dialog)
        throwNotLoaded();
    dialog->setFilter(QStringLiteral("MP3 (*.mp3)|*.mp3|All File (*.*)|*.*"));
    dialog->setCancelError(true);
    dialog->setFlags(SaveFlags);
    dialog->setFileName(rec.destFile);
    m_prompt = Prompt::Save;
    dialog->ShowSave();
}

void Download::saveDialogReturned()
{
    if (m_prompt != Prompt::Save)
        return;
    m_prompt = Prompt::None;
    QByteArray body = std::exchange(m_firstBody, QByteArray());
    try {
        if (!takeChosenFile())
            return;
        m_files.write(rec.outFileNo, body);
        if (!rec.pendingData.isEmpty()) {
            m_files.write(rec.outFileNo, rec.pendingData);
            rec.pendingData.clear();
        }
        rec.recvState = RecvState::Writing;
        showProgress(body.size());
    } catch (const Failure& failure) {
        onChunkError(failure);
    }
}

// The save prompt's answer. False when the download ends here (a blank name).
bool Download::takeChosenFile()
{
    CommonDialog* dialog = m_view.saveDialog();
    if (!dialog)
        throwNotLoaded();
    dialog->finishSave();

    rec.destFile = dialog->fileName();
    if (!isBlank(rec.destFile))
        m_chosenFile = rec.destFile;
    writeLastSaveDir(FolderOfPath(rec.destFile));

    if (isBlank(rec.destFile)) {
        closeSock();
        closeOutputFile();
        releaseHeld();
        m_prompt = Prompt::Message;
        m_view.openMessage(QStringLiteral("Shit"));
        return false;
    }
    RemoveFile(rec.destFile);
    m_files.open(rec.outFileNo, rec.destFile);
    return true;
}

void Download::messageClosed()
{
    if (m_prompt != Prompt::Message)
        return;
    m_prompt = Prompt::None;
    m_view.unload();
}

void Download::showProgress(qsizetype chunkLength)
{
    rec.bytesReceived = numbers::add64(rec.bytesReceived, chunkLength);
    m_view.setDownCaption(QString::number(rec.bytesReceived));
    // More than the answer announced: every byte is in the file, and the window says the count is wrong. The
    // count is compared whole, not as the bar's single-precision value, which past 16 MiB would let a few
    // bytes too many pass unnoticed.
    if (rec.bytesReceived < 0 || rec.bytesReceived > rec.fileSize)
        failures::throwInvalidPropertyValue();
    m_view.setBarValue(static_cast<float>(rec.bytesReceived));
    const CommonDialog* dialog = m_view.saveDialog();
    m_view.setCaption(numbers::percentText(rec.bytesReceived, rec.fileSize) + QStringLiteral("  ") +
                      (dialog ? dialog->fileTitle() : QString()));
    if (rec.bytesReceived >= rec.fileSize) {
        m_view.setGotoEnabled(true);
        m_view.setOpenEnabled(true);
        closeSock();
        closeOutputFile();
        m_view.setMeterEnabled(false);
    }
}

void Download::onChunkError(const Failure& failure)
{
    closeSock();
    closeOutputFile();
    // While the save prompt is open, its answer still writes what is held; otherwise nothing will.
    if (m_prompt != Prompt::Save)
        releaseHeld();
    if (failure.number() == failures::Cancelled)
        m_view.unload();
    else
        m_view.setCaption(QStringLiteral("Error ") + failure.description());
}

// The peer closed the connection: the transfer ends in the window, complete or not.
void Download::onSockClose()
{
    failures::skipOnFailure([this] { closeSock(); });
    failures::skipOnFailure([this] { closeOutputFile(); });
    failures::skipOnFailure([this] { m_view.setGotoEnabled(true); });
    failures::skipOnFailure([this] { m_view.setOpenEnabled(true); });
    failures::skipOnFailure([this] { m_view.setMeterEnabled(false); });
}

// The meter keeps ticking after an error, with the count frozen.
void Download::onSockError(qint16 /*number*/, const QString& description)
{
    failures::skipOnFailure([&] { m_view.setCaption(QStringLiteral("Error ") + description); });
    failures::skipOnFailure([this] { closeSock(); });
    failures::skipOnFailure([this] { closeOutputFile(); });
}

QByteArray Download::FolderOfPath(const QByteArray& path)
{
    const qsizetype last = path.lastIndexOf('/');
    if (last < 0 || last + 1 > 32767)
        return {};
    return path.left(last + 1);
}
