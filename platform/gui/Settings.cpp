#include "Settings.h"

#include <QCoreApplication>

namespace platform {

QSettings applicationSettings()
{
    const QString name = QCoreApplication::applicationName();
    return QSettings(name, name);
}

} // namespace platform
