/*
 * Turns exceptions that escape a handler into a message box, so that the event loop keeps running.
 * The application object sends event delivery through the same guard that single handlers can use.
 */
#include "Guard.h"

#include <QMessageBox>

#include <stdexcept>

namespace platform {

QString exceptionMessage(std::exception_ptr error)
{
    // Rethrowing is the way to learn the type behind an exception_ptr.
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

void showException(std::exception_ptr error)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    exceptionMessage(std::move(error)), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("exceptionBox"));
    box.exec();
}

GuardedApplication::GuardedApplication(int &argc, char **argv, const QString &title)
    : QApplication(argc, argv)
{
    setApplicationName(title);
}

bool GuardedApplication::notify(QObject *receiver, QEvent *event)
{
    // Stays false when the receiver throws, so Qt sees the event as not handled.
    bool handled = false;
    guarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

} // namespace platform
