// Tolvane's window as it is laid out: the menu, the log, the controls panel and the status bar,
// with the names and pixel positions the rest of the suite knows them by. The handlers are in
// Unit1.cpp.
#include "FileWriter.h"
#include "ScriptRunner.h"
#include "Unit1.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "serial/ComPort.h"
#include "serial/StatusLight.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

using platform::TComPort;
using platform::TStatusLight;

namespace {

// Caption and lamp are placed on their own: the lamps do not sit at a fixed offset from them.
TStatusLight *makeLight(QWidget *parent, const char *name, const QString &label, int captionLeft,
                        int left, const QColor &litColor)
{
    auto *light = new TStatusLight(parent);
    light->setGeometry(left, 32, 13, 13);
    light->setLitColor(litColor);
    light->setNotLitColor(Qt::black);
    platform::describe(light, name, label + QStringLiteral(" lamp"));
    auto *caption = new QLabel(label, parent);
    caption->move(captionLeft, 16);
    // The joined string is a temporary that lives until the end of this statement, so the pointer
    // from c_str() holds for the call and no longer. For StatusLight1 the caption is named
    // "lblStatusLight1".
    platform::describe(caption, (std::string("lbl") + name).c_str(), label);
    return light;
}

} // namespace

// The order of steps carries dependencies. buildMenu creates LogView1, whose two actions are added
// to Memo1 further down, and SendScript1, which the script runner takes. buildControls creates the
// lamps that the light controller takes. Memo1, StatusBar1 and ComPort1 are handed on as plain
// pointers, so they must exist before FileWriter1 and ScriptRunner1 are built; moving one of these
// steps up would pass a pointer that is not yet set.
void TForm1::buildWindow()
{
    setGeometry(7, 4, 750, 468);
    QFont small = font(); // the layout's pixel positions are made for an 8 point font
    small.setPointSize(8);
    setFont(small);
    platform::describe(this, "Form1", QStringLiteral("Tolvane"));
    buildMenu();

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Panel2 = new QFrame(central);
    Panel2->setFrameShape(QFrame::StyledPanel);
    platform::describe(Panel2, "Panel2", QStringLiteral("Log"));
    auto *memoLayout = new QVBoxLayout(Panel2);
    memoLayout->setContentsMargins(1, 1, 1, 1);
    Memo1 = new platform::TMemo(Panel2);
    // Set on the memo itself, this replaces the window's font for the log alone. The style hint
    // makes Qt look for another fixed-width font where Courier New is not installed, so columns
    // still line up.
    QFont courier(QStringLiteral("Courier New"), 8);
    courier.setStyleHint(QFont::Monospace);
    Memo1->setFont(courier);
    // With both scroll bars shown from the start, the text area keeps its size when the log
    // outgrows it.
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    platform::describe(Memo1, "Memo1", QStringLiteral("Log"));
    // These are the same two action objects that stand in the File menu, not copies, so a change
    // to one of them shows in both places.
    Memo1->addActions({LogView1->showTimeItem(), LogView1->showHexItem()});
    memoLayout->addWidget(Memo1);
    Panel1 = new QFrame(central);
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFixedHeight(70);
    platform::describe(Panel1, "Panel1", QStringLiteral("Controls"));
    // The stretch of 1 gives the log all the spare height when the window grows; the controls
    // panel below it has stretch 0 and a fixed height of 70.
    layout->addWidget(Panel2, 1);
    layout->addWidget(Panel1);
    setCentralWidget(central);

    StatusBar1 = new platform::TStatusBar({350, 350}, this);
    StatusBar1->setFixedHeight(19);
    platform::describe(StatusBar1, "StatusBar1", QStringLiteral("Status"));
    setStatusBar(StatusBar1);

    buildControls();

    ComPort1 = new TComPort(this);
    ComPort1->setDeviceLister(m_options.devices);
    ComPort1->setPresentDeviceLister(m_options.presentDevices);
    StatusLightController1 = new platform::TStatusLightController(this);
    StatusLightController1->setComPort(ComPort1);
    // The lamps go in by position: TXD, DSR, CTS, DCD, RXD. StatusLight1 (DTR) and StatusLight2
    // (RTS) are left out; buildControls lights them once.
    StatusLightController1->setLights(
        {StatusLight3, StatusLight4, StatusLight5, StatusLight6, StatusLight7});
    FileWriter1 = new TFileWriter(Memo1, StatusBar1, ComPort1, this);
    // Both lambdas capture the form and run later, when the runner calls them. A row is therefore
    // stamped with the time at which it is handed over, and writingFile() is asked afresh at that
    // moment.
    ScriptRunner1 = new TScriptRunner(
        SendScript1, [this](const QByteArray &row) { logRow(row, QTime::currentTime()); },
        [this] { return writingFile(); }, StatusBar1, ComPort1, this);
}

// Entries appear in the order of the calls, so moving a line moves its entry on the screen.
// Besides the menus this creates LogView1, which buildWindow needs for the memo as soon as this
// returns.
void TForm1::buildMenu()
{
    MainMenu1 = menuBar();
    platform::describe(MainMenu1, "MainMenu1", QStringLiteral("Main menu"));
    // The name is put on the menu's action, not on the QMenu, because the action is what the form
    // keeps as File1, Board1 and SDCard1.
    const auto menu = [this](const QString &caption, const char *name) {
        QMenu *m = MainMenu1->addMenu(caption);
        platform::describe(m->menuAction(), name);
        return m;
    };
    const auto item = [](QMenu *m, const QString &caption, const char *name) {
        QAction *action = m->addAction(caption);
        platform::describe(action, name);
        return action;
    };
    // With access keys, Alt and a letter opens a menu; without, it typed the letter into the
    // log or the send box, which the next Write File or Send then took to the board.
    QMenu *file = menu(QStringLiteral("&File"), "File1");
    // The action stands for the whole menu in the menu bar: disabling it would grey out the menu
    // together with its entries.
    File1 = file->menuAction();
    Clear1 = item(file, QStringLiteral("&Clear Panel"), "Clear1");
    SaveText1 = item(file, QStringLiteral("&Save Text"), "SaveText1");
    RecordToFile1 = item(file, QStringLiteral("Record to &File..."), "RecordToFile1");
    // It has to be created here, between the entries before and after it, because the next line
    // puts its actions into the menu at this place.
    LogView1 = new platform::TLogView("ShowTime1", "ShowHex1", this);
    file->addActions({LogView1->showTimeItem(), LogView1->showHexItem()});
    OpenFile1 = item(file, QStringLiteral("&Open File"), "OpenFile1");
    // S already belongs to Save Text, so this entry answers to N. If two entries of one menu
    // shared a letter, Qt would only move the highlight between them instead of triggering one.
    SendScript1 = item(file, QStringLiteral("Se&nd Command Script..."), "SendScript1");
    Exit1 = item(file, QStringLiteral("E&xit"), "Exit1");
    file->addSeparator();
    ReopenPort1 = item(file, QStringLiteral("Reopen Port &When It Returns"), "ReopenPort1");
    // A checkable action starts unchecked in Qt, so the option is off until something checks it.
    ReopenPort1->setCheckable(true);
    QMenu *board = menu(QStringLiteral("&Date/Time"), "Board1");
    Board1 = board->menuAction();
    ShowDateTime1 = item(board, QStringLiteral("S&how Date/Time"), "ShowDateTime1");
    SetDateTime1 = item(board, QStringLiteral("S&et Date/Time"), "SetDateTime1");
    QMenu *card = menu(QStringLiteral("&SD Card"), "SDCard1");
    SDCard1 = card->menuAction();
    GetDir1 = item(card, QStringLiteral("&Get Dir"), "GetDir1");
    WriteFile1 = item(card, QStringLiteral("&Write File"), "WriteFile1");
    ReadFile1 = item(card, QStringLiteral("&Read File"), "ReadFile1");
    EraseFile1 = item(card, QStringLiteral("&Erase File"), "EraseFile1");
}

// Everything here sits at fixed pixel positions inside Panel1, without a layout, so nothing moves
// when the window is resized. Panel1 must already exist, since it is the parent of the group
// boxes.
void TForm1::buildControls()
{
    const auto group = [this](const QString &caption, const char *name, int left, int width) {
        auto *box = new QGroupBox(caption, Panel1);
        // A box ends at 8 + 57 = 65, inside the panel's height of 70. Neighbours overlap by a
        // pixel or two: GroupBox5 ends at 16 + 121 = 137 while GroupBox4 begins at 136. A changed
        // width therefore calls for a new left edge in the boxes after it.
        box->setGeometry(left, 8, width, 57);
        platform::describe(box, name);
        return box;
    };
    GroupBox5 = group(QStringLiteral("Set Com Port"), "GroupBox5", 16, 121);
    GroupBox4 = group(QStringLiteral("Set Baud Rate"), "GroupBox4", 136, 112);
    GroupBox1 = group(QStringLiteral("From PC"), "GroupBox1", 247, 94);
    GroupBox2 = group(QStringLiteral("To PC"), "GroupBox2", 339, 122);
    GroupBox3 = group(QStringLiteral("Manual Send"), "GroupBox3", 459, 253);

    const auto comboBox = [](QGroupBox *parent, const char *name, int width, const QString &label) {
        auto *box = new QComboBox(parent);
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert); // typed text chooses nothing by itself
        // An editable combo box has a line edit, a fixed one returns null here, so
        // setEditable(true) has to come first.
        platform::keepAltFromTyping(box->lineEdit());
        box->setGeometry(15, 24, width, 21);
        platform::describe(box, name, label);
        return box;
    };
    ComboBox1 = comboBox(GroupBox5, "ComboBox1", 80, QStringLiteral("Port"));
    ComboBox2 = comboBox(GroupBox4, "ComboBox2", 82, QStringLiteral("Baud rate"));

    const QColor yellow(Qt::yellow), red(Qt::red), lime(0, 255, 0);
    StatusLight1 = makeLight(GroupBox1, "StatusLight1", QStringLiteral("DTR"), 8, 13, yellow);
    StatusLight2 = makeLight(GroupBox1, "StatusLight2", QStringLiteral("RTS"), 36, 40, yellow);
    StatusLight3 = makeLight(GroupBox1, "StatusLight3", QStringLiteral("TXD"), 64, 67, red);
    StatusLight4 = makeLight(GroupBox2, "StatusLight4", QStringLiteral("DSR"), 8, 13, lime);
    StatusLight5 = makeLight(GroupBox2, "StatusLight5", QStringLiteral("CTS"), 36, 40, lime);
    StatusLight6 = makeLight(GroupBox2, "StatusLight6", QStringLiteral("DCD"), 64, 67, lime);
    StatusLight7 = makeLight(GroupBox2, "StatusLight7", QStringLiteral("RXD"), 92, 94, red);
    StatusLight1->setLit(true);
    StatusLight2->setLit(true);

    Edit1 = new QLineEdit(GroupBox3);
    // The send's own limit is the one to tell the user.
    platform::makeTextBox(Edit1, QStringLiteral("Edit1"));
    Edit1->setGeometry(16, 24, 81, 21);
    platform::describe(Edit1, "Edit1", QStringLiteral("Text to send"));
    Button1 = new QPushButton(QStringLiteral("Send"), GroupBox3);
    // Return presses the focused button, as Space does; Qt's buttons take it only in dialogs.
    Button1->setAutoDefault(true);
    Button1->setGeometry(128, 20, 75, 25);
    platform::describe(Button1, "Button1");
}
