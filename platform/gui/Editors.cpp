#include "Editors.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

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

} // namespace

void keepAltFromTyping(QWidget *editor)
{
    editor->installEventFilter(new AltFilter(editor));
}

void makeTextBox(QLineEdit *box)
{
    box->setMaxLength(std::numeric_limits<int>::max());
    keepAltFromTyping(box);
}

} // namespace platform
