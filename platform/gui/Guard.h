#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <utility>

namespace platform {

// The text an escaped exception is shown with: its what() for standard exceptions.
QString exceptionMessage(std::exception_ptr error);

// Shows the error in a message box titled with the application's name; the program goes on.
void showException(std::exception_ptr error);

// Runs one handler; an exception leaving it is shown instead of ending the program.
template <typename Handler> void guarded(Handler &&handler)
{
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        showException(std::current_exception());
    }
}

// Connects a handler (a member function without arguments) so that it runs inside the guard.
// Preferred over relying on GuardedApplication: an exception caught here never unwinds through
// Qt's own frames, which are built without exception cleanup.
template <typename Sender, typename Signal, typename Receiver>
QMetaObject::Connection connectGuarded(const Sender *sender, Signal signal, Receiver *receiver,
                                       void (Receiver::*handler)())
{
    return QObject::connect(sender, signal, receiver,
                            [receiver, handler] { guarded([&] { (receiver->*handler)(); }); });
}

// Qt does not let exceptions cross its event loop, so every event (and every slot called while
// delivering one) runs inside the guard: the last net for a handler not connected guarded.
// The name is the application's title.
class GuardedApplication : public QApplication {
public:
    GuardedApplication(int &argc, char **argv, const QString &title);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace platform
