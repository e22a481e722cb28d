#pragma once

#include <QProgressBar>

// A progress bar with single-precision Value and Max. It only shows: the download decides which values are
// acceptable. A Max of 0 shows a full bar (an empty file).
class ProgressBar final : public QProgressBar
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressBar)

public:
    explicit ProgressBar(QWidget* parent = nullptr);

    float Value() const { return m_value; }
    float Max() const { return m_max; }
    void setValue(float value);
    void setMax(float max);

private:
    void redraw();

    static constexpr int Steps = 10000;
    float m_value = 0;
    float m_max = 100;
    int m_shown = -1;
};
