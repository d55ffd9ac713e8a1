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

// Qt does not let exceptions cross its event loop, so every event (and every slot called while
// delivering one) runs inside the guard. The name is the application's title.
class GuardedApplication : public QApplication {
public:
    GuardedApplication(int &argc, char **argv, const QString &title);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace platform
