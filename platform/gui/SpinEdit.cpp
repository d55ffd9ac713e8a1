#include "SpinEdit.h"

#include "Editors.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace platform {

// Narrow arrows leave the digits room in the smallest boxes the forms give (44 pixels).
constexpr int ArrowWidth = 12;
// Space QLineEdit keeps on each side of its text inside the frame, and the caret behind it.
constexpr int LineEditTextMargin = 2;
constexpr int CaretWidth = 1;
// How far the digits may be condensed, then how small they may get, to fit.
constexpr int NarrowestStretch = 62;
constexpr int SmallestPixelSize = 8;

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
        button->setFixedWidth(ArrowWidth);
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

void TSpinEdit::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitDigits();
}

void TSpinEdit::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitDigits();
}

// The forms were drawn for a font whose five digits fit their port boxes; the substitute font's
// are wider, and the edit would scroll the first digit out of sight ("8761" for 58761). The
// box keeps its size: its font is condensed, and only if that is not enough made smaller,
// until five of the widest digit fit.
void TSpinEdit::fitDigits()
{
    QStyleOptionFrame frame;
    frame.initFrom(m_edit);
    frame.rect = QRect(0, 0, std::max(0, width() - ArrowWidth), height());
    frame.lineWidth = m_edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, m_edit);
    const int room =
        m_edit->style()->subElementRect(QStyle::SE_LineEditContents, &frame, m_edit).width() -
        2 * LineEditTextMargin - CaretWidth;

    const auto digitsWidth = [](const QFont &font) {
        const QFontMetrics metrics(font);
        int widest = 0;
        for (char digit = '0'; digit <= '9'; ++digit)
            widest = std::max(widest, metrics.horizontalAdvance(QString(ShownDigits, digit)));
        return widest;
    };
    QFont fitted = font();
    for (int stretch = 100; digitsWidth(fitted) > room && stretch > NarrowestStretch;)
        fitted.setStretch(stretch = std::max(NarrowestStretch, stretch - 5));
    if (fitted.pixelSize() > 0)
        while (digitsWidth(fitted) > room && fitted.pixelSize() > SmallestPixelSize)
            fitted.setPixelSize(fitted.pixelSize() - 1);
    m_edit->setFont(fitted);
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
