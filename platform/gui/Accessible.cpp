/*
 * Gives widgets and menu actions names that assistive technology and tests can find. The two
 * describe overloads put the component name into Qt's own properties; for an action, and for a
 * top-level plain widget, they also set a marker property and install a factory. When Qt later
 * looks for an accessible interface it asks the factories, which answer for marked objects and
 * return null for others, so that Qt goes on to its own. The menu item interface stores no text or
 * state: it reads the action afresh at each call.
 */
#include "Accessible.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStyle>

namespace platform {

namespace {

// Set on every described action; menu items without it keep Qt's own accessible interface.
constexpr char ComponentNameProperty[] = "platformComponentName";

// After a removal the loop steps past the character that moved into place i, which keeps the
// second half of a pair: "Save && &Exit" becomes "Save & Exit".
QString withoutMnemonics(QString text)
{
    // "&&" shows a single ampersand; a lone "&" only marks the mnemonic.
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text.at(i) == QLatin1Char('&'))
            text.remove(i, 1);
    return text;
}

QString mnemonicKey(const QString &text)
{
    // Stops one short of the end, since a mnemonic needs a character after its ampersand.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1) == QLatin1Char('&')) {
            // Both halves of a pair must be passed, or the second would count as a marker and
            // "A&&B" would give Alt with B.
            ++i;
            continue;
        }
        // The first marker decides: "&file" gives the native text for Alt followed by F.
        return QKeySequence(Qt::ALT).toString(QKeySequence::NativeText) + text.at(i + 1).toUpper();
    }
    return {};
}

// Qt's menu items answer only their name and shortcut and cannot be given a description, so
// described actions get this interface instead. It behaves as Qt's own does otherwise: found
// in the menu bar or menu that holds the action, pressed or opened through the action
// interface.
class MenuItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit MenuItemAccessible(QAction *action) : m_action(action) {}

    // Turns false once the action is destroyed, as the QPointer then clears itself, and while no
    // menu or menu bar holds the action.
    bool isValid() const override { return m_action && owner(); }
    QObject *object() const override { return m_action; }

    QWindow *window() const override
    {
        QWidget *holder = owner();
        // The handle belongs to the top-level window, not to the menu bar inside it, and is null
        // until a native window exists.
        return holder ? holder->window()->windowHandle() : nullptr;
    }

    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(owner());
    }
    // A submenu is the only child an item can have; child and indexOfChild must keep to the same
    // index 0.
    int childCount() const override { return m_action->menu() ? 1 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        if (index != 0 || !m_action->menu())
            return nullptr;
        return QAccessible::queryAccessibleInterface(m_action->menu());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == m_action->menu() ? 0 : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        QAccessibleInterface *menu = child(0);
        // The submenu pops up at its own place on the screen, so its rectangle is tested, not the
        // item's.
        return menu && menu->rect().contains(x, y) ? menu : nullptr;
    }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return withoutMnemonics(m_action->text());
        case QAccessible::Description:
            return m_action->property(ComponentNameProperty).toString();
        case QAccessible::Accelerator:
            // A real shortcut goes before the mnemonic, which is only the fallback.
            if (!m_action->shortcut().isEmpty())
                return m_action->shortcut().toString(QKeySequence::NativeText);
            return mnemonicKey(m_action->text());
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        QWidget *holder = owner();
        QRect area;
        if (auto *bar = qobject_cast<QMenuBar *>(holder))
            area = bar->actionGeometry(m_action);
        else if (auto *menu = qobject_cast<QMenu *>(holder))
            area = menu->actionGeometry(m_action);
        // actionGeometry counts from the holder's corner, while accessibility clients expect
        // screen coordinates. Without a holder the rectangle stays empty.
        return holder ? area.translated(holder->mapToGlobal(QPoint(0, 0))) : area;
    }

    QAccessible::Role role() const override
    {
        return m_action->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        QWidget *holder = owner();
        // An item in a closed menu is invisible even if its action is set visible.
        if (!holder || !holder->isVisible() || !m_action->isVisible())
            state.invisible = true;
        if (auto *bar = qobject_cast<QMenuBar *>(holder))
            state.focused = bar->activeAction() == m_action;
        else if (auto *menu = qobject_cast<QMenu *>(holder))
            state.focused = menu->activeAction() == m_action;
        if (holder && holder->style()->styleHint(QStyle::SH_Menu_MouseTracking, nullptr, holder))
            state.hotTracked = true;
        // A separator counts as disabled whatever its own enabled flag says.
        state.disabled = m_action->isSeparator() || !m_action->isEnabled();
        state.checkable = m_action->isCheckable();
        state.checked = m_action->isChecked();
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Qt reaches the action methods through this cast. The pointer must be converted to the
        // second base before it becomes void, because that base lies at another address than the
        // first.
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    QStringList actionNames() const override
    {
        if (m_action->isSeparator())
            return {};
        // One name at a time, chosen by whether there is a submenu; doAction accepts the same
        // pairing and ignores other names.
        return {m_action->menu() ? showMenuAction() : pressAction()};
    }

    void doAction(const QString &name) override
    {
        if (!m_action->isEnabled())
            return;
        if (name == pressAction() && !m_action->menu()) {
            m_action->trigger();
        } else if (name == showMenuAction() && m_action->menu()) {
            // Works as a toggle: an open submenu is closed, a closed one is reached by making its
            // item the active one in the holder.
            if (m_action->menu()->isVisible()) {
                m_action->menu()->hide();
            } else if (auto *bar = qobject_cast<QMenuBar *>(owner())) {
                bar->setActiveAction(m_action);
            } else if (auto *menu = qobject_cast<QMenu *>(owner())) {
                menu->setActiveAction(m_action);
            }
        }
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    // The menu bar or menu that shows the action; looked up each time, since an action can be
    // described before it is added anywhere.
    QWidget *owner() const
    {
        if (!m_action)
            return nullptr;
        for (QObject *holder : m_action->associatedObjects()) {
            auto *widget = qobject_cast<QWidget *>(holder);
            // An action may also be associated with other widgets, such as toolbars; these are
            // passed over. The first menu or menu bar that lists it wins.
            if ((qobject_cast<QMenuBar *>(widget) || qobject_cast<QMenu *>(widget)) &&
                widget->actions().contains(m_action.data()))
                return widget;
        }
        return nullptr;
    }

    QPointer<QAction> m_action;
};

QAccessibleInterface *describedMenuItem(const QString &className, QObject *object)
{
    // Qt asks with the object's class name and then with those of its base classes, so an action
    // of a derived class is answered too, when QAction's turn comes.
    if (className != QLatin1String("QAction"))
        return nullptr;
    auto *action = qobject_cast<QAction *>(object);
    if (!action || !action->property(ComponentNameProperty).isValid())
        return nullptr;
    return new MenuItemAccessible(action);
}

// Set on a form that is a plain widget. Qt reads such a widget out as a filler, so a screen
// reader would not announce it as the program's window, as it does a main window.
constexpr char FormProperty[] = "platformForm";

QAccessibleInterface *describedForm(const QString &className, QObject *object)
{
    // Answers only to the object's own class name, not in the later rounds for its base classes.
    // The isWidgetType test also makes the static_cast below valid.
    if (!object || !object->isWidgetType() || !object->property(FormProperty).toBool() ||
        className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
}

QString captionOf(const QWidget *control)
{
    QString caption;
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        caption = button->text();
    else if (auto *box = qobject_cast<const QGroupBox *>(control))
        caption = box->title();
    else if (auto *label = qobject_cast<const QLabel *>(control))
        caption = label->text();
    // Other kinds of control leave the caption empty, and describe then falls back to the
    // component name.
    return caption.remove(QLatin1Char('&'));
}

} // namespace

void describe(QWidget *control, const char *componentName, const QString &label)
{
    // Before the name: setting it may already make the control's interface, which stays.
    const QMetaObject *kind = control->metaObject();
    // Holds for QWidget itself and for classes directly below it that have their own meta-object;
    // a class two levels down does not count.
    const bool plainWidget =
        kind == &QWidget::staticMetaObject || kind->superClass() == &QWidget::staticMetaObject;
    // The control is judged as it stands at this call: one without a parent counts as a window.
    if (control->isWindow() && plainWidget) {
        // A local static is initialised once, so later calls do not install the factory again.
        static const bool installed = [] {
            QAccessible::installFactory(describedForm);
            return true;
        }();
        Q_UNUSED(installed);
        control->setProperty(FormProperty, true);
    }
    const QString name = QString::fromLatin1(componentName);
    control->setObjectName(name);
    control->setAccessibleDescription(name);
    // With no label, a button "&Send" is named "Send".
    QString accessible = label.isEmpty() ? captionOf(control) : label;
    control->setAccessibleName(accessible.isEmpty() ? name : accessible);
}

void describe(QAction *action, const char *componentName)
{
    static const bool installed = [] {
        QAccessible::installFactory(describedMenuItem);
        return true;
    }();
    Q_UNUSED(installed);
    const QString name = QString::fromLatin1(componentName);
    action->setObjectName(name);
    // This property is what the factory looks for, so it must be set before Qt first asks for the
    // action's interface.
    action->setProperty(ComponentNameProperty, name);
}

} // namespace platform
