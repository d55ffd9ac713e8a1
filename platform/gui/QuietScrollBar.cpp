#include "QuietScrollBar.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace platform {

QuietScrollBar::QuietScrollBar(Qt::Orientation orientation, QWidget *parent)
    : QScrollBar(orientation, parent)
{
}

void QuietScrollBar::holdRepaints()
{
    m_holding = true;
}

void QuietScrollBar::releaseRepaints()
{
    m_holding = false;
    if (m_changedWhileHeld && !looksAsPainted())
        update();
    m_changedWhileHeld = false;
}

QuietScrollBar::Look QuietScrollBar::look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    // The arrows may be drawn differently at either end, so the ends count as well.
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() == minimum(), value() == maximum()};
}

void QuietScrollBar::sliderChange(SliderChange change)
{
    // Every other change (state, hover, size, style) repaints through its own event.
    if (change == SliderRangeChange || change == SliderValueChange) {
        if (m_holding) {
            m_changedWhileHeld = true;
            return;
        }
        if (looksAsPainted())
            return;
    }
    QScrollBar::sliderChange(change);
}

void QuietScrollBar::paintEvent(QPaintEvent *event)
{
    m_painted = look();
    QScrollBar::paintEvent(event);
}

} // namespace platform
