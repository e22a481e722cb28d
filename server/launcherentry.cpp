#include "launcherentry.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

namespace {

const QString Interface = QStringLiteral("com.canonical.Unity.LauncherEntry");

} // namespace

LauncherEntry::LauncherEntry(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    m_interval.setSingleShot(true);
    m_interval.setInterval(IntervalMs);
    // What changed within the interval goes out at its end, and starts the next one.
    connect(&m_interval, &QTimer::timeout, this, [this] {
        if (m_changed)
            sendProgress();
    });
}

LauncherEntry::~LauncherEntry()
{
    if (m_visible)
        sendHidden();
}

void LauncherEntry::setTransfers(int count, qint64 received, qint64 total)
{
    if (count <= 0) {
        // At once, not at the interval's end: the last transfer has ended and nothing more is on its way.
        m_interval.stop();
        m_changed = false;
        m_count = 0;
        if (m_visible)
            sendHidden();
        return;
    }
    if (count == m_count && received == m_received && total == m_total && m_visible)
        return;
    m_count = count;
    m_received = received;
    m_total = total;
    m_changed = true;
    // The first report after a quiet interval goes out at once.
    if (!m_interval.isActive())
        sendProgress();
}

void LauncherEntry::sendProgress()
{
    const double progress = m_total > 0 ? std::clamp(double(m_received) / double(m_total), 0.0, 1.0) : 0.0;
    // count as a 64-bit integer, as the docks read it.
    const QVariantMap properties{
        {QStringLiteral("progress"), progress},
        {QStringLiteral("progress-visible"), true},
        {QStringLiteral("count"), qint64(m_count)},
        {QStringLiteral("count-visible"), true},
    };
    QDBusMessage update = QDBusMessage::createSignal(ObjectPath, Interface, QStringLiteral("Update"));
    update << AppUri << properties;
    m_bus.send(update);
    m_changed = false;
    m_visible = true;
    m_interval.start();
}

void LauncherEntry::sendHidden()
{
    const QVariantMap properties{
        {QStringLiteral("progress-visible"), false},
        {QStringLiteral("count-visible"), false},
    };
    QDBusMessage update = QDBusMessage::createSignal(ObjectPath, Interface, QStringLiteral("Update"));
    update << AppUri << properties;
    m_bus.send(update);
    m_visible = false;
}
