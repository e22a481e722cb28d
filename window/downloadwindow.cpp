#include "downloadwindow.h"

#include "progressbar.h"
#include "savedialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr qint64 FrameMs = 16; // about the refresh rate of a display

// A label's accessible name is its text as long as no other name is set: a value label then reports the
// value it shows, and the toolkit announces each change of it.
QLabel* label(QWidget* parent, const char* name, const QString& text, QRect box)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    // Where the default font makes a text wider than its box, the box widens with its left edge kept.
    if (!text.isEmpty())
        box.setWidth(qMax(box.width(), l->sizeHint().width()));
    l->setGeometry(box);
    return l;
}

// Where a caption, widened for the font, would reach into the control that follows it on its row, that
// control moves right by as much, keeping the gap the layout gives it, and stays inside the window.
void follow(QWidget* control, const QWidget* caption, int captionDesignedRight, int windowWidth)
{
    const int gap = control->x() - captionDesignedRight;
    const int left = caption->x() + caption->width() + gap;
    if (left <= control->x())
        return;
    const int width = qMin(control->width(), qMax(3, windowWidth - 3 - left));
    control->setGeometry(left, control->y(), width, control->height());
}

// Read as PNG outright: left to guess, the image reader loads every image format plugin first, which
// shows in the time the window takes to appear.
QIcon tarnwickIcon()
{
    QImageReader reader(QStringLiteral(":/tarnwick/tarnwick.png"), "png");
    reader.setAutoDetectImageFormat(false);
    return QIcon(QPixmap::fromImage(reader.read()));
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, QRect box, bool enabled)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAccessibleName(text);
    b->setGeometry(box);
    b->setEnabled(enabled);
    // Neither default nor cancel button: Enter and Escape press none of them.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

} // namespace

DownloadWindow::DownloadWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("DownloadWindow"));
    setWindowTitle(QStringLiteral("Downloading..."));
    setWindowIcon(tarnwickIcon());
    setFixedSize(382, 163); // client area

    addressCaption = label(this, "addressCaption", QStringLiteral("Download Address:"), {3, 2, 92, 13});
    addressBox = new QLineEdit(this);
    addressBox->setObjectName(QStringLiteral("addressBox"));
    addressBox->setAccessibleName(QStringLiteral("Download Address:"));
    addressBox->setReadOnly(true);
    addressBox->setGeometry(6, 15, 365, 19);
    sizeCaption = label(this, "sizeCaption", QStringLiteral("Filesize:"), {5, 43, 37, 13});
    sizeLabel = label(this, "sizeLabel", QString(), {46, 43, 3, 13});
    receivedCaption = label(this, "receivedCaption", QStringLiteral("Downloaded:"), {5, 64, 63, 13});
    receivedLabel = label(this, "receivedLabel", QString(), {73, 62, 3, 13});
    speedCaption = label(this, "speedCaption", QStringLiteral("Average Speed:"), {5, 87, 77, 13});
    speedLabel = label(this, "speedLabel", QString(), {85, 87, 57, 13});
    timeLeftCaption =
        label(this, "timeLeftCaption", QStringLiteral("Estimated Time left:"), {149, 90, 92, 13});
    timeLeftLabel = label(this, "timeLeftLabel", QString(), {249, 87, 120, 15});

    // Each caption is the label of the control it names, so that a screen reader tells them together
    // (label-for / labelled-by). The captions carry no mnemonic: nothing on the screen or keyboard changes.
    addressCaption->setBuddy(addressBox);
    sizeCaption->setBuddy(sizeLabel);
    receivedCaption->setBuddy(receivedLabel);
    speedCaption->setBuddy(speedLabel);
    timeLeftCaption->setBuddy(timeLeftLabel);

    const int clientWidth = 382;
    follow(sizeLabel, sizeCaption, 5 + 37, clientWidth);
    follow(receivedLabel, receivedCaption, 5 + 63, clientWidth);
    follow(speedLabel, speedCaption, 5 + 77, clientWidth);
    follow(timeLeftCaption, speedLabel, 85 + 57, clientWidth);
    follow(timeLeftLabel, timeLeftCaption, 149 + 92, clientWidth);

    progressBar = new ProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setAccessibleName(QStringLiteral("Progress"));
    progressBar->setGeometry(4, 112, 368, 16);

    gotoButton = button(this, "gotoButton", QStringLiteral("Goto"), {51, 135, 79, 23}, false);
    openButton = button(this, "openButton", QStringLiteral("Open"), {143, 135, 79, 23}, false);
    closeButton = button(this, "closeButton", QStringLiteral("Close"), {235, 135, 79, 23}, true);

    // Only the address box and the enabled buttons take the focus: the box first, then the buttons from
    // right to left.
    setTabOrder(addressBox, closeButton);
    setTabOrder(closeButton, openButton);
    setTabOrder(openButton, gotoButton);
    addressBox->setFocus();

    meterTimer = new QTimer(this);
    meterTimer->setObjectName(QStringLiteral("meterTimer"));
    meterTimer->setInterval(1000);
    saveDialog = new SaveDialog(this);

    m_nextFrame.setSingleShot(true);
    connect(&m_nextFrame, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    m_receivedLater.setSingleShot(true);
    connect(&m_receivedLater, &QTimer::timeout, this, &DownloadWindow::showReceivedText);
}

DownloadWindow::~DownloadWindow()
{
    delete saveDialog;
}

void DownloadWindow::setAutoSizeText(QLabel* label, const QString& text)
{
    label->setText(text);
    label->resize(qMax(3, label->sizeHint().width()), label->height());
}

void DownloadWindow::setReceivedText(const QString& text)
{
    m_received = text;
    if (m_receivedLater.isActive())
        return;
    if (m_receivedShown.isValid() && m_receivedShown.elapsed() < FrameMs)
        m_receivedLater.start(static_cast<int>(FrameMs - m_receivedShown.elapsed()));
    else
        showReceivedText();
}

void DownloadWindow::showReceivedText()
{
    m_receivedShown.start();
    setAutoSizeText(receivedLabel, m_received);
}

bool DownloadWindow::event(QEvent* event)
{
    // Where the toolkit draws the title bar itself (under Wayland), it redraws it only with a repaint.
    if (event->type() == QEvent::WindowTitleChange)
        update();
    // A repaint asked for within a frame of the last one waits for the frame's end; the dirty parts stay
    // marked, and the toolkit asks for no other repaint until this one has been made.
    if (event->type() == QEvent::UpdateRequest) {
        if (m_lastFrame.isValid() && m_lastFrame.elapsed() < FrameMs) {
            if (!m_nextFrame.isActive())
                m_nextFrame.start(static_cast<int>(FrameMs - m_lastFrame.elapsed()));
            return true;
        }
        m_lastFrame.start();
    }
    return QWidget::event(event);
}

void DownloadWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    emit closeRequested();
}
