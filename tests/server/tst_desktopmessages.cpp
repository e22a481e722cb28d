// What the server tells the desktop, over a session bus of the test's own: the notifications of ended
// downloads, shown by a notification server that stands in for the desktop's, and the progress on the
// taskbar's entry.

#include "desktopnotifications.h"
#include "download.h"
#include "downloadcontroller.h"
#include "downloadserver.h"
#include "downloadwindow.h"
#include "launcherentry.h"
#include "testpeer.h"
#include "windowtesting.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>

namespace {

// Once the bus has answered, it has dealt with all that BUS sent before.
void roundTrip(const QDBusConnection& bus)
{
    // The call blocks until the reply is in. A bus daemon handles the messages of one connection
    // in the order they were sent, so a reply to GetId proves that signals and match rules sent
    // earlier over BUS have been taken in. The id itself is of no interest and is dropped. It says
    // nothing about messages sent over another connection.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
}

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

// The desktop's notification server: lists the capabilities it is given, records what it is asked, and
// answers, fails, or never answers.
class NotificationServer final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Fail breaks GetCapabilities and FailNotify breaks Notify, both with an error reply. Silent
    // leaves GetCapabilities without an answer, so its caller runs into its own timeout.
    // HoldNotify keeps the answers to Notify back until release(), which opens the time in which a
    // notification is shown but its id is not yet known to the client.
    enum class Mode { Answer, Fail, FailNotify, Silent, HoldNotify };

    // Tests must check REGISTERED after construction: it stays false when the object path or the
    // bus name could not be had, for example while an earlier instance still owns the name.
    NotificationServer(const QDBusConnection& bus, QStringList capabilities, Mode mode = Mode::Answer)
        : m_bus(bus), capabilities(std::move(capabilities)), mode(mode)
    {
        // The object is exported before the name is taken, so a client that sees the name appear
        // finds the object behind it. With && the name is not even asked for when the object could
        // not be registered.
        registered = m_bus.registerObject(Path, this, QDBusConnection::ExportAllSlots) &&
                     m_bus.registerService(Service);
    }
    // Each test makes its own server on the shared desktop connection, so the name and the path
    // have to be free again for the next one. The name goes first, in the reverse order of the
    // constructor, so that it never stands without an object.
    ~NotificationServer() override
    {
        m_bus.unregisterService(Service);
        m_bus.unregisterObject(Path);
    }

    // Goes out over the server's own connection, so the bus stamps it with the sender that owns
    // the notification service. It also stays in order with the method replies of that connection:
    // a client gets the reply to Notify, and with it the id, before a signal sent here afterwards.
    void emitSignal(const QString& name, const QVariantList& arguments) const
    {
        QDBusMessage signal = QDBusMessage::createSignal(Path, Interface, name);
        signal.setArguments(arguments);
        m_bus.send(signal);
    }
    // Answers the Notify calls held so far.
    void release()
    {
        // The exchange empties the list before the replies go out, so each held call is answered
        // once and a second release() with nothing held does nothing. The reply carries the id as
        // uint, the type Notify declares, since the slot's own return value was not sent.
        for (const auto& [call, id] : std::exchange(m_held, {}))
            m_bus.send(call.createReply(QVariant::fromValue(id)));
    }
    // The id of the Notify call INDEX.
    static uint idOf(qsizetype index) { return FirstId + uint(index); }
    // Needs at least one recorded Notify call. After three calls the last index is 2 and the id is
    // 43.
    uint lastId() const { return idOf(notifies.size() - 1); }

    // Ids follow from the order of the calls alone: 41 for the first, 42 for the second. A test
    // can therefore work out an id without asking the client under test, as long as it knows the
    // order in which its notifications arrived.
    static constexpr uint FirstId = 41;

    QDBusConnection m_bus;
    // Read anew at each GetCapabilities call, and like the mode open to the test to change.
    QStringList capabilities;
    Mode mode;
    // True once both the object and the name are registered.
    bool registered = false;
    // Lets a test see whether the client asks for the capabilities again or keeps the first
    // answer.
    int capabilityCalls = 0;
    // The whole messages are kept, not just the arguments, so that a test can check the signature
    // that went over the bus as well. Calls that are failed or held are in here too.
    QList<QDBusMessage> notifies;
    // The ids asked to be closed, in order and with duplicates kept, so comparing against a list
    // of one id also proves that it was closed once.
    QList<uint> closed;

public slots:
    // ExportAllSlots makes this callable over the bus under the slot's own name, which is why it
    // is written as the notification interface spells it.
    QStringList GetCapabilities()
    {
        ++capabilityCalls;
        // Once an error reply is sent, or the reply is marked as delayed, QtDBus does not send the
        // return value. The return at the end therefore reaches the caller in the other modes
        // alone.
        if (mode == Mode::Fail)
            sendErrorReply(QDBusError::Failed, QStringLiteral("broken"));
        else if (mode == Mode::Silent)
            setDelayedReply(true); // and never answered
        return capabilities;
    }
    // The parameter types are the contract: QtDBus matches an incoming call to a slot by its
    // signature, here "susssasa{sv}i". Changing a type would leave the client's call without a
    // slot, and it would be answered with an error instead of being recorded. The values are
    // unnamed because they are read from the recorded message.
    uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
                const QVariantMap&, int)
    {
        // Recorded before the mode is looked at, so a failed or held call counts as well. The id
        // below depends on this order too, as lastId() reads the list that has just grown.
        notifies.append(message());
        const uint id = lastId();
        if (mode == Mode::FailNotify)
            sendErrorReply(QDBusError::Failed, QStringLiteral("broken"));
        // The message is kept with its id because the reply is built from the call later, when
        // message() no longer refers to it.
        if (mode == Mode::HoldNotify) {
            setDelayedReply(true);
            m_held.append({message(), id});
        }
        return id;
    }
    // Any id is taken, also one that was never given out, so a wrong close shows up in the list
    // rather than being lost.
    void CloseNotification(uint id) { closed.append(id); }

private:
    // The unanswered Notify calls, each with the id it will be given. Filled in HoldNotify mode
    // and emptied by release().
    QList<std::pair<QDBusMessage, uint>> m_held;
};

// The launcher entry updates that reach another client of the bus.
class UpdateRecorder final : public QObject
{
    Q_OBJECT

public:
    // One signal taken apart: the object path it came from, the application it is about and the
    // properties it sets. The properties are those of this signal alone; nothing is merged with
    // earlier updates.
    struct Update
    {
        QString path;
        QString appUri;
        QVariantMap properties;
    };

    // Create the recorder before the entry it watches, as signals sent before the subscription are
    // not delivered later.
    explicit UpdateRecorder(const QDBusConnection& bus) : m_bus(bus)
    {
        // No sender is named, so an update counts whichever client it comes from. The slot takes
        // the whole message, which lets it see the path and the signature besides the arguments.
        m_bus.connect(QString(), LauncherEntry::ObjectPath,
                      QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), this,
                      SLOT(record(QDBusMessage)));
        roundTrip(m_bus); // the subscription is in place
    }
    // The connection outlives the recorder, so the match is taken off again. The arguments repeat
    // those of connect(), since they are what identifies the subscription.
    ~UpdateRecorder() override
    {
        m_bus.disconnect(QString(), LauncherEntry::ObjectPath,
                         QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), this,
                         SLOT(record(QDBusMessage)));
    }

    // Grows in step with SIGNATURES: the same index in both means the same signal.
    QList<Update> updates;
    // The D-Bus types as they were on the wire, which the converted values in UPDATES no longer
    // show in full.
    QStringList signatures;

private slots:
    void record(const QDBusMessage& message)
    {
        // value(0) and value(1) give an invalid variant for a missing argument, where indexing
        // would run past the list. The map arrives still marshalled, as a QDBusArgument, because a
        // nested a{sv} is not unpacked by message.arguments(); qdbus_cast does that.
        signatures.append(message.signature());
        const QVariantList args = message.arguments();
        updates.append({message.path(), args.value(0).toString(),
                        qdbus_cast<QVariantMap>(args.value(1).value<QDBusArgument>())});
    }

private:
    QDBusConnection m_bus;
};

// Runs each case against real D-Bus traffic on a private bus. Three connections play the program,
// the desktop and a bystander, so the bus gives each its own sender name. Qt Test calls init()
// before each row, and a _data slot supplies the rows of the slot of the same name. Where
// something must not happen, the tests send a later message whose effect can be seen and wait for
// that instead of sleeping.
class tst_DesktopMessages final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void notification_data();
    void notification();
    void verifiedCompletion_data();
    void verifiedCompletion();
    void action_data();
    void action();
    void withdraw_data();
    void withdraw();
    void noWorkingServer_data();
    void noWorkingServer();
    void progressValues_data();
    void progressValues();
    void progressCoalescedThenHidden();
    void oldNotificationAfterNewCall_data();
    void oldNotificationAfterNewCall();
    void finishingFailsAfterClose();
    void retryFromNotification();

private:
    // Which of the actions ran, and with which token: "raise tok".
    DesktopNotifications::Actions recordingActions(QStringList& ran, const QString& tag = QString()) const;

    // Null when the daemon could not be started, which init() turns into a skip.
    std::unique_ptr<QProcess> m_busDaemon;
    // Optional because a connection can be made only once the daemon has printed its address;
    // empty until then, and for good when there is no daemon.
    std::optional<QDBusConnection> m_app;     // the server's
    std::optional<QDBusConnection> m_desktop; // the notification server's and the dock's
    std::optional<QDBusConnection> m_other;   // another client's
};

void tst_DesktopMessages::initTestCase()
{
    // Starts the bus and opens the three connections. A missing daemon is no failure: the pointer
    // is reset and the function returns, and init() then skips the tests. Once the bus has given
    // its address, a connection that fails does fail the run.
    m_busDaemon = std::make_unique<QProcess>();
    // The bus goes with the test, also when the test dies.
    m_busDaemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // With --nofork the started process stays the daemon itself, so terminate() and the death
    // signal reach it. The address is printed to file descriptor 1, the standard output that
    // QProcess reads.
    m_busDaemon->start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_busDaemon->waitForStarted(5000) || !m_busDaemon->waitForReadyRead(5000)) {
        m_busDaemon.reset();
        return;
    }
    // The line ends in a newline that is not part of the address, hence trimmed().
    const QString address = QString::fromUtf8(m_busDaemon->readLine().trimmed());
    // Qt keeps connections by name, and a name already in use would give back the existing one.
    // The three different names are what makes these three clients in the eyes of the bus.
    m_app = QDBusConnection::connectToBus(address, QStringLiteral("tarnwick-test-app"));
    m_desktop = QDBusConnection::connectToBus(address, QStringLiteral("tarnwick-test-desktop"));
    m_other = QDBusConnection::connectToBus(address, QStringLiteral("tarnwick-test-other"));
    QVERIFY2(m_app->isConnected(), qPrintable(m_app->lastError().message()));
    QVERIFY2(m_desktop->isConnected(), qPrintable(m_desktop->lastError().message()));
    QVERIFY2(m_other->isConnected(), qPrintable(m_other->lastError().message()));
}

void tst_DesktopMessages::cleanupTestCase()
{
    // The connections are closed while the daemon is still there. The name has to be read before
    // reset(), and disconnectFromBus() drops the entry Qt holds under it. Connections that were
    // never made are passed over.
    for (std::optional<QDBusConnection>* bus : {&m_app, &m_desktop, &m_other}) {
        if (*bus)
            QDBusConnection::disconnectFromBus((*bus)->name());
        bus->reset();
    }
    if (m_busDaemon) {
        // Waiting here keeps QProcess from being destroyed while its process still runs.
        m_busDaemon->terminate();
        m_busDaemon->waitForFinished(5000);
    }
}

void tst_DesktopMessages::init()
{
    // QSKIP works from init() and skips the test about to run. It stands here so that the tests
    // may dereference the connections without a check of their own.
    if (!m_busDaemon)
        QSKIP("dbus-daemon is not at hand");
}

DesktopNotifications::Actions tst_DesktopMessages::recordingActions(QStringList& ran,
                                                                    const QString& tag) const
{
    // The list is held by reference and must still exist whenever an action runs; the tag is
    // copied. NAME can stay a bare pointer because it is given string literals, which last as long
    // as the program.
    const auto recorder = [&ran, tag](const char* name) {
        return [&ran, tag, name](const QByteArray& token) {
            // Without a token the entry would end in a blank, which trimmed() takes off: "raise "
            // becomes "raise". With the tag "a-" and no token it is "a-raise".
            ran.append((tag + QLatin1String(name) + u' ' + QString::fromUtf8(token)).trimmed());
        };
    };
    // The order follows the members of Actions; a swapped pair would record one action under the
    // other's name.
    return {recorder("raise"), recorder("open"), recorder("showInFolder"), recorder("retry")};
}

// Each ending as the notification server gets it, with and without actions and body markup.
void tst_DesktopMessages::notification_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("category");

    // Holds no character that markup would change, so the same text is expected with and without
    // "body-markup".
    const QString reason = QStringLiteral("The server answered 404 Not Found");
    const QStringList plain{QStringLiteral("body"), QStringLiteral("persistence")};
    const QStringList withActions{QStringLiteral("actions"), QStringLiteral("body")};
    const QStringList withMarkup{QStringLiteral("actions"), QStringLiteral("body"),
                                 QStringLiteral("body-markup")};
    // One flat list of pairs, the key that ActionInvoked sends back followed by the label for the
    // user: six strings for three actions.
    const QStringList allActions{QStringLiteral("default"),        QStringLiteral("Show"),
                                 QStringLiteral("open"),           QStringLiteral("Open"),
                                 QStringLiteral("show-in-folder"), QStringLiteral("Show in folder")};
    const QStringList failedActions{QStringLiteral("default"), QStringLiteral("Show"),
                                    QStringLiteral("retry"), QStringLiteral("Retry")};
    // Has a letter outside ASCII and the characters & < and >, so that both the encoding and the
    // escaping are tried. As plain text it must arrive unchanged; with body markup "& <live>" must
    // arrive as "&amp; &lt;live&gt;".
    const QString song = QStringLiteral("Caf\u00e9 & <live>.mp3");
    const QString complete = QStringLiteral("Download complete");
    const QString failed = QStringLiteral("Download failed");
    const QString transferComplete = QStringLiteral("transfer.complete");
    const QString transferError = QStringLiteral("transfer.error");

    QTest::newRow("completed, no actions")
        << true << plain << song << complete << song << QStringList() << transferComplete;
    QTest::newRow("completed, actions")
        << true << withActions << song << complete << song << allActions << transferComplete;
    QTest::newRow("failed, no actions")
        << false << plain << song << failed << (song + u'\n' + reason) << QStringList() << transferError;
    QTest::newRow("failed, actions") << false << withActions << song << failed << (song + u'\n' + reason)
                                     << failedActions << transferError;
    QTest::newRow("completed, markup")
        << true << withMarkup << song << complete << QStringLiteral("Caf\u00e9 &amp; &lt;live&gt;.mp3")
        << allActions << transferComplete;
    QTest::newRow("failed, markup") << false << withMarkup << QStringLiteral("a<b>.mp3") << failed
                                    << (QStringLiteral("a&lt;b&gt;.mp3\n") + reason) << failedActions
                                    << transferError;
}

void tst_DesktopMessages::notification()
{
    QFETCH(bool, completed);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, fileName);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    QFETCH(QStringList, actions);
    QFETCH(QString, category);

    // Made before the notifications, so the service is on the bus when the first ending is
    // reported.
    NotificationServer server(*m_desktop, capabilities);
    QVERIFY(server.registered);
    DesktopNotifications notifications(*m_app);
    QStringList ran;
    if (completed)
        notifications.notifyCompleted(1, fileName, recordingActions(ran));
    else
        notifications.notifyFailed(1, fileName, QStringLiteral("The server answered 404 Not Found"),
                                   recordingActions(ran));

    QTRY_COMPARE(server.notifies.size(), 1);
    const QDBusMessage notify = server.notifies.constFirst();
    // Checked apart from the values, since a number sent with the wrong integer type would still
    // compare equal after toUInt() or toInt().
    QCOMPARE(notify.signature(), QStringLiteral("susssasa{sv}i"));
    const QVariantList args = notify.arguments();
    QCOMPARE(args.size(), 8);
    QCOMPARE(args[0].toString(), QStringLiteral("TarnwickExt"));
    // Zero means that no earlier notification is replaced.
    QCOMPARE(args[1].toUInt(), 0u);
    QCOMPARE(args[2].toString(), QStringLiteral("TarnwickExt.intDownload"));
    QCOMPARE(args[3].toString(), summary);
    QCOMPARE(args[4].toString(), body);
    QCOMPARE(args[5].toStringList(), actions);
    // The nested map is still marshalled and has to be unpacked before it can be compared.
    // Comparing the whole map also catches a hint too many.
    const QVariantMap hints = qdbus_cast<QVariantMap>(args[6].value<QDBusArgument>());
    const QVariantMap expectedHints{
        {QStringLiteral("desktop-entry"), QStringLiteral("TarnwickExt.intDownload")},
        {QStringLiteral("category"), category}};
    QCOMPARE(hints, expectedHints);
    // -1 leaves it to the notification server when the notification expires.
    QCOMPARE(args[7].toInt(), -1);

    // A second ending asks nothing more.
    notifications.notifyCompleted(2, fileName, {});
    // The second Notify has arrived by now, so any second question about the capabilities that
    // came before it would have been counted.
    QTRY_COMPARE(server.notifies.size(), 2);
    QCOMPARE(server.capabilityCalls, 1);
    // Showing a notification must not run any of its actions.
    QVERIFY(ran.isEmpty());
}

void tst_DesktopMessages::verifiedCompletion_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");
    // The same file name in both rows: its angle brackets stay as they are in plain text and are
    // escaped once the server lists "body-markup". The line break between the name and the check
    // is kept in both.
    QTest::newRow("plain") << QStringList{QStringLiteral("body")}
                           << QStringLiteral("a<b>.mp3\nsha-256 verified");
    QTest::newRow("markup") << QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
                            << QStringLiteral("a&lt;b&gt;.mp3\nsha-256 verified");
}

// A completed file whose digest was checked says so on the body's second line.
void tst_DesktopMessages::verifiedCompletion()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);
    NotificationServer server(*m_desktop, capabilities);
    QVERIFY(server.registered);
    DesktopNotifications notifications(*m_app);
    // The actions are left empty; the last argument is the text for the second line.
    notifications.notifyCompleted(1, QStringLiteral("a<b>.mp3"), {}, QStringLiteral("sha-256 verified"));
    QTRY_COMPARE(server.notifies.size(), 1);
    QCOMPARE(server.notifies.constFirst().arguments().value(3).toString(),
             QStringLiteral("Download complete"));
    QCOMPARE(server.notifies.constFirst().arguments().value(4).toString(), body);
}

// The signals the notification server sends when the user picks an action, and what runs.
void tst_DesktopMessages::action_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("token");       // sent before the first action, when not empty
    QTest::addColumn<QStringList>("invoked"); // the actions, in turn
    QTest::addColumn<bool>("fromOther");      // sent by a client that is not the notification server
    QTest::addColumn<QStringList>("ran");

    const QString tok = QStringLiteral("wayland-token-7");
    QTest::newRow("default raises, with the token")
        << true << tok << QStringList{QStringLiteral("default")} << false
        << QStringList{QStringLiteral("raise wayland-token-7")};
    QTest::newRow("open") << true << QString() << QStringList{QStringLiteral("open")} << false
                          << QStringList{QStringLiteral("open")};
    QTest::newRow("show in folder") << true << tok << QStringList{QStringLiteral("show-in-folder")} << false
                                    << QStringList{QStringLiteral("showInFolder wayland-token-7")};
    // The token is used up by "open", so the "default" that follows on the same notification is
    // recorded without one.
    QTest::newRow("a token goes with one action only")
        << true << tok << QStringList{QStringLiteral("open"), QStringLiteral("default")} << false
        << QStringList{QStringLiteral("open wayland-token-7"), QStringLiteral("raise")};
    QTest::newRow("failed: raise") << false << QString() << QStringList{QStringLiteral("default")} << false
                                   << QStringList{QStringLiteral("raise")};
    // These keys are known ones but were not offered on a failed download, so they must not run
    // even when a server sends them.
    QTest::newRow("failed: no open") << false << QString()
                                     << QStringList{QStringLiteral("open"), QStringLiteral("show-in-folder")}
                                     << false << QStringList();
    QTest::newRow("failed: retry") << false << tok << QStringList{QStringLiteral("retry")} << false
                                   << QStringList{QStringLiteral("retry wayland-token-7")};
    QTest::newRow("completed: no retry")
        << true << QString() << QStringList{QStringLiteral("retry")} << false << QStringList();
    QTest::newRow("unknown action") << true << QString() << QStringList{QStringLiteral("delete")} << false
                                    << QStringList();
    // Names the right id and valid actions; what is wrong is the sender alone.
    QTest::newRow("from another client")
        << true << tok << QStringList{QStringLiteral("default"), QStringLiteral("open")} << true
        << QStringList();
}

void tst_DesktopMessages::action()
{
    QFETCH(bool, completed);
    QFETCH(QString, token);
    QFETCH(QStringList, invoked);
    QFETCH(bool, fromOther);
    QFETCH(QStringList, ran);

    NotificationServer server(*m_desktop, {QStringLiteral("actions")});
    QVERIFY(server.registered);
    DesktopNotifications notifications(*m_app);
    QStringList actual;
    // Another download's notification, whose actions never run here.
    QStringList bystander;
    // Shown first and so given id 41; the notification under test is the second, with id 42. An
    // action that ran for the wrong download would land in BYSTANDER.
    notifications.notifyCompleted(1, QStringLiteral("other.mp3"), recordingActions(bystander));
    if (completed)
        notifications.notifyCompleted(2, QStringLiteral("a.mp3"), recordingActions(actual));
    else
        notifications.notifyFailed(2, QStringLiteral("a.mp3"), QStringLiteral("Refused"),
                                   recordingActions(actual));
    QTRY_COMPARE(server.notifies.size(), 2);
    const uint id = server.idOf(1);

    // The notification's id is known here once an action on it runs.
    server.emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    // The server has seen both calls, but that does not yet mean the client has handled the
    // replies. An action that runs proves it knows the id, so the signals below are not ignored
    // merely for coming too early. Its "raise" is cleared, as it is no part of the row.
    QTRY_COMPARE(actual.size(), 1);
    actual.clear();

    // Unlike the server's emitSignal(), this picks the connection and thereby the sender the
    // client sees. Path, interface and arguments are the same either way.
    const auto emitSignal = [&](const QString& name, const QVariantList& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(Path, Interface, name);
        signal.setArguments(arguments);
        (fromOther ? *m_other : *m_desktop).send(signal);
    };
    // The token has to be sent before the action it belongs to, as the client joins the two by
    // their order and the id.
    if (!token.isEmpty())
        emitSignal(QStringLiteral("ActivationToken"), {id, token});
    for (const QString& action : std::as_const(invoked))
        emitSignal(QStringLiteral("ActionInvoked"), {id, action});
    // Order holds within one connection, not between two, so without this the closing could
    // overtake the other client's signals and the row would prove nothing.
    if (fromOther)
        roundTrip(*m_other); // its signals are on their way before the closing below
    // The notification server's closing comes after them, and the notification is then forgotten.
    server.emitSignal(QStringLiteral("NotificationClosed"), {id, 2u});
    // Two were tracked and the bystander's is left. As the closing was sent last, the signals
    // before it have been handled by now, so comparing is final also for the rows where nothing
    // may run.
    QTRY_COMPARE(notifications.tracked(), 1);
    QCOMPARE(actual, ran);
    QVERIFY(bystander.isEmpty());
}

// A notification whose download has gone is closed, also when it goes before the notification server has
// named it, or when the same download ends again; its actions do nothing any more.
void tst_DesktopMessages::withdraw_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("withdrawn") << QStringLiteral("withdraw");
    QTest::newRow("withdrawn before the answer") << QStringLiteral("early");
    QTest::newRow("ended again") << QStringLiteral("again");
}

void tst_DesktopMessages::withdraw()
{
    QFETCH(QString, how);
    // HoldNotify is needed for this row alone: it lets withdraw() be called while the client is
    // still waiting for the id.
    const bool early = how == QLatin1String("early");

    NotificationServer server(*m_desktop, {QStringLiteral("actions")},
                              early ? NotificationServer::Mode::HoldNotify
                                    : NotificationServer::Mode::Answer);
    QVERIFY(server.registered);
    DesktopNotifications notifications(*m_app);
    QStringList ran;
    notifications.notifyCompleted(1, QStringLiteral("a.mp3"), recordingActions(ran, QStringLiteral("a-")));
    QTRY_COMPARE(server.notifies.size(), 1);
    const uint id = server.idOf(0);

    // The client forgets the notification at once, although it cannot close what has no id yet.
    // The answer let out by release() brings id 41, and the close must follow from that.
    if (early) {
        notifications.withdraw(1);
        QCOMPARE(notifications.tracked(), 0);
        server.release();
    } else {
        // An action that runs shows that the id has arrived, so these rows really take the path
        // where the notification can be closed straight away.
        server.emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
        QTRY_COMPARE(ran, QStringList{QStringLiteral("a-raise")});
        if (how == QLatin1String("again"))
            notifications.notifyFailed(1, QStringLiteral("b.mp3"), QStringLiteral("Refused"),
                                       recordingActions(ran, QStringLiteral("b-")));
        else
            notifications.withdraw(1);
    }
    QTRY_COMPARE(server.closed, QList<uint>{id});

    // The old notification's action runs nothing; another download's, sent after it, does.
    notifications.notifyCompleted(2, QStringLiteral("c.mp3"), recordingActions(ran, QStringLiteral("c-")));
    // "again" has shown a.mp3, b.mp3 and c.mp3, so c.mp3 has id 43; in the other rows it is the
    // second call, with id 42.
    QTRY_COMPARE(server.notifies.size(), how == QLatin1String("again") ? 3 : 2);
    // Needed in the "early" row, where the answer for c.mp3 is held too; in the others nothing is
    // held and it does nothing.
    server.release();
    const uint other = server.lastId();
    // Both signals travel over one connection, so once "c-open" is recorded the old id's "default"
    // has been dealt with before it, and the exact comparison below shows that it ran nothing.
    server.emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    server.emitSignal(QStringLiteral("ActionInvoked"), {other, QStringLiteral("open")});
    QTRY_VERIFY(ran.contains(QStringLiteral("c-open")));
    const QStringList expected = early ? QStringList{QStringLiteral("c-open")}
                                       : QStringList{QStringLiteral("a-raise"), QStringLiteral("c-open")};
    QCOMPARE(ran, expected);
    // Still the one id: neither c.mp3 nor, in the "again" row, b.mp3 was closed.
    QCOMPARE(server.closed, QList<uint>{id});
    if (how == QLatin1String("again"))
        QCOMPARE(server.notifies[1].arguments().value(3).toString(), QStringLiteral("Download failed"));
}

// Without a notification server that works, nothing is shown, nothing waits and nothing is held; one that
// comes (or recovers) later shows the next ending.
void tst_DesktopMessages::noWorkingServer_data()
{
    QTest::addColumn<int>("mode"); // -1: none on the bus
    QTest::newRow("none") << -1;
    QTest::newRow("capabilities fail") << int(NotificationServer::Mode::Fail);
    QTest::newRow("notify fails") << int(NotificationServer::Mode::FailNotify);
    QTest::newRow("never answers") << int(NotificationServer::Mode::Silent);
}

void tst_DesktopMessages::noWorkingServer()
{
    QFETCH(int, mode);

    std::unique_ptr<NotificationServer> server;
    // For -1 no object is made, so nobody owns the service name and the calls go to a name without
    // an owner.
    if (mode >= 0) {
        server = std::make_unique<NotificationServer>(*m_desktop, QStringList{QStringLiteral("actions")},
                                                      NotificationServer::Mode(mode));
        QVERIFY(server->registered);
    }
    DesktopNotifications notifications(*m_app);
    QStringList ran;
    notifications.notifyCompleted(1, QStringLiteral("lost.mp3"), recordingActions(ran));
    notifications.notifyFailed(2, QStringLiteral("lost.mp3"), QStringLiteral("Refused"),
                               recordingActions(ran));
    // Checked before the event loop has run, so both endings are still waiting for their outcome.
    // The wait below then sees the count fall to 0 in every row, whichever way the calls fail.
    QCOMPARE(notifications.tracked(), 2);
    // A server that never answers is given up on after the calls' timeout.
    QTRY_COMPARE_WITH_TIMEOUT(notifications.tracked(), 0, DesktopNotifications::CallTimeoutMs * 3);
    // The close list checked at the end stays empty if this does nothing.
    notifications.withdraw(1); // nothing left to close

    if (!server)
        server = std::make_unique<NotificationServer>(*m_desktop, QStringList{QStringLiteral("actions")});
    // A server that fails Notify has recorded the failed calls too, so the new one is counted from
    // what is there already.
    const int before = server->notifies.size();
    // Lets a failing or silent server recover; one just made is in this mode already.
    server->mode = NotificationServer::Mode::Answer;
    notifications.notifyCompleted(3, QStringLiteral("found.mp3"), recordingActions(ran));
    QTRY_COMPARE(server->notifies.size(), before + 1);
    QCOMPARE(server->notifies.constLast().arguments().value(4).toString(), QStringLiteral("found.mp3"));
    const uint id = server->lastId();
    server->emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    // A single "raise" and nothing more: the two lost endings left no action behind that the new
    // id could set off.
    QTRY_COMPARE(ran, QStringList{QStringLiteral("raise")});
    QVERIFY(server->closed.isEmpty());
}

// The first report of the running transfers goes out at once, as the docks read it; the entry's end hides it.
void tst_DesktopMessages::progressValues_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("progress");

    // 250 of 1000 bytes makes 0.25.
    QTest::newRow("a quarter") << 2 << qint64(250) << qint64(1000) << 0.25;
    // 3 << 31 is 6442450944 and 4 << 31 is 8589934592, both beyond 32 bits, and their quotient is
    // 0.75. The operands are made qint64 before the shift, as an int would overflow.
    QTest::newRow("past 4 GiB") << 1 << (qint64(3) << 31) << (qint64(4) << 31) << 0.75;
    // With a total of 0 there is nothing to divide by; 0.0 is expected, with the progress shown
    // all the same.
    QTest::newRow("nothing announced yet") << 3 << qint64(0) << qint64(0) << 0.0;
}

void tst_DesktopMessages::progressValues()
{
    QFETCH(int, count);
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(double, progress);

    // The recorder subscribes first and sits on the desktop's connection, so what it sees has gone
    // over the bus.
    UpdateRecorder recorder(*m_desktop);
    auto entry = std::make_unique<LauncherEntry>(*m_app);
    entry->setTransfers(count, received, total);
    QTRY_COMPARE(recorder.updates.size(), 1);
    // Refers into the recorder's list, so it must not be used once a further update may have been
    // appended; the last check therefore indexes the list anew.
    const UpdateRecorder::Update& update = recorder.updates.constFirst();
    QCOMPARE(recorder.signatures.constFirst(), QStringLiteral("sa{sv}"));
    QCOMPARE(update.path, QStringLiteral("/TarnwickExt/LauncherEntry"));
    QCOMPARE(update.appUri, QStringLiteral("application://TarnwickExt.intDownload.desktop"));
    QCOMPARE(update.properties.size(), 4);
    QCOMPARE(update.properties.value(QStringLiteral("progress")).metaType(), QMetaType::fromType<double>());
    QCOMPARE(update.properties.value(QStringLiteral("progress")).toDouble(), progress);
    QCOMPARE(update.properties.value(QStringLiteral("progress-visible")), QVariant(true));
    // A 64-bit integer on the bus ("x"), which is what the docks take.
    QCOMPARE(update.properties.value(QStringLiteral("count")).metaType(), QMetaType::fromType<qlonglong>());
    QCOMPARE(update.properties.value(QStringLiteral("count")).toLongLong(), qlonglong(count));
    QCOMPARE(update.properties.value(QStringLiteral("count-visible")), QVariant(true));

    // Gone while transfers run (the process ends): the progress is not left on the dock.
    entry.reset();
    QTRY_COMPARE(recorder.updates.size(), 2);
    QCOMPARE(recorder.updates[1].properties.value(QStringLiteral("progress-visible")), QVariant(false));
}

// Reports that come faster than the interval make one more update with the latest figures; the end of the
// last transfer hides the entry's progress at once, once; the next transfer shows it again at once.
void tst_DesktopMessages::progressCoalescedThenHidden()
{
    UpdateRecorder recorder(*m_desktop);
    LauncherEntry entry(*m_app);
    // In one go, so that no interval can end in between.
    for (int i = 1; i <= 100; ++i)
        entry.setTransfers(2, i * 10, 1000);
    // The first report, 10 of 1000, goes out at once as 0.01. The other 99 fall within the
    // interval and leave a single update with the last figures, 1000 of 1000, which is 1.0.
    QTRY_COMPARE(recorder.updates.size(), 1);
    QCOMPARE(recorder.updates[0].properties.value(QStringLiteral("progress")).toDouble(), 0.01);
    QTRY_COMPARE(recorder.updates.size(), 2);
    QCOMPARE(recorder.updates[1].properties.value(QStringLiteral("progress")).toDouble(), 1.0);
    QCOMPARE(recorder.updates[1].properties.value(QStringLiteral("count")), QVariant(qlonglong(2)));

    // The second end must add nothing, as the progress is hidden already, and the start after it
    // must not wait for an interval. The total is thus 4: two from the loop, one that hides and
    // one that shows 5 of 10 as 0.5.
    entry.setTransfers(0, 0, 0);
    entry.setTransfers(0, 0, 0);
    entry.setTransfers(1, 5, 10);
    QTRY_COMPARE(recorder.updates.size(), 4);
    const QVariantMap hidden{{QStringLiteral("progress-visible"), false},
                             {QStringLiteral("count-visible"), false}};
    // The whole map is compared: hiding sends the two flags and no figures.
    QCOMPARE(recorder.updates[2].properties, hidden);
    QCOMPARE(recorder.updates[3].properties.value(QStringLiteral("progress")).toDouble(), 0.5);
    QCOMPARE(recorder.updates[3].properties.value(QStringLiteral("progress-visible")), QVariant(true));
}

void tst_DesktopMessages::oldNotificationAfterNewCall_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Open") << QStringLiteral("open");
    QTest::newRow("Show in folder") << QStringLiteral("show-in-folder");
    QTest::newRow("Show") << QStringLiteral("default");
}

// A notification belongs to the call its window had when it was shown. Once the window has taken another
// call its actions do nothing: the new download runs on, its window stays and nothing is opened. Open and
// Goto themselves never stop a download that is running.
void tst_DesktopMessages::oldNotificationAfterNewCall()
{
    QFETCH(QString, action);
    NotificationServer server(*m_desktop, {QStringLiteral("actions")});
    QVERIFY(server.registered);
    // One peer for each call, each at a loopback address of its own, so the connection counts at
    // the end tell the two downloads apart.
    TestPeer first(QStringLiteral("127.0.0.163"));
    TestPeer second(QStringLiteral("127.0.0.164"));
    QVERIFY2(first.isListening(), qPrintable(first.errorString()));
    QVERIFY2(second.isListening(), qPrintable(second.errorString()));
    QTemporaryDir dir;
    // Declared before the download server, so that it outlives the openers that refer to it.
    QList<QUrl> opened;
    DownloadServer downloads(*m_app);
    // Connected before the first download starts, so its controller gets the opener too. URLs end
    // up in a list instead of being handed to the desktop, which lets the test show that nothing
    // was opened.
    connect(&downloads, &DownloadServer::downloadAdded, this, [&opened](Download*, DownloadController* c) {
        c->setShellOpener([&opened](const QUrl& url) { opened.append(url); });
    });
    // Another program's window is in front when the first download completes.
    QWidget other;

    Download& download =
        downloads.startDownload(QStringLiteral("http://127.0.0.163/a.mp3"), QStringLiteral("a.mp3"));
    DownloadController* controller = downloads.controllers().constFirst();
    QPointer<DownloadWindow> w = controller->window();
    QVERIFY(first.waitForRequest());
    // The last byte is held back, so the download is still running while the other window is
    // brought to the front; sending "c" then completes it at a known moment.
    first.send(windowtesting::mp3Header(3) + "ab");
    QVERIFY(windowtesting::saveAs(w, dir.filePath(QStringLiteral("a.mp3"))));
    QTRY_COMPARE(download.state(), Download::State::Transferring);
    other.show();
    QApplication::setActiveWindow(&other);
    // Activation goes through the window system and may take a while, so it is waited for before
    // the download may end.
    QTRY_VERIFY(other.isActiveWindow());
    first.send("c");
    QTRY_COMPARE(server.notifies.size(), 1);
    const uint old = server.idOf(0);
    QCOMPARE(server.notifies[0].arguments().value(3).toString(), QStringLiteral("Download complete"));

    // The same window and download take a new call: the old notification is taken back.
    QCOMPARE(&downloads.startDownload(QStringLiteral("http://127.0.0.164/b.mp3"), QStringLiteral("b.mp3")),
             &download);
    QCOMPARE(downloads.controllers(), QList<DownloadController*>{controller});
    QTRY_COMPARE(server.closed, QList<uint>{old});
    QVERIFY(second.waitForRequest());
    second.send(windowtesting::mp3Header(4) + "wx");
    QVERIFY(windowtesting::saveAs(w, dir.filePath(QStringLiteral("b.mp3"))));
    // Waits until the bytes are in the .part file, so there is a file on disk that Open could
    // wrongly pick up.
    QTRY_COMPARE(windowtesting::fileContents(windowtesting::partPath(dir.filePath(QStringLiteral("b.mp3")))),
                 QByteArray("wx"));

    // Open and Goto, as a current notification would call them, leave the running download alone.
    download.openFile();
    download.showInFolder();
    QCOMPARE(download.state(), Download::State::Transferring);

    // The old notification's action reaches the server, and then another's that is seen to run.
    DesktopNotifications sentinel(*m_app);
    QStringList ran;
    sentinel.notifyCompleted(1, QStringLiteral("other.mp3"), recordingActions(ran));
    QTRY_COMPARE(server.notifies.size(), 2);
    server.emitSignal(QStringLiteral("ActionInvoked"), {old, action});
    server.emitSignal(QStringLiteral("ActionInvoked"), {server.lastId(), QStringLiteral("open")});
    QTRY_COMPARE(ran, QStringList{QStringLiteral("open")});

    QVERIFY(w && w->isVisible());
    QVERIFY(controller->isLoaded());
    QCOMPARE(download.state(), Download::State::Transferring);
    // Covers the direct calls to openFile() and showInFolder() as well as the old notification's
    // action.
    QVERIFY(opened.isEmpty());
    second.send("yz");
    QTRY_COMPARE(download.state(), Download::State::Complete);
    QCOMPARE(windowtesting::fileContents(dir.filePath(QStringLiteral("b.mp3"))), QByteArray("wxyz"));
    QCOMPARE(windowtesting::fileContents(dir.filePath(QStringLiteral("a.mp3"))), QByteArray("abc"));
    // One connection each: the old action did not start the first download over, nor did it
    // interrupt the second.
    QCOMPARE(first.connectionCount(), 1);
    QCOMPARE(second.connectionCount(), 1);
}

// Close pressed while the writer puts the whole file in place, and then that fails: there is no window to
// say so any more, so the desktop is told, with nothing to raise; the download goes only then, and with it
// the hold on its path.
void tst_DesktopMessages::finishingFailsAfterClose()
{
    NotificationServer server(*m_desktop, {QStringLiteral("actions"), QStringLiteral("body")});
    QVERIFY(server.registered);
    TestPeer peer(QStringLiteral("127.0.0.165"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    DownloadServer downloads(*m_app);
    QSignalSpy finished(&downloads, &DownloadServer::finished);

    // A QPointer, because the download is deleted during this test and its end is seen by the
    // pointer turning null.
    QPointer<Download> download =
        &downloads.startDownload(QStringLiteral("http://127.0.0.165/song.mp3"), QStringLiteral("song.mp3"));
    QPointer<DownloadWindow> w = downloads.controllers().constFirst()->window();
    QVERIFY(peer.waitForRequest());
    peer.send(windowtesting::mp3Header(6) + "abc");
    QVERIFY(windowtesting::saveAs(w, path));
    QTRY_COMPARE(download->state(), Download::State::Transferring);

    // Set up before the last bytes are sent, so that the finishing of the file is caught when it
    // begins.
    windowtesting::HeldClose held(true);
    peer.send("def");
    QTRY_COMPARE(download->state(), Download::State::Finishing);
    // The state alone does not show that the writer has got to the held step; closing the window
    // sooner would test a different moment.
    QVERIFY(held.waitUntilHeld());
    QTest::mouseClick(w->closeButton, Qt::LeftButton);
    // The window's controller goes at once, while the path is still taken: the download lives on
    // without a window until the writer is done.
    QVERIFY(downloads.controllers().isEmpty());
    QVERIFY(downloads.pathTaken(QFile::encodeName(path), nullptr));

    held.release();
    QTRY_COMPARE(server.notifies.size(), 1);
    const QVariantList args = server.notifies.constFirst().arguments();
    QCOMPARE(args.value(3).toString(), QStringLiteral("Download failed"));
    // The file name, then the system's text for EIO. It is read in the local encoding, as
    // strerror() gives it in the language and encoding of the locale.
    QCOMPARE(args.value(4).toString(),
             QStringLiteral("song.mp3\n") + QString::fromLocal8Bit(std::strerror(EIO)));
    // Empty although the server lists "actions", as the window they would lead to is gone.
    QCOMPARE(args.value(5).toStringList(), QStringList());
    // The deletion is waited for first, since the path is let go along with the download.
    QTRY_VERIFY(download.isNull());
    QVERIFY(!downloads.pathTaken(QFile::encodeName(path), nullptr));
    // The final name must not appear when finishing fails, while all six received bytes stay
    // behind in the .part file.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(windowtesting::fileContents(windowtesting::partPath(path)), QByteArray("abcdef"));
    QTRY_COMPARE(finished.size(), 1);
}

// The failed notification's Retry takes up the download it was shown for, continuing its .part, and withdraws
// the notification; once that run has failed again, only the new notification's Retry does anything.
void tst_DesktopMessages::retryFromNotification()
{
    NotificationServer server(*m_desktop, {QStringLiteral("actions"), QStringLiteral("body")});
    QVERIFY(server.registered);
    TestPeer peer(QStringLiteral("127.0.0.166"));
    QVERIFY2(peer.isListening(), qPrintable(peer.errorString()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("song.mp3"));
    DownloadServer downloads(*m_app);
    Download& download =
        downloads.startDownload(QStringLiteral("http://127.0.0.166/song.mp3"), QStringLiteral("song.mp3"));
    download.setRetryDelays({}); // the first connection lost fails it
    QPointer<DownloadWindow> w = downloads.controllers().constFirst()->window();
    QVERIFY(peer.waitForRequest());
    // Two bytes of the six, and an entity tag, which the later request needs to ask for the rest
    // of the same file.
    peer.send(windowtesting::mp3Header(6, "\"v1\"") + "ab");
    QVERIFY(windowtesting::saveAs(w, path));
    QTRY_COMPARE(download.state(), Download::State::Transferring);
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    QTRY_VERIFY(other.isActiveWindow());

    // Ends the run with two of six bytes. As there are no retry delays, this one loss takes it to
    // Failed and brings up the notification.
    peer.closeConnection();
    QTRY_COMPARE(server.notifies.size(), 1);
    const uint first = server.idOf(0);
    QCOMPARE(server.notifies[0].arguments().value(3).toString(), QStringLiteral("Download failed"));
    QVERIFY(server.notifies[0].arguments().value(5).toStringList().contains(QStringLiteral("retry")));
    // The window offers the same way on as the notification.
    QCOMPARE(w->openButton->text(), QStringLiteral("Retry"));

    server.emitSignal(QStringLiteral("ActionInvoked"), {first, QStringLiteral("retry")});
    QTRY_COMPARE(peer.connectionCount(), 2);
    QVERIFY(peer.waitForRequest());
    // Two bytes are in the .part, so the request starts at offset 2. If-Range carries the tag, so
    // that a server whose file has changed sends the whole of it instead of a rest that does not
    // fit. The two lines are expected next to each other, in this order.
    QVERIFY2(peer.received().contains("\r\nRange: bytes=2-\r\nIf-Range: \"v1\"\r\n"),
             peer.received().constData());
    QCOMPARE(w->openButton->text(), QStringLiteral("Open"));
    QVERIFY(!w->openButton->isEnabled());
    // The notification's part is done once its Retry has run, so it is taken back; the window
    // count below shows that no second one was opened for the download.
    QTRY_VERIFY(server.closed.contains(first));
    QCOMPARE(downloads.controllers().size(), 1);

    // Answers from offset 2 of 6 with a single byte, which makes three, and the connection is then
    // lost again. The next retry must start from 3, not from 2.
    peer.send(windowtesting::mp3RangeHeader(2, 6, "\"v1\"") + "c");
    QTRY_COMPARE(download.bytesReceived(), 3);
    peer.closeConnection();
    QTRY_COMPARE(server.notifies.size(), 2);
    // The old Retry has to arrive in the Failed state, where a retry is possible, or its being
    // ignored would show nothing.
    QTRY_COMPARE(download.state(), Download::State::Failed);
    // The first notification's Retry, as a notification server that kept it would send it: nothing.
    server.emitSignal(QStringLiteral("ActionInvoked"), {first, QStringLiteral("retry")});
    // Sends a marker after the old Retry: once the sentinel's "open" has run, the old signal has
    // been delivered, and the unchanged state and connection count show that it did nothing.
    DesktopNotifications sentinel(*m_app);
    QStringList ran;
    sentinel.notifyCompleted(1, QStringLiteral("other.mp3"), recordingActions(ran));
    QTRY_COMPARE(server.notifies.size(), 3);
    server.emitSignal(QStringLiteral("ActionInvoked"), {server.lastId(), QStringLiteral("open")});
    QTRY_COMPARE(ran, QStringList{QStringLiteral("open")});
    QCOMPARE(download.state(), Download::State::Failed);
    QCOMPARE(peer.connectionCount(), 2);

    // Index 1 is the second failure's notification, id 42; the sentinel's came after it with 43.
    server.emitSignal(QStringLiteral("ActionInvoked"), {server.idOf(1), QStringLiteral("retry")});
    QTRY_COMPARE(peer.connectionCount(), 3);
    QVERIFY(peer.waitForRequest());
    // The offset has moved on to 3, which shows that the byte from the second run was kept.
    QVERIFY2(peer.received().contains("\r\nRange: bytes=3-\r\n"), peer.received().constData());
    peer.send(windowtesting::mp3RangeHeader(3, 6, "\"v1\"") + "def");
    QTRY_COMPARE(download.state(), Download::State::Complete);
    // "ab", "c" and "def" came over three connections and make up one whole file.
    QCOMPARE(windowtesting::fileContents(path), QByteArray("abcdef"));
}

// The .moc file is included below because the classes with Q_OBJECT are defined in this source
// file and not in a header.
TARNWICK_WINDOW_TEST_MAIN(tst_DesktopMessages)
#include "tst_desktopmessages.moc"
