#pragma once

#include <QByteArray>
#include <QString>

class AbstractSaveDialog;

// What a download tells its window, and nothing more: the values to show, the prompts to open and the
// desktop requests to make. The window only shows; the rules of the transfer stay in the download. Once the
// window is unloaded every operation does nothing and saveDialog() is null.
class DownloadView
{
public:
    virtual ~DownloadView() = default;

    virtual bool isLoaded() const = 0;
    virtual AbstractSaveDialog* saveDialog() = 0;

    // The window's title, and the texts of the file's size and of the count received.
    virtual void setTitle(const QString& text) = 0;
    virtual void setSizeText(const QString& text) = 0;
    virtual void setReceivedText(const QString& text) = 0;
    virtual void setBarValue(float value) = 0;
    virtual void setBarMax(float max) = 0;
    virtual void setGotoEnabled(bool on) = 0;
    virtual void setOpenEnabled(bool on) = 0;
    // The Open button offers Retry: it reads "Retry" (its accessible name too) and is enabled; off, it reads
    // "Open" again and is disabled until the file is complete.
    virtual void setRetryOffered(bool on) = 0;
    virtual void setMeterEnabled(bool on) = 0;
    // What a check of the complete file proved ("sha-256 verified"), where people look for it: the window's
    // accessible description and the progress bar's tooltip. Empty: nothing was proved.
    virtual void setVerifiedText(const QString& text) = 0;

    // Message boxes with no title and no icon, modal to their window only. They open and return at once;
    // the answer reaches the download's questionAnswered() or messageClosed().
    virtual void openQuestion(const QString& text) = 0;
    virtual void openMessage(const QString& text) = 0;

    // The desktop's "open" for a URL, and for a local file; the result is not looked at.
    virtual void shellOpenUrl(const QByteArray& url) = 0;
    virtual void openLocalFile(const QByteArray& path) = 0;
    // The file shown selected in the desktop's file manager (or its folder opened).
    virtual void showInFileManager(const QByteArray& path) = 0;
    // Closes the window through its unload handler.
    virtual void unload() = 0;
};
