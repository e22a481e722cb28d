#pragma once

#include "helddata.h"

#include <QByteArray>
#include <QtGlobal>

enum class RecvState : quint8 {
    AwaitingHeader = 0, // the next chunk is the beginning of the response
    Holding = 1,        // the first chunk is being handled; later chunks are held
    Writing = 2,        // the output file is open (or was closed at the end); chunks go straight to it
};

// The state of the download in progress. It outlives the window on the screen; each download start puts it
// back to its start state, except fileURL, destFile and outFileNo.
struct TransferRecord
{
    QByteArray fileURL;
    QByteArray destFile;
    RecvState recvState = RecvState::AwaitingHeader;
    qint16 outFileNo = 0;
    qint64 fileSize = 0;
    qint64 bytesReceived = 0;
    qint32 meterTicks = 0;
    HeldData pendingData;
};
