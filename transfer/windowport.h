#pragma once

#include <QByteArray>
#include <QString>

class CommonDialog;
class SocketLayer;

// What the transfer engine needs of its window: the operations the window toolkit must offer, and nothing
// more. Once the window is unloaded every operation does nothing and sock() is null, so no handler touches
// a destroyed control.
class WindowPort
{
public:
    virtual ~WindowPort() = default;

    virtual bool isLoaded() const = 0;
    virtual SocketLayer* sock() = 0;
    virtual CommonDialog* saveDialog() = 0;

    virtual void setCaption(const QString& text) = 0;
    virtual void setSizeCaption(const QString& text) = 0;
    virtual void setDownCaption(const QString& text) = 0;
    // Refuses a value outside 0..Max with failure 380.
    virtual void setBarValue(float value) = 0;
    virtual void setBarMax(float max) = 0;
    virtual void setGotoEnabled(bool on) = 0;
    virtual void setOpenEnabled(bool on) = 0;
    virtual void setMeterEnabled(bool on) = 0;

    // Modal message boxes with no title and no icon.
    virtual bool askYesNo(const QString& text) = 0;
    virtual void showMessage(const QString& text) = 0;

    // The desktop's "open" for a URL, a file or a folder; the result is not looked at.
    virtual void shellOpenUrl(const QByteArray& url) = 0;
    virtual void shellOpenPath(const QByteArray& path) = 0;

    // Handles every event waiting in the window's queue, then returns.
    virtual void letEventsRun() = 0;
    // Closes the window through its unload handler.
    virtual void unload() = 0;
};
