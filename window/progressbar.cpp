#include "progressbar.h"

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
    m_value = qBound(0.0f, value, m_max);
    redraw();
}

void ProgressBar::setMax(float max)
{
    m_max = std::isfinite(max) && max > 0 ? max : 0;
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
