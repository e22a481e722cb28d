#pragma once

#include "downloadwindow.h"
#include "transferengine.h"
#include "windowport.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

// The download window object. It holds the transfer record and every handler of the window, its socket,
// its timer and its buttons; the window on the screen (DownloadWindow) is created by Load and destroyed by
// the unload, while this object and the record live on.
class downloadForm final : public QObject, public WindowPort
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(downloadForm)

public:
    explicit downloadForm(QObject* parent = nullptr);
    ~downloadForm() override;

    TransferRecord& record() { return m_engine.rec; }
    TransferEngine& engine() { return m_engine; }
    DownloadWindow* window() const { return m_win; }

    // Creates the window and its controls in their initial state; does nothing when it is loaded.
    void Load();
    void setAddress(const QString& url);
    // Shows the window without waiting for it.
    void Show();
    void StartConnect();
    // A modal prompt of the window (save dialog, message box) is open.
    bool promptOpen() const;

    // How the desktop is asked to open a URL, a file or a folder.
    using ShellOpener = std::function<void(const QUrl&)>;
    void setShellOpener(ShellOpener opener) { m_shellOpen = std::move(opener); }
    // The meter's interval for windows loaded from now on; 1000 ms unless a test shortens it.
    void setMeterInterval(int milliseconds) { m_meterInterval = milliseconds; }

    // WindowPort
    bool isLoaded() const override { return m_win != nullptr; }
    SocketLayer* sock() override;
    CommonDialog* saveDialog() override;
    void setCaption(const QString& text) override;
    void setSizeCaption(const QString& text) override;
    void setDownCaption(const QString& text) override;
    void setBarValue(float value) override;
    void setBarMax(float max) override;
    void setGotoEnabled(bool on) override;
    void setOpenEnabled(bool on) override;
    void setMeterEnabled(bool on) override;
    bool askYesNo(const QString& text) override;
    void showMessage(const QString& text) override;
    void shellOpenUrl(const QByteArray& url) override;
    void shellOpenPath(const QByteArray& path) override;
    void letEventsRun() override;
    void unload() override;

signals:
    void unloaded();

private:
    class HandlerScope;

    void onStopBtnClick();
    void onGotoBtnClick();
    void onOpenBtnClick();
    void onSockClose();
    void onSockError(qint16 number, const QString& description);
    void onSpeedometerTimer();
    void onFormUnload();
    void releaseUnloaded();

    TransferEngine m_engine{*this};
    QPointer<DownloadWindow> m_win;
    // Windows already unloaded, deleted once no handler of this object is on the stack any more.
    QList<QPointer<DownloadWindow>> m_unloaded;
    int m_depth = 0;
    int m_prompts = 0;
    int m_meterInterval = 1000;
    ShellOpener m_shellOpen;
};
