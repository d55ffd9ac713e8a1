/*
 * Starts the console and the viewer from the program's own folder and runs the event loop until it
 * ends.
 */
#include "HIDform.h"
#include "Unit1.h"

#include "gui/Guard.h"

#include <QDir>

#include <cstdio>

// The program's folder, with its trailing separator; the dialogs start there.
static QByteArray ProgramDir;

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Pandrel"));

    ProgramDir = QFile::encodeName(QCoreApplication::applicationDirPath());
    if (!ProgramDir.endsWith('/'))
        ProgramDir += '/';
    if (!QDir::setCurrent(QFile::decodeName(ProgramDir))) {
        std::fprintf(stderr, "Pandrel: I/O error: cannot change to %s\n", ProgramDir.constData());
        return 1;
    }

    HIDtestForm = new THIDtestForm;
    // The windows have no parent, so both are deleted by hand below, while the application object
    // still exists.
    Form1 = new TForm1;
    HIDtestForm->show();
    const int result = app.exec();
    delete Form1;
    delete HIDtestForm;
    return result;
}
