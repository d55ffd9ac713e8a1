#include "SpinEdit.h"

#include "Editors.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace platform {

static QString acceptedPattern()
{
    return QStringLiteral("[0-9+\\-%1]*").arg(QRegularExpression::escape(QLocale().decimalPoint()));
}

TSpinEdit::TSpinEdit(QWidget *parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_up(new QToolButton(this)),
      m_down(new QToolButton(this))
{
    m_edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(acceptedPattern()), m_edit));
    m_edit->installEventFilter(this);
    keepAltFromTyping(m_edit);
    setFocusProxy(m_edit);

    for (QToolButton *button : {m_up, m_down}) {
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        button->setFixedWidth(14);
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setAccessibleName(tr("Up"));
    m_down->setAccessibleName(tr("Down"));

    auto *arrows = new QVBoxLayout;
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    arrows->addWidget(m_up);
    arrows->addWidget(m_down);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_edit);
    row->addLayout(arrows);

    connect(m_up, &QToolButton::clicked, this, &TSpinEdit::stepUp);
    connect(m_down, &QToolButton::clicked, this, &TSpinEdit::stepDown);
    connect(m_edit, &QLineEdit::textChanged, this, &TSpinEdit::changed);
}

QString TSpinEdit::text() const
{
    return m_edit->text();
}

void TSpinEdit::setText(const QString &text)
{
    m_edit->setText(text);
}

int TSpinEdit::value() const
{
    return valueOf(text(), m_min, m_max);
}

void TSpinEdit::setValue(int value)
{
    if (m_min != m_max)
        value = std::clamp(value, m_min, m_max);
    setText(QString::number(value));
}

void TSpinEdit::setLimits(int minValue, int maxValue)
{
    m_min = minValue;
    m_max = maxValue;
}

int TSpinEdit::valueOf(const QString &text, int minValue, int maxValue)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    int value = 0;
    if (wholeNumber.match(text).hasMatch()) {
        bool ok = false;
        const int parsed = text.toInt(&ok);
        if (ok)
            value = parsed;
    }
    if (minValue != maxValue)
        value = std::clamp(value, minValue, maxValue);
    return value;
}

bool TSpinEdit::isAcceptedText(const QString &text)
{
    static const QRegularExpression accepted(
        QRegularExpression::anchoredPattern(acceptedPattern()));
    return accepted.match(text).hasMatch();
}

void TSpinEdit::stepUp()
{
    step(1);
}

void TSpinEdit::stepDown()
{
    step(-1);
}

void TSpinEdit::step(int delta)
{
    const long long next = static_cast<long long>(value()) + delta;
    setValue(static_cast<int>(std::clamp<long long>(next, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max())));
}

bool TSpinEdit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            step(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace platform
