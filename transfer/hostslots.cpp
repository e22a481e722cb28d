/*
 * Keeps one process-wide count per host, raised by a HostSlot that gets its slot and lowered when
 * that one is destroyed.
 */
#include "hostslots.h"

#include <QHash>

namespace {

// Only the window's thread opens connections.
QHash<QByteArray, int>& counts()
{
    static QHash<QByteArray, int> held;
    return held;
}

} // namespace

HostSlot::HostSlot(const QByteArray& host, bool evenIfFull) : m_host(host)
{
    if (!evenIfFull && inUse(host) >= MaxPerHost)
        return;
    ++counts()[host];
    m_held = true;
}

HostSlot::~HostSlot()
{
    if (!isHeld())
        return;
    const auto it = counts().find(m_host);
    // The entry goes at zero, so the map keeps only hosts in use.
    if (it != counts().end() && --*it <= 0)
        counts().erase(it);
}

int HostSlot::inUse(const QByteArray& host)
{
    return counts().value(host);
}
