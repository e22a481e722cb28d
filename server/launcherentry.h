#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

// The progress of the running downloads on the taskbar or dock entry of the desktop entry, through the
// launcher entry signal that docks and task managers listen to. Updates are sent at most about once a
// second however often the transfers are reported; once none runs, one last update hides them.
class LauncherEntry final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LauncherEntry)

public:
    explicit LauncherEntry(const QDBusConnection& bus, QObject* parent = nullptr);
    // Hides the progress that is still shown.
    ~LauncherEntry() override;

    // COUNT downloads are transferring, which have RECEIVED bytes of the TOTAL they announced between them.
    // Cheap: call it on every change.
    void setTransfers(int count, qint64 received, qint64 total);

    static constexpr int IntervalMs = 1000;
    static inline const QString ObjectPath = QStringLiteral("/TarnwickExt/LauncherEntry");
    static inline const QString AppUri = QStringLiteral("application://TarnwickExt.intDownload.desktop");

private:
    void sendProgress();
    void sendHidden();

    QDBusConnection m_bus;
    QTimer m_interval;
    int m_count = 0;
    qint64 m_received = 0;
    qint64 m_total = 0;
    bool m_changed = false; // since the last update
    bool m_visible = false; // as the last update left it
};
