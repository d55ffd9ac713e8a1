#include "MainForm.h"

#include "gui/Guard.h"
#include "threads/qt/GuiCallPump.h"

// The socket library has started its socket layer while the program was loaded, before this.
int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Kemrow"));
    platform::installGuiCallPump(app);
    // The window owns the library objects and ends them before the application goes.
    TfrmMain frmMain;
    frmMain.show();
    return app.exec();
}
