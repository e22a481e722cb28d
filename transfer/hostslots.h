#pragma once

#include <QByteArray>

// The connections this process has open to each host (host:port after redirects), so that all its downloads
// together never open more than MaxPerHost to one: servers ban clients that open too many. A download's first
// connection is counted but never refused; extra connections take only free slots. A slot is released when
// its holder goes.
class HostSlot final
{
public:
    static constexpr int MaxPerHost = 4;

    // A slot on host: always for a first connection (evenIfFull), else only when one is free (isHeld()).
    HostSlot(const QByteArray& host, bool evenIfFull);
    ~HostSlot();
    Q_DISABLE_COPY_MOVE(HostSlot)

    bool isHeld() const { return m_held; }
    // How many slots on host are held in the whole process.
    static int inUse(const QByteArray& host);

private:
    QByteArray m_host;
    bool m_held = false;
};
