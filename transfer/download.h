#pragma once

#include "outputfiles.h"
#include "proxy.h"
#include "socketlayer.h"
#include "transferrecord.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

struct Address;
struct ResponseHead;
class DownloadView;
class Failure;

// One download: its socket, output file, held data and record, and the steps that start the connection,
// send the request, read the response, ask for the output file and write the body. The steps run one after
// the other as the socket's events and the user's answers come in; nothing waits inside a step. The window
// is told what to show through DownloadView.
class Download final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Download)

public:
    // On a socket of its own on the network, or on the one given.
    explicit Download(DownloadView& view, std::unique_ptr<SocketLayer> socket = nullptr,
                      QObject* parent = nullptr);
    ~Download() override;

    TransferRecord rec;

    // Resets the record and starts connecting to the URL's host. An address that cannot be fetched says so in
    // the caption; a socket that cannot start connecting unloads the window.
    void StartConnect();

    // The user has answered the save prompt, the HTML question or the message.
    void saveDialogReturned();
    void questionAnswered(bool yes);
    void messageClosed();

    // Closes the connection or gives up the attempt; does nothing when closed already.
    void closeSock() { m_sock->Close(); }
    // Closes the file open under outFileNo; does nothing when none is.
    void closeOutputFile() noexcept { m_files.close(rec.outFileNo); }
    bool outputFileOpen() const { return m_files.isOpen(rec.outFileNo); }
    // The transfer ended without writing what is held: memory and disk go now.
    void releaseHeld() noexcept { rec.pendingData.clear(); }
    // destFile is the path that the save prompt of this transfer returned, not a name from the caller: only
    // then may the desktop be asked to open it or its folder.
    bool destFileChosen() const { return !m_chosenFile.isEmpty() && rec.destFile == m_chosenFile; }
    // A prompt of this download waits for the user.
    bool promptOpen() const { return m_prompt != Prompt::None; }
    // No connection is open or being made and no prompt waits: a new download may take this one's place.
    bool ended() const;
    SocketLayer& sock() const { return *m_sock; }

    // extraLines (each ending in CR LF) go just before the blank line.
    static QByteArray buildRequest(const QByteArray& target, const QByteArray& hostName,
                                   const QByteArray& extraLines = {});
    static QByteArray FolderOfPath(const QByteArray& path);
    static void RemoveFile(const QByteArray& path) noexcept { OutputFiles::remove(path); }

    static constexpr int MaxHeaderBlock = 32767;

signals:
    // The socket handed over a chunk and its handling has ended (for tests and the fuzzer).
    void chunkHandled();

private:
    enum class Prompt { None, Save, Question, Message };

    void onSockConnect();
    void onDataArrival();
    void onSockClose();
    void onSockError(qint16 number, const QString& description);

    void connectToAddress();
    bool gatherHeaderBlock(QByteArray& chunk);
    bool followRedirect(const ResponseHead& head);
    void readHeader(QByteArray& chunk);
    void ChooseOutputFile();
    bool takeChosenFile();
    void showProgress(qsizetype chunkLength);
    void onChunkError(const Failure& failure);

    DownloadView& m_view;
    std::unique_ptr<SocketLayer> m_sock;
    OutputFiles m_files;
    Prompt m_prompt = Prompt::None;
    // A response header that has not arrived whole yet.
    QByteArray m_headerBlock;
    // The first chunk's body, waiting for the save prompt's answer.
    QByteArray m_firstBody;
    // What the save prompt of this transfer returned; empty until it has returned a name. Kept as the path,
    // not a flag, so that a name a caller writes into destFile afterwards never counts as chosen.
    QByteArray m_chosenFile;
    // Where the request goes: the caller's URL, or where the answers redirected it.
    std::unique_ptr<Address> m_address;
    // How the current connection reaches m_address.
    ProxyRoute m_route;
    int m_redirects = 0;
};
