#pragma once

#include "commondialog.h"
#include "sock.h"
#include "transferengine.h"
#include "windowport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

// The save dialog, answered by the test. While it is "open", whileOpen runs with the real socket's events
// being delivered, so chunks that arrive during the prompt really go through the engine.
class FakeDialog final : public CommonDialog
{
public:
    enum class Answer { Choose, Blank, Cancel };

    Answer answer = Answer::Choose;
    QByteArray chosenPath;
    std::function<void()> whileOpen;

    // What the engine did with the dialog.
    int shows = 0;
    bool open = false;
    QString filter;
    bool cancelError = false;
    qint32 flags = 0;
    QByteArray offeredName;

    void setFilter(const QString& text) override { filter = text; }
    void setCancelError(bool on) override { cancelError = on; }
    void setFlags(qint32 value) override { flags = value; }
    void setFileName(const QByteArray& path) override { m_fileName = path; }
    QByteArray fileName() const override { return m_fileName; }
    void ShowSave() override;
    QString fileTitle() const override { return m_fileTitle; }

private:
    QByteArray m_fileName;
    QString m_fileTitle;
};

// The window as the engine sees it: it records what it is told, refuses a bar value outside 0..Max with
// 380, and owns a real Sock whose events reach the engine the way the real window wires them. Unloading
// keeps the record; load() brings a new socket and controls in their initial state.
class FakeWindow final : public WindowPort
{
public:
    FakeWindow();
    ~FakeWindow() override;
    Q_DISABLE_COPY_MOVE(FakeWindow)

    TransferEngine engine{*this};
    TransferRecord& rec() { return engine.rec; }
    FakeDialog dialog;

    void load();
    // The current socket, or the last one once unloaded.
    Sock& lastSock() const { return *m_socks.back(); }

    // Controls.
    QStringList captions;
    QString lastCaption() const { return captions.value(captions.size() - 1); }
    QString sizeCaption;
    QString downCaption;
    float barValue = 0;
    float barMax = 100;
    bool gotoEnabled = false;
    bool openEnabled = false;
    bool meterEnabled = false;

    // Prompts and requests.
    bool answerYes = false;
    QStringList questions;
    QStringList messages;
    QList<QByteArray> shellUrls;
    QList<QByteArray> shellPaths;
    int unloads = 0;

    // The socket's events as they reached the window, in order: C connect, D data, X closed, E error.
    QByteArray events;
    int dataHandled = 0;
    int letEventsRuns = 0;
    // Runs once, inside the next letEventsRun, before the waiting events.
    std::function<void()> nextLetEvents;
    // The deepest nesting of the data-arrival handler while no save prompt was open.
    int maxDataDepth = 0;

    // WindowPort
    bool isLoaded() const override { return m_loaded; }
    SocketLayer* sock() override { return m_loaded ? m_socks.back().get() : nullptr; }
    CommonDialog* saveDialog() override { return m_loaded ? &dialog : nullptr; }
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
    void shellOpenUrl(const QByteArray& url) override { shellUrls.append(url); }
    void shellOpenPath(const QByteArray& path) override { shellPaths.append(path); }
    void letEventsRun() override;
    void unload() override;

private:
    void onDataArrival();
    void onSockClose();
    void onSockError(const QString& description);

    // Unloaded sockets live on until the fixture goes: a handler of theirs may still be on the stack.
    std::vector<std::unique_ptr<Sock>> m_socks;
    bool m_loaded = false;
    int m_dataDepth = 0;
};

namespace testSettings {
// Points the settings store at a fresh folder; call before the first use of QSettings in the process.
void useTemporaryHome();
QString filePath();
void setLastSaveDir(const QByteArray& folder);
void clear();
// The stored value; an invalid QVariant when none is stored.
QVariant lastSaveDir();
} // namespace testSettings
