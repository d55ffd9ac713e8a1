#include "gui/Guard.h"

#include <QMainWindow>

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Pandrel"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Pandrel"));
    window.show();
    return app.exec();
}
