#pragma once

#include "outputfiles.h"
#include "transferrecord.h"

#include <QByteArray>
#include <QString>

class Failure;
class WindowPort;

// The handlers of one download: starting the connection, sending the request, reading the response,
// asking for the output file and writing the body. They keep their state in the record and reach the window
// only through WindowPort.
class TransferEngine final
{
public:
    explicit TransferEngine(WindowPort& window) : m_win(window) {}
    Q_DISABLE_COPY_MOVE(TransferEngine)

    TransferRecord rec;

    // Resets the record and starts connecting to port 80 of the URL's host; any failure unloads the window.
    void StartConnect();
    // The connection stands: the request goes out in one piece. Any failure ends it silently.
    void onSockConnect();
    // One chunk has arrived.
    void onDataArrival();
    // Closes the file open under outFileNo; does nothing when none is.
    void closeOutputFile() noexcept { m_files.close(rec.outFileNo); }
    bool outputFileOpen() const { return m_files.isOpen(rec.outFileNo); }
    // The transfer ended without writing what is held (the window was unloaded): memory and disk go now.
    void releaseHeld() noexcept { rec.pendingData.clear(); }
    // destFile is the path that the save prompt of this transfer returned, not a name from the caller: only
    // then may the desktop be asked to open it or its folder.
    bool destFileChosen() const { return !m_chosenFile.isEmpty() && rec.destFile == m_chosenFile; }

    static QByteArray buildRequest(const QByteArray& target, const QByteArray& hostName);
    static QString PercentText(qint32 received, qint32 size);
    static QByteArray FolderOfPath(const QByteArray& path);
    static void RemoveFile(const QByteArray& path) noexcept { OutputFiles::remove(path); }

    static constexpr qint16 HttpPort = 80;
    static constexpr int MaxHeaderBlock = 32767;

private:
    enum class SaveOutcome { FileOpen, Abandoned };

    bool gatherHeaderBlock(QByteArray& chunk);
    bool readHeader(QByteArray& chunk);
    SaveOutcome ChooseOutputFile();
    void showProgress(qsizetype chunkLength);
    void onChunkError(const Failure& failure);
    void letEventsRun();
    void closeSock();
    QByteArray hostName() const;

    WindowPort& m_win;
    OutputFiles m_files;
    // Save prompts open beneath the handler on the stack (nested chunks can come in there).
    int m_promptDepth = 0;
    // A response header that has not arrived whole yet.
    QByteArray m_headerBlock;
    // What the save prompt of this transfer returned; empty until it has returned a name. Kept as the path,
    // not a flag, so that a name a caller writes into destFile afterwards never counts as chosen.
    QByteArray m_chosenFile;
};
