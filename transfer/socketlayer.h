#pragma once

#include <QByteArray>
#include <QtGlobal>

// What the transfer engine calls on the window's TCP client socket.
class SocketLayer
{
public:
    virtual ~SocketLayer() = default;

    // Starts connecting and returns at once; fails at once when the socket is not closed.
    virtual void Connect(const QByteArray& remoteHost, qint16 remotePort) = 0;
    // Sends every byte, in order, nothing added.
    virtual void SendData(const QByteArray& data) = 0;
    // Everything received and not yet handed over.
    virtual QByteArray GetData() = 0;
    // Closes the connection or gives up the attempt; does nothing when closed already.
    virtual void Close() = 0;

    // While held, arrivals wait: a receiver that lets events run inside its handler holds them, so that
    // chunks are not handled one stack level deeper each.
    virtual void holdArrivals() = 0;
    virtual void releaseArrivals() = 0;
};
