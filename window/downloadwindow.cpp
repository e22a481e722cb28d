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
    setObjectName(QStringLiteral("downloadForm"));
    setWindowTitle(QStringLiteral("Downloading..."));
    setWindowIcon(tarnwickIcon());
    setFixedSize(382, 163); // client area

    Label1 = label(this, "Label1", QStringLiteral("Download Address:"), {3, 2, 92, 13});
    tDownload = new QLineEdit(this);
    tDownload->setObjectName(QStringLiteral("tDownload"));
    tDownload->setAccessibleName(QStringLiteral("Download Address:"));
    tDownload->setReadOnly(true);
    tDownload->setGeometry(6, 15, 365, 19);
    Label2 = label(this, "Label2", QStringLiteral("Filesize:"), {5, 43, 37, 13});
    SizeLbl = label(this, "SizeLbl", QString(), {46, 43, 3, 13});
    Label3 = label(this, "Label3", QStringLiteral("Downloaded:"), {5, 64, 63, 13});
    downLbl = label(this, "downLbl", QString(), {73, 62, 3, 13});
    Label4 = label(this, "Label4", QStringLiteral("Average Speed:"), {5, 87, 77, 13});
    SpeedLbl = label(this, "SpeedLbl", QString(), {85, 87, 57, 13});
    Label5 = label(this, "Label5", QStringLiteral("Estimated Time left:"), {149, 90, 92, 13});
    TimeLeft = label(this, "TimeLeft", QString(), {249, 87, 120, 15});

    // Each caption is the label of the control it names, so that a screen reader tells them together
    // (label-for / labelled-by). The captions carry no mnemonic: nothing on the screen or keyboard changes.
    Label1->setBuddy(tDownload);
    Label2->setBuddy(SizeLbl);
    Label3->setBuddy(downLbl);
    Label4->setBuddy(SpeedLbl);
    Label5->setBuddy(TimeLeft);

    const int clientWidth = 382;
    follow(SizeLbl, Label2, 5 + 37, clientWidth);
    follow(downLbl, Label3, 5 + 63, clientWidth);
    follow(SpeedLbl, Label4, 5 + 77, clientWidth);
    follow(Label5, SpeedLbl, 85 + 57, clientWidth);
    follow(TimeLeft, Label5, 149 + 92, clientWidth);

    pBar = new ProgressBar(this);
    pBar->setObjectName(QStringLiteral("pBar"));
    pBar->setAccessibleName(QStringLiteral("Progress"));
    pBar->setGeometry(4, 112, 368, 16);

    GotoBtn = button(this, "GotoBtn", QStringLiteral("Goto"), {51, 135, 79, 23}, false);
    OpenBtn = button(this, "OpenBtn", QStringLiteral("Open"), {143, 135, 79, 23}, false);
    StopBtn = button(this, "StopBtn", QStringLiteral("Close"), {235, 135, 79, 23}, true);

    // Only the address box and the enabled buttons take the focus: the box first, then the buttons from
    // right to left.
    setTabOrder(tDownload, StopBtn);
    setTabOrder(StopBtn, OpenBtn);
    setTabOrder(OpenBtn, GotoBtn);
    tDownload->setFocus();

    Speedometer = new QTimer(this);
    Speedometer->setObjectName(QStringLiteral("Speedometer"));
    Speedometer->setInterval(1000);
    CmnDlg = new SaveDialog(this);

    m_nextFrame.setSingleShot(true);
    connect(&m_nextFrame, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    m_receivedLater.setSingleShot(true);
    connect(&m_receivedLater, &QTimer::timeout, this, &DownloadWindow::showReceivedText);
}

DownloadWindow::~DownloadWindow()
{
    delete CmnDlg;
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
    setAutoSizeText(downLbl, m_received);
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
