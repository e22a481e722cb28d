#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

class QDBusMessage;

// The desktop's notifications of downloads that have ended, through the notification server on the session
// bus. Every call to it is asynchronous and bounded by a timeout: where there is no notification server, or
// one that fails or never answers, nothing is shown and nothing waits. Nothing here keeps the process.
class DesktopNotifications final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopNotifications)

public:
    // What the notification's actions do. Each gets the activation token the notification server handed
    // over with the action (empty when it gave none), with which the window may take the focus. An action
    // whose function is empty is not offered.
    struct Actions
    {
        std::function<void(const QByteArray& activationToken)> raise;        // "Show": the download's window
        std::function<void(const QByteArray& activationToken)> open;         // what the window's Open does
        std::function<void(const QByteArray& activationToken)> showInFolder; // what its Goto does
        std::function<void(const QByteArray& activationToken)> retry;        // what its Retry does
    };

    explicit DesktopNotifications(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // Shows that the download KEY stands for has completed (or failed, for the reason its caption shows; a
    // failure offers raise and retry only). A key has one notification at a time: a new one takes the place
    // of the one before, which is closed. A completed one's note (what a check proved) is the body's second
    // line.
    void notifyCompleted(quintptr key, const QString& fileName, Actions actions, const QString& note = {});
    void notifyFailed(quintptr key, const QString& fileName, const QString& reason, Actions actions);
    // The download has gone: its notification is closed (as soon as the notification server has named it)
    // and its actions do nothing any more.
    void withdraw(quintptr key);

    // The notifications still held: shown, or waiting for the notification server.
    int tracked() const { return int(m_entries.size()); }

    // How long a call to the notification server may take before it counts as failed.
    static constexpr int CallTimeoutMs = 5000;

private slots:
    void onActionInvoked(uint id, const QString& action, const QDBusMessage& message);
    void onActivationToken(uint id, const QString& token, const QDBusMessage& message);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    struct Entry
    {
        quint64 serial = 0; // tells this notification from a later one of the same key
        bool completed = false;
        bool sent = false;
        QString fileName;
        QString reason; // why it failed, or what a check of the completed file proved
        Actions actions;
        uint id = 0;    // 0 until the notification server has answered
        QString server; // the unique name of the notification server that showed it
        QByteArray activationToken;
    };
    enum class Capabilities { Unknown, Asking, Known };

    void notify(quintptr key, Entry entry);
    void askCapabilities();
    void sendWaiting();
    void send(quintptr key, Entry& entry);
    void close(const QString& server, uint id);
    std::map<quintptr, Entry>::iterator shown(const QDBusMessage& signal, uint id);

    QDBusConnection m_bus;
    Capabilities m_state = Capabilities::Unknown;
    QStringList m_capabilities;
    QString m_capabilitiesFrom; // the unique name of the notification server that listed them
    std::map<quintptr, Entry> m_entries;
    quint64 m_nextSerial = 1;
};
