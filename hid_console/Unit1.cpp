/*
 * Builds the viewer window: a read-out memo as its central widget, with a File menu above it. The
 * constructor sets up everything, and the console fills Memo1 and shows the window later through
 * the global Form1.
 */
#include "Unit1.h"

#include "gui/Accessible.h"
#include "gui/Memo.h"

#include <QMenuBar>

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Pandrel"));
    platform::describe(this, "Form1", QStringLiteral("Pandrel"));
    QFont font(QStringLiteral("MS Sans Serif"));
    // Pixel sizes keep the layout independent of the screen's DPI setting.
    font.setPixelSize(11);
    setFont(font);
    // It only shows files; the program ends with the console window, never with this one.
    setAttribute(Qt::WA_QuitOnClose, false);

    Memo1 = new platform::TMemo(this);
    platform::describe(Memo1, "Memo1", QStringLiteral("File contents"));
    QFont memoFont(QStringLiteral("Courier New"));
    // Where Courier New is not installed, the hint makes Qt look for another typewriter face.
    memoFont.setStyleHint(QFont::TypeWriter);
    memoFont.setPixelSize(13);
    Memo1->setFont(memoFont);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // This text stays until a file is loaded.
    Memo1->setLines({QByteArrayLiteral("Memo1")});
    setCentralWidget(Memo1);

    platform::describe(menuBar(), "MainMenu1", QStringLiteral("Main menu"));
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    platform::describe(File1->menuAction(), "File1");
    Send1 = File1->addAction(QStringLiteral("&Send"));
    platform::describe(Send1, "Send1");

    setGeometry(217, 139, 673, 730);
}
