#pragma once

#include "download.h"
#include "downloadview.h"
#include "downloadwindow.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QMessageBox;

// The controller of the window that shows one download. The window on the screen
// (DownloadWindow) is created by load() and goes with the unload. It shows what the download tells it and
// forwards the user's commands to it; the download decides what they do.
class DownloadController final : public QObject, public DownloadView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadController)

public:
    explicit DownloadController(QObject* parent = nullptr);
    ~DownloadController() override;

    // The download this window shows and sends the user's commands to.
    void setDownload(Download* download);
    Download* download() const { return m_download; }
    DownloadWindow* window() const { return m_win; }

    // Creates the window and its controls in their initial state; does nothing when it is loaded.
    void load();
    void setAddress(const QString& url);
    // Shows the window without waiting for it.
    void show();
    // The meter starts counting anew (a new download in this window).
    void resetMeter() { m_meterTicks = 0; }
    qint32 meterTicks() const { return m_meterTicks; }

    // How the desktop is asked to open a URL, a file or a folder.
    using ShellOpener = std::function<void(const QUrl&)>;
    void setShellOpener(ShellOpener opener) { m_shellOpen = std::move(opener); }
    // The meter's interval for windows loaded from now on; 1000 ms unless a test shortens it.
    void setMeterInterval(int milliseconds) { m_meterInterval = milliseconds; }

    // DownloadView
    bool isLoaded() const override { return m_win != nullptr; }
    AbstractSaveDialog* saveDialog() override;
    void setTitle(const QString& text) override;
    void setSizeText(const QString& text) override;
    void setReceivedText(const QString& text) override;
    void setBarValue(float value) override;
    void setBarMax(float max) override;
    void setGotoEnabled(bool on) override;
    void setOpenEnabled(bool on) override;
    void setRetryOffered(bool on) override;
    void setMeterEnabled(bool on) override;
    void setVerifiedText(const QString& text) override;
    void openQuestion(const QString& text) override;
    void openMessage(const QString& text) override;
    void shellOpenUrl(const QByteArray& url) override;
    void openLocalFile(const QByteArray& path) override;
    void showInFileManager(const QByteArray& path) override;
    void unload() override;

signals:
    void unloaded();

private:
    QMessageBox* openBox(const QString& text, int buttons);
    void onCloseRequested();
    void onCloseClicked();
    void onGotoClicked();
    void onOpenClicked();
    void onMeterTick();
    void onSaveDialogAnswered();

    QPointer<Download> m_download;
    qint32 m_meterTicks = 0;
    QPointer<DownloadWindow> m_win;
    QPointer<QMessageBox> m_box;
    int m_meterInterval = 1000;
    ShellOpener m_shellOpen;
};
