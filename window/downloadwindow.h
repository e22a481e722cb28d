#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class ProgressBar;
class SaveDialog;

// The download window on the screen: its controls and components, in their initial state. It lives from a
// load to the next unload; the controller that drives it lives on.
class DownloadWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadWindow)

public:
    DownloadWindow();
    ~DownloadWindow() override;

    QLabel* addressCaption;
    QLineEdit* addressBox;
    QLabel* sizeCaption;
    QLabel* sizeLabel;
    QLabel* receivedCaption;
    QLabel* receivedLabel;
    QLabel* speedCaption;
    QLabel* speedLabel;
    QLabel* timeLeftCaption;
    QLabel* timeLeftLabel;
    ProgressBar* progressBar;
    QPushButton* gotoButton;
    QPushButton* openButton;
    QPushButton* closeButton;

    QTimer* meterTimer;
    SaveDialog* saveDialog;

    // Sets a label that grows to the right from its left edge as its text grows.
    static void setAutoSizeText(QLabel* label, const QString& text);
    // The count of bytes received, which changes with every chunk: its label takes the newest text at most
    // once per display frame, since laying the text out is what a chunk would otherwise cost the window.
    void setReceivedText(const QString& text);

signals:
    // The close box or the system menu asks to close the window.
    void closeRequested();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showReceivedText();

    // The values change after every chunk, thousands of times a second; the screen shows them at most
    // once per display frame.
    QElapsedTimer m_lastFrame;
    QTimer m_nextFrame;
    QString m_received;
    QElapsedTimer m_receivedShown;
    QTimer m_receivedLater;
};
