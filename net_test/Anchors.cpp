/*
 * Records a control's geometry beside its parent's size, then recomputes it from that record when
 * an event filter sees the parent resize. Starting from the record, not the last geometry, keeps a
 * width clamped to zero from being lost when the parent grows again.
 */
#include "Anchors.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace kemrow {

void TAnchors::anchor(QWidget *control, int sides)
{
    QWidget *parent = control->parentWidget();
    m_items.push_back({control, sides, control->geometry(), parent->size()});
    parent->installEventFilter(this);
}

bool TAnchors::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        for (const Anchored &item : m_items)
            if (item.control->parentWidget() == watched)
                place(item);
    }
    return QObject::eventFilter(watched, event);
}

void TAnchors::place(const Anchored &item) const
{
    const QSize now = item.control->parentWidget()->size();
    // Negative once the parent is smaller than recorded: 400 wide then, 350 now gives -50, so a
    // 120 wide control anchored left and right becomes 70.
    const int dw = now.width() - item.parentDesign.width();
    const int dh = now.height() - item.parentDesign.height();
    QRect r = item.design;
    // Anchored on both sides of an axis: it stretches; only on the far side: it moves; else stays.
    if (item.sides & Right) {
        if (item.sides & Left)
            r.setWidth(std::max(0, r.width() + dw));
        else
            r.translate(dw, 0);
    }
    if (item.sides & Bottom) {
        if (item.sides & Top)
            r.setHeight(std::max(0, r.height() + dh));
        else
            r.translate(0, dh);
    }
    item.control->setGeometry(r);
}

} // namespace kemrow
