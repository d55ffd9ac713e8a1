#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace kemrow {

// Controls that keep their distance to chosen sides of their parent when it is resized, the way
// the window was laid out: a control anchored left and right grows with its parent, one anchored
// only to the bottom moves with it.
class TAnchors : public QObject {
public:
    enum Side { Left = 1, Top = 2, Right = 4, Bottom = 8, All = Left | Top | Right | Bottom };

    explicit TAnchors(QObject *parent = nullptr) : QObject(parent) {}

    // Takes the control's present geometry and its parent's present size as the design.
    void anchor(QWidget *control, int sides);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Anchored {
        QWidget *control;
        int sides;
        QRect design;
        QSize parentDesign;
    };
    void place(const Anchored &item) const;

    std::vector<Anchored> m_items;
};

} // namespace kemrow
