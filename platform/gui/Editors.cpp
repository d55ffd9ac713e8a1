#include "Editors.h"

#include "CommandHistory.h"
#include "Settings.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>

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
    HistoryKeys(QLineEdit *box, const QString &key)
        : QObject(box), m_box(box), m_key(key),
          m_history(applicationSettings().value(settingsKey(key)).toStringList())
    {
        setObjectName(HistoryObjectName);
        box->installEventFilter(this);
    }

    void sent(const QString &text)
    {
        if (m_history.add(text))
            applicationSettings().setValue(settingsKey(m_key), m_history.entries());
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

} // namespace

void keepAltFromTyping(QWidget *editor)
{
    editor->installEventFilter(new AltFilter(editor));
}

void makeTextBox(QLineEdit *box, const QString &historyKey)
{
    box->setMaxLength(std::numeric_limits<int>::max());
    keepAltFromTyping(box);
    if (!historyKey.isEmpty())
        new HistoryKeys(box, historyKey);
}

void rememberSent(QLineEdit *box, const QString &text)
{
    auto *child = box->findChild<QObject *>(HistoryObjectName, Qt::FindDirectChildrenOnly);
    if (auto *history = dynamic_cast<HistoryKeys *>(child))
        history->sent(text);
}

} // namespace platform
