#include "threads/qt/GuiCallPump.h"

#include "threads/GuiCalls.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

void installGuiCallPump(QCoreApplication &app)
{
    GuiCalls::adoptCurrentThread();
    QPointer<QCoreApplication> target(&app);
    GuiCalls::setWakeHook([target] {
        if (target)
            QMetaObject::invokeMethod(
                target.data(), [] { GuiCalls::drain(); }, Qt::QueuedConnection);
    });
}

} // namespace platform
