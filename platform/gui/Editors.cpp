#include "Editors.h"

#include "CommandHistory.h"
#include "Settings.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>

#include <algorithm>
#include <limits>

namespace platform {

namespace {

bool isAltCharacter(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Ctrl with Alt stands for AltGr where a keyboard has none.
    return (modifiers & Qt::AltModifier) && !(modifiers & Qt::ControlModifier) &&
           !event->text().isEmpty() && event->text().at(0).isPrint();
}

class AltFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && isAltCharacter(static_cast<QKeyEvent *>(event))) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

const QString HistoryObjectName = QStringLiteral("commandHistory");

QString settingsKey(const QString &historyKey)
{
    return QStringLiteral("CommandHistory/") + historyKey;
}

class HistoryKeys final : public QObject {
public:
    HistoryKeys(QLineEdit *box, const QString &key, BoxRule rule)
        : QObject(box), m_box(box), m_key(key),
          m_history(applicationSettings().value(settingsKey(key)).toStringList(), rule)
    {
        setObjectName(HistoryObjectName);
        box->installEventFilter(this);
    }

    void sent(const QString &text)
    {
        // Only this box's key is written, and not by the GUI thread: the whole file is
        // rewritten and flushed at each write.
        if (m_history.add(text))
            storeSettingLater(settingsKey(m_key), m_history.entries());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto *key = static_cast<QKeyEvent *>(event);
        // The keypad's arrows count too; with any other modifier the keys are not ours.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier ||
            (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down))
            return QObject::eventFilter(watched, event);
        const std::optional<QString> text =
            key->key() == Qt::Key_Up ? m_history.older(m_box->text()) : m_history.newer();
        if (text)
            m_box->setText(*text);
        return true;
    }

private:
    QLineEdit *m_box;
    QString m_key;
    CommandHistory m_history;
};

// A one-line edit draws a line break as a space and a control character as nothing: what
// arrives from every source (a paste, a drop, the program) is shown the way the log shows it.
void showControlsIn(QLineEdit *box, const QString &text)
{
    const bool plain = std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F;
    });
    if (plain)
        return;
    const int cursor = box->cursorPosition();
    const QString before = showControlCharacters(QStringView(text).left(cursor));
    box->setText(before + showControlCharacters(QStringView(text).mid(cursor)));
    box->setCursorPosition(int(before.size()));
}

} // namespace

void keepAltFromTyping(QWidget *editor)
{
    editor->installEventFilter(new AltFilter(editor));
}

void makeTextBox(QLineEdit *box, const QString &historyKey, BoxRule rule)
{
    box->setMaxLength(std::numeric_limits<int>::max());
    keepAltFromTyping(box);
    if (rule == BoxRule::EscapedData)
        QObject::connect(box, &QLineEdit::textChanged, box,
                         [box](const QString &text) { showControlsIn(box, text); });
    if (!historyKey.isEmpty())
        new HistoryKeys(box, historyKey, rule);
}

void rememberSent(QLineEdit *box, const QString &text)
{
    auto *child = box->findChild<QObject *>(HistoryObjectName, Qt::FindDirectChildrenOnly);
    if (auto *history = dynamic_cast<HistoryKeys *>(child))
        history->sent(text);
}

} // namespace platform
