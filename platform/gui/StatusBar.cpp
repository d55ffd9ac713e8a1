#include "StatusBar.h"

#include <QApplication>
#include <QLabel>

namespace platform {

TStatusBar::TStatusBar(const QList<int> &panelWidths, QWidget *parent) : QStatusBar(parent)
{
    setAutoFillBackground(true);
    setSizeGripEnabled(false);
    for (qsizetype i = 0; i < panelWidths.size(); ++i) {
        auto *label = new QLabel(this);
        label->setFixedWidth(panelWidths[i]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        // Texts come from the board and the device too: shown as they are, never as markup.
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("panel%1").arg(i));
        // No fixed accessible name: a label without one is read out by its current text, and
        // Qt announces every change of it.
        label->setAccessibleDescription(tr("Status panel %1").arg(i));
        addWidget(label);
        m_panels.append(label);
    }
    resetColor();
}

QString TStatusBar::panelText(qsizetype index) const
{
    return m_panels.at(index)->text();
}

void TStatusBar::setPanelText(qsizetype index, const QString &text)
{
    m_panels.at(index)->setText(text);
}

QColor TStatusBar::color() const
{
    return palette().color(QPalette::Window);
}

void TStatusBar::setColor(const QColor &color)
{
    QPalette p = palette();
    p.setColor(QPalette::Window, color);
    setPalette(p);
}

void TStatusBar::resetColor()
{
    setColor(QApplication::palette().color(QPalette::Button));
}

} // namespace platform
