#pragma once

#include <QRect>
#include <QScrollBar>

#include <optional>

namespace platform {

// A scroll bar that repaints only when it would look different. A log that follows its newest
// line moves both the range and the value with every batch of lines; once the handle has
// shrunk to its smallest it sits at the bottom of the groove batch after batch, and painting
// it again anyway was a large part of the cost of each batch.
class QuietScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit QuietScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

    // Between these two, range and value changes are only noted; the second repaints the bar
    // if it then looks different. A new range alone would move the handle away from the end
    // until the value follows it.
    void holdRepaints();
    void releaseRepaints();

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look &) const = default;
    };
    Look look() const;
    bool looksAsPainted() const { return m_painted && *m_painted == look(); }

    std::optional<Look> m_painted;
    bool m_holding = false;
    bool m_changedWhileHeld = false;
};

} // namespace platform
