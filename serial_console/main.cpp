#include "gui/Guard.h"

#include <QMainWindow>

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Tolvane"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tolvane"));
    window.show();
    return app.exec();
}
