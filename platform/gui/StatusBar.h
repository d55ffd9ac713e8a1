#pragma once

#include <QColor>
#include <QList>
#include <QStatusBar>

class QLabel;

namespace platform {

// A status bar of fixed-width text panels whose background colour can be set. Assistive
// technology reads each panel by its current text and learns which panel it is from its
// description.
class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit TStatusBar(const QList<int> &panelWidths, QWidget *parent = nullptr);

    qsizetype panelCount() const { return m_panels.size(); }
    QLabel *panel(qsizetype index) const { return m_panels.at(index); }
    QString panelText(qsizetype index) const;
    void setPanelText(qsizetype index, const QString &text);

    QColor color() const;
    void setColor(const QColor &color);
    void resetColor(); // back to the button-face colour of the style

private:
    QList<QLabel *> m_panels;
};

} // namespace platform
