#include "progressbar.h"

#include "failure.h"

#include <cmath>

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent)
{
    QProgressBar::setRange(0, Steps);
    setTextVisible(false);
    setFocusPolicy(Qt::NoFocus);
    redraw();
}

void ProgressBar::setValue(float value)
{
    if (!(value >= 0 && value <= m_max))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    m_value = value;
    redraw();
}

void ProgressBar::setMax(float max)
{
    if (!(max >= 0) || std::isinf(max))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    m_max = max;
    if (m_value > m_max)
        m_value = m_max;
    redraw();
}

// Called once per chunk: the widget is touched only when the filled part really moves.
void ProgressBar::redraw()
{
    const int shown = m_max > 0 ? static_cast<int>(static_cast<double>(m_value) / m_max * Steps) : Steps;
    if (shown != m_shown) {
        m_shown = shown;
        QProgressBar::setValue(shown);
    }
}
