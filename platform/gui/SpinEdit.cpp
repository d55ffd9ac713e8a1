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
    // The validator sees typed, pasted and dropped text only; setText, from the program or from
    // assistive technology, goes around it. Every change is checked here instead.
    connect(m_edit, &QLineEdit::textChanged, this, &TSpinEdit::textEdited);
}

void TSpinEdit::textEdited(const QString &text)
{
    if (text == m_accepted)
        return; // back to the text last accepted: for the outside, nothing changed
    if (!isAcceptedText(text)) {
        const int cursor = m_edit->cursorPosition();
        m_edit->setText(m_accepted);
        m_edit->setCursorPosition(std::min<int>(cursor, int(m_accepted.size())));
        return;
    }
    m_accepted = text;
    emit changed();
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

static bool readWholeNumber(const QString &text, int &value)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    if (!wholeNumber.match(text).hasMatch())
        return false;
    bool ok = false;
    value = text.toInt(&ok);
    return ok;
}

bool TSpinEdit::hasValue() const
{
    int ignored = 0;
    return readWholeNumber(text(), ignored);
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
    int value = 0;
    if (!readWholeNumber(text, value))
        value = 0;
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
