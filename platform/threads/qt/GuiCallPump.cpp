#include "threads/qt/GuiCallPump.h"

#include "threads/GuiCalls.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

void installGuiCallPump(QCoreApplication &app)
{
    GuiCalls::adoptCurrentThread();
    // The application outlives every worker: programs destroy their library objects first.
    QCoreApplication *target = &app;
    GuiCalls::setWakeHook([target] {
        QMetaObject::invokeMethod(
            target, [] { GuiCalls::drain(); }, Qt::QueuedConnection);
    });
}

} // namespace platform
