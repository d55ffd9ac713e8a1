#include "Accessible.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>

namespace platform {

static QString captionOf(const QWidget *control)
{
    QString caption;
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        caption = button->text();
    else if (auto *box = qobject_cast<const QGroupBox *>(control))
        caption = box->title();
    else if (auto *label = qobject_cast<const QLabel *>(control))
        caption = label->text();
    return caption.remove(QLatin1Char('&'));
}

void describe(QWidget *control, const char *componentName, const QString &label)
{
    const QString name = QString::fromLatin1(componentName);
    control->setObjectName(name);
    control->setAccessibleDescription(name);
    QString accessible = label.isEmpty() ? captionOf(control) : label;
    control->setAccessibleName(accessible.isEmpty() ? name : accessible);
}

void describe(QAction *action, const char *componentName)
{
    action->setObjectName(QString::fromLatin1(componentName));
}

} // namespace platform
