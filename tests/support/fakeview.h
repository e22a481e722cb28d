#pragma once

#include "abstractsavedialog.h"
#include "download.h"
#include "downloadview.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class FakeView;

// The save dialog, answered by the test: at the next turn of the event loop after it opens (autoAnswer), or
// when the test calls respond(). While it is open the download's socket goes on delivering, so chunks that
// arrive during the prompt really go through the download.
class FakeDialog final : public AbstractSaveDialog
{
public:
    explicit FakeDialog(FakeView& view) : m_view(view) {}

    enum class Answer { Choose, Blank, Cancel };

    Answer answer = Answer::Choose;
    QByteArray chosenPath;
    bool autoAnswer = true;
    // Runs as the dialog opens, before open returns.
    std::function<void()> onOpen;

    // What the download did with the dialog.
    int shows = 0;
    bool showing = false;
    QString filter;
    Options options;
    QByteArray offeredName;
    // Where it opens for a bare name; empty: nowhere that is looked into.
    QByteArray bareNameFolder;

    // Answers the open dialog now, as the user would.
    void respond();

    void setFilter(const QString& text) override { filter = text; }
    void setOptions(Options value) override { options = value; }
    void selectFile(const QByteArray& path) override { m_path = path; }
    QByteArray selectedFile() const override { return m_path; }
    QByteArray firstFolder() const override { return bareNameFolder; }
    void open() override;
    void takeAnswer() override;
    QString chosenFileName() const override { return m_chosenFileName; }

private:
    FakeView& m_view;
    QByteArray m_path;
    QString m_chosenFileName;
    bool m_cancelled = false;
};

// The window as a download sees it, for every test of the transfer and for the fuzzer: it records what it
// is told and answers its prompts. Unloading keeps the record; load() brings controls in their initial
// state.
class FakeView final : public DownloadView
{
public:
    // On a real socket, or on the one given (the fuzzer's scripted one).
    explicit FakeView(std::unique_ptr<SocketLayer> socket = nullptr);
    ~FakeView() override;
    Q_DISABLE_COPY_MOVE(FakeView)

    Download download;
    FakeDialog dialog{*this};
    // Starts the download as a call would.
    void start(const QByteArray& url, const QByteArray& name = "song.mp3") { download.start(url, name); }

    void load();

    // Controls.
    QStringList captions;
    QString lastCaption() const { return captions.value(captions.size() - 1); }
    QString sizeCaption;
    QString downCaption;
    float barValue = 0;
    float barMax = 100;
    bool gotoEnabled = false;
    bool openEnabled = false;
    // The Open button reads "Retry".
    bool retryOffered = false;
    bool meterEnabled = false;
    QString verifiedText;

    // Prompts and requests. The question and the message are answered at the next turn of the event loop
    // unless autoAnswer is off; then answerQuestion() and closeMessage() do it.
    bool autoAnswer = true;
    bool answerYes = false;
    QStringList questions;
    QStringList messages;
    QList<QByteArray> shellUrls;
    QList<QByteArray> openedFiles;
    QList<QByteArray> shownInFolder;
    int unloads = 0;
    void answerQuestion(bool yes);
    void closeMessage();

    // The socket's events as they reached the download, in order: C connect, D data, X closed, E error.
    QByteArray events;
    // Chunks whose handling has ended.
    int chunksHandled = 0;

    // DownloadView
    bool isLoaded() const override { return m_loaded; }
    AbstractSaveDialog* saveDialog() override { return m_loaded ? &dialog : nullptr; }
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
    void shellOpenUrl(const QByteArray& url) override { shellUrls.append(url); }
    void openLocalFile(const QByteArray& path) override { openedFiles.append(path); }
    void showInFileManager(const QByteArray& path) override { shownInFolder.append(path); }
    void unload() override;

    // Runs a function at the next turn of the event loop, unless the view has gone by then.
    void later(std::function<void()> step);

private:
    QObject m_context;
    bool m_loaded = false;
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
