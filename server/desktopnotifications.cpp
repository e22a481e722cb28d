#include "desktopnotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include <utility>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

// The desktop entry the notifications belong to, whose Icon= names the same icon.
const QString DesktopEntry = QStringLiteral(TARNWICK_APP_ID);

const QString DefaultAction = QStringLiteral("default");
const QString OpenAction = QStringLiteral("open");
const QString ShowInFolderAction = QStringLiteral("show-in-folder");
const QString RetryAction = QStringLiteral("retry");

// A server with body markup reads the body as a subset of HTML: a file name like "Rock & Roll <live>.mp3"
// must show as it is. Only the three characters every such server knows are escaped.
QString escapedMarkup(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus)
{
    // Any sender: each signal is matched against the unique name of the server that showed the
    // notification, which also keeps a client that merely emits such a signal from working the actions.
    // (Naming the well-known name here would make the toolkit ask the bus for its owner, blocking.)
    m_bus.connect(QString(), Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.connect(QString(), Path, Interface, QStringLiteral("ActivationToken"), this,
                  SLOT(onActivationToken(uint, QString, QDBusMessage)));
    m_bus.connect(QString(), Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
}

DesktopNotifications::~DesktopNotifications()
{
    m_bus.disconnect(QString(), Path, Interface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.disconnect(QString(), Path, Interface, QStringLiteral("ActivationToken"), this,
                     SLOT(onActivationToken(uint, QString, QDBusMessage)));
    m_bus.disconnect(QString(), Path, Interface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
}

void DesktopNotifications::notifyCompleted(quintptr key, const QString& fileName, Actions actions,
                                           const QString& note)
{
    Entry entry;
    entry.completed = true;
    entry.fileName = fileName;
    entry.reason = note;
    entry.actions = std::move(actions);
    notify(key, std::move(entry));
}

void DesktopNotifications::notifyFailed(quintptr key, const QString& fileName, const QString& reason,
                                        Actions actions)
{
    Entry entry;
    entry.fileName = fileName;
    entry.reason = reason;
    entry.actions.raise = std::move(actions.raise);
    entry.actions.retry = std::move(actions.retry);
    notify(key, std::move(entry));
}

void DesktopNotifications::withdraw(quintptr key)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    // Sent but not yet named: the answer finds the entry gone and closes the notification then.
    if (it->second.id != 0)
        close(it->second.server, it->second.id);
    m_entries.erase(it);
}

void DesktopNotifications::notify(quintptr key, Entry entry)
{
    withdraw(key);
    entry.serial = m_nextSerial++;
    Entry& held = m_entries.insert_or_assign(key, std::move(entry)).first->second;
    // Whether actions may be offered is known only from the server's capabilities, asked once.
    if (m_state == Capabilities::Known)
        send(key, held);
    else if (m_state == Capabilities::Unknown)
        askCapabilities();
}

void DesktopNotifications::askCapabilities()
{
    m_state = Capabilities::Asking;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("as")) {
            // No server, or none that works: what waited is dropped, and the next notification asks again
            // (a server may have started by then).
            m_state = Capabilities::Unknown;
            std::erase_if(m_entries, [](const auto& item) { return !item.second.sent; });
            return;
        }
        m_state = Capabilities::Known;
        m_capabilities = reply.arguments().constFirst().toStringList();
        m_capabilitiesFrom = reply.service();
        sendWaiting();
    });
}

void DesktopNotifications::sendWaiting()
{
    for (auto& [key, entry] : m_entries)
        if (!entry.sent)
            send(key, entry);
}

void DesktopNotifications::send(quintptr key, Entry& entry)
{
    entry.sent = true;
    const bool markup = m_capabilities.contains(QStringLiteral("body-markup"));
    QString body = markup ? escapedMarkup(entry.fileName) : entry.fileName;
    if (!entry.completed || !entry.reason.isEmpty())
        body += u'\n' + (markup ? escapedMarkup(entry.reason) : entry.reason);

    QStringList actions;
    if (m_capabilities.contains(QStringLiteral("actions"))) {
        if (entry.actions.raise)
            actions << DefaultAction << QStringLiteral("Show");
        if (entry.completed && entry.actions.open)
            actions << OpenAction << QStringLiteral("Open");
        if (entry.completed && entry.actions.showInFolder)
            actions << ShowInFolderAction << QStringLiteral("Show in folder");
        if (!entry.completed && entry.actions.retry)
            actions << RetryAction << QStringLiteral("Retry");
    }
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), DesktopEntry},
        {QStringLiteral("category"),
         entry.completed ? QStringLiteral("transfer.complete") : QStringLiteral("transfer.error")},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    call << QStringLiteral("TarnwickExt") << uint(0) << DesktopEntry
         << (entry.completed ? QStringLiteral("Download complete") : QStringLiteral("Download failed"))
         << body << actions << hints << int(-1);

    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key, serial = entry.serial](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                const auto it = m_entries.find(key);
                const bool current = it != m_entries.end() && it->second.serial == serial;
                if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u")) {
                    if (current)
                        m_entries.erase(it);
                    return;
                }
                const uint id = reply.arguments().constFirst().toUInt();
                // Another server than the one whose capabilities are known: they are asked again next time.
                if (reply.service() != m_capabilitiesFrom && m_state == Capabilities::Known)
                    m_state = Capabilities::Unknown;
                if (!current) {
                    close(reply.service(), id); // withdrawn while it was on its way
                    return;
                }
                it->second.id = id;
                it->second.server = reply.service();
            });
}

void DesktopNotifications::close(const QString& server, uint id)
{
    // To the server that showed it: a server that has taken the name since may have given the id to
    // another program's notification. Nobody waits for the answer.
    QDBusMessage call =
        QDBusMessage::createMethodCall(server, Path, Interface, QStringLiteral("CloseNotification"));
    call << id;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}

std::map<quintptr, DesktopNotifications::Entry>::iterator
DesktopNotifications::shown(const QDBusMessage& signal, uint id)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->second.id == id && id != 0 && it->second.server == signal.service())
            return it;
    return m_entries.end();
}

void DesktopNotifications::onActivationToken(uint id, const QString& token, const QDBusMessage& message)
{
    // It comes just before the action it goes with.
    if (const auto it = shown(message, id); it != m_entries.end())
        it->second.activationToken = token.toUtf8();
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action, const QDBusMessage& message)
{
    const auto it = shown(message, id);
    if (it == m_entries.end())
        return;
    Entry& entry = it->second;
    const QByteArray token = std::exchange(entry.activationToken, {});
    std::function<void(const QByteArray&)> run;
    if (action == DefaultAction)
        run = entry.actions.raise;
    else if (action == OpenAction && entry.completed)
        run = entry.actions.open;
    else if (action == ShowInFolderAction && entry.completed)
        run = entry.actions.showInFolder;
    else if (action == RetryAction && !entry.completed)
        run = entry.actions.retry;
    // A copy: the action may well withdraw the notification it came from.
    if (run)
        run(token);
}

void DesktopNotifications::onNotificationClosed(uint id, uint /*reason*/, const QDBusMessage& message)
{
    if (const auto it = shown(message, id); it != m_entries.end())
        m_entries.erase(it);
}
