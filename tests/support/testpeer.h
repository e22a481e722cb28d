#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP peer on port 80 of one loopback address, fed canned bytes by the test: it records the request that
// arrives and sends what the test says, when the test says it.
class TestPeer final : public QObject
{
    Q_OBJECT

public:
    explicit TestPeer(const QString& address, quint16 port = 80, QObject* parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    QString errorString() const { return m_server.errorString(); }
    int connectionCount() const { return m_connections; }

    // Everything the client has sent on the current connection.
    QByteArray received() const { return m_received; }
    // Waits until the request's blank line has arrived.
    bool waitForRequest(int ms = 5000);

    // Sends bytes on the current connection and waits until they are written.
    void send(const QByteArray& bytes);
    // Closes the current connection after what was sent has gone out.
    void closeConnection();
    // Resets the connection (RST) instead of closing it.
    void abortConnection();

    // Answers every request at once with these parts, sent one after the other, then closes when asked.
    void setAutoReply(const QList<QByteArray>& parts, bool closeAfter);

    QTcpSocket* connection() const { return m_socket; }

signals:
    void requestReceived();

private:
    void onNewConnection();
    void onReadyRead();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_received;
    int m_connections = 0;
    bool m_requestSeen = false;
    QList<QByteArray> m_autoParts;
    bool m_autoReply = false;
    bool m_autoClose = false;
};
