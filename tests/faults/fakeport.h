#pragma once

#include "commondialog.h"
#include "sock.h"
#include "transferengine.h"
#include "windowport.h"

#include <QByteArray>
#include <QEventLoop>
#include <QString>

#include <memory>

class FakePort;

// The save dialog: while "open" it runs an event loop of its own, as the real one does, and returns once
// the window has handled a given number of chunks (0: at once) or the socket has handed over a given
// number of bytes, whichever comes first.
class CountingDialog final : public CommonDialog
{
public:
    explicit CountingDialog(FakePort& port) : m_port(port) {}

    QByteArray chosenPath;
    int returnAfterChunks = 0;
    qint64 returnAfterBytes = -1;
    int shows = 0;
    bool timedOut = false;
    // Chunks handled before the prompt opened (the header came in pieces), data held when it returned.
    int chunksBeforeShow = 0;
    qsizetype heldAtReturn = 0;

    void setFilter(const QString&) override {}
    void setCancelError(bool) override {}
    void setFlags(qint32) override {}
    void setFileName(const QByteArray& path) override { m_fileName = path; }
    QByteArray fileName() const override { return m_fileName; }
    void ShowSave() override;
    QString fileTitle() const override { return m_fileTitle; }
    // Something happened on the socket: ends the dialog's loop once its moment has come.
    void poke();

private:
    bool due() const;

    FakePort& m_port;
    QEventLoop* m_loop = nullptr;
    int m_chunksAtShow = 0;
    QByteArray m_fileName;
    QString m_fileTitle;
};

// The window without widgets: the controls reduced to their values, the real Sock's events wired to the
// engine the way the real window wires them. Counts the chunks handled and the bytes handed over.
class FakePort final : public WindowPort, private SocketLayer
{
public:
    FakePort();
    ~FakePort() override;
    Q_DISABLE_COPY_MOVE(FakePort)

    TransferEngine engine{*this};
    CountingDialog dialog{*this};
    Sock& realSock() { return *m_sock; }

    QString caption;
    float barValue = 0;
    float barMax = 100;
    bool gotoEnabled = false;
    bool meterEnabled = false;
    bool loaded = true;
    int chunksHandled = 0;
    qint64 handedOver = 0;
    // A chunk handled in Writing left data pending.
    bool pendingAfterWriting = false;

    // WindowPort
    bool isLoaded() const override { return loaded; }
    SocketLayer* sock() override { return loaded ? this : nullptr; }
    CommonDialog* saveDialog() override { return loaded ? &dialog : nullptr; }
    void setCaption(const QString& text) override { caption = text; }
    void setSizeCaption(const QString&) override {}
    void setDownCaption(const QString&) override {}
    void setBarValue(float value) override;
    void setBarMax(float max) override;
    void setGotoEnabled(bool on) override { gotoEnabled = on; }
    void setOpenEnabled(bool) override {}
    void setMeterEnabled(bool on) override { meterEnabled = on; }
    bool askYesNo(const QString&) override { return false; }
    void showMessage(const QString&) override {}
    void shellOpenUrl(const QByteArray&) override {}
    void shellOpenPath(const QByteArray&) override {}
    void letEventsRun() override;
    void unload() override;

private:
    // SocketLayer: the real socket, with the bytes it hands over counted.
    void Connect(const QByteArray& host, qint16 port) override { m_sock->Connect(host, port); }
    void SendData(const QByteArray& data) override { m_sock->SendData(data); }
    QByteArray GetData() override;
    void Close() override { m_sock->Close(); }
    void holdArrivals() override { m_sock->holdArrivals(); }
    void releaseArrivals() override { m_sock->releaseArrivals(); }

    std::unique_ptr<Sock> m_sock;
};
