#include "gui/Guard.h"

#include <QMainWindow>

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Kemrow"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("UDP TCP and IPC test application"));
    window.show();
    return app.exec();
}
