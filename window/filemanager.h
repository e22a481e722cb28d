#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <functional>

namespace fileManager {

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the session bus, running or started by
// the bus) to show the saved file selected in its folder. Where there is none, or it fails, openFolder is
// handed the file's folder, as a local URL. Returns at once: the answer comes later, maybe after the window
// has gone, so openFolder must hold everything it needs by value.
void showFile(const QByteArray& path, const std::function<void(const QUrl&)>& openFolder);

// The requests that wait for their answer. The process stays until they have it, so that a failed request
// still opens the folder.
class Requests final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Requests)

public:
    static Requests& instance();
    bool pending() const { return m_pending > 0; }

signals:
    void allAnswered();

private:
    using QObject::QObject;
    friend void showFile(const QByteArray&, const std::function<void(const QUrl&)>&);

    int m_pending = 0;
};

} // namespace fileManager
