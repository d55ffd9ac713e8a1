#include "Unit1.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/FileDialog.h"
#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/RecordToFile.h"
#include "gui/Settings.h"
#include "gui/StatusBar.h"
#include "gui/TextFile.h"
#include "serial/ComPort.h"
#include "serial/StatusLight.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

using platform::TComPort;
using platform::TStatusLight;

namespace {

// How long Write File sleeps at most before it asks the port again. The kernel's own buffer
// drains without telling anyone, so a progress signal alone could wait forever.
constexpr int OutputPollMs = 5;

const QString FileFilter = QStringLiteral("All [*.*] (*)");
const QString ReopenPortKey = QStringLiteral("ReopenPortWhenItReturns");
const QString WriteRefused = QStringLiteral("A file is being written already");
const QString WriteStoppedByPortChange =
    QStringLiteral("File write stopped: another port was chosen");

using platform::refuseNonLatin1;

// Handlers throw; Qt's own frames must never see that, so every connection goes through here.
template <typename Handler> auto guardedSlot(Handler handler)
{
    return [handler](auto &&...) { platform::guarded(handler); };
}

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
    platform::describe(caption, (std::string("lbl") + name).c_str(), label);
    return light;
}

} // namespace

TForm1::TForm1(Options options, QWidget *parent)
    : QMainWindow(parent), m_options(std::move(options))
{
    buildWindow();
    wireEvents();
    FormCreate();
}

TForm1::~TForm1() = default;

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
    QFont courier(QStringLiteral("Courier New"), 8);
    courier.setStyleHint(QFont::Monospace);
    Memo1->setFont(courier);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    platform::describe(Memo1, "Memo1", QStringLiteral("Log"));
    memoLayout->addWidget(Memo1);
    Panel1 = new QFrame(central);
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFixedHeight(70);
    platform::describe(Panel1, "Panel1", QStringLiteral("Controls"));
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
    StatusLightController1->setLights(
        {StatusLight3, StatusLight4, StatusLight5, StatusLight6, StatusLight7});
}

void TForm1::buildMenu()
{
    MainMenu1 = menuBar();
    platform::describe(MainMenu1, "MainMenu1", QStringLiteral("Main menu"));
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
    File1 = file->menuAction();
    Clear1 = item(file, QStringLiteral("&Clear Panel"), "Clear1");
    SaveText1 = item(file, QStringLiteral("&Save Text"), "SaveText1");
    RecordToFile1 = item(file, QStringLiteral("Record to &File..."), "RecordToFile1");
    OpenFile1 = item(file, QStringLiteral("&Open File"), "OpenFile1");
    Exit1 = item(file, QStringLiteral("E&xit"), "Exit1");
    file->addSeparator();
    ReopenPort1 = item(file, QStringLiteral("Reopen Port &When It Returns"), "ReopenPort1");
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

void TForm1::buildControls()
{
    const auto group = [this](const QString &caption, const char *name, int left, int width) {
        auto *box = new QGroupBox(caption, Panel1);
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

void TForm1::wireEvents()
{
    const std::pair<QAction *, void (TForm1::*)()> items[] = {
        {Clear1, &TForm1::Clear1Click},
        {SaveText1, &TForm1::SaveText1Click},
        {OpenFile1, &TForm1::OpenFile1Click},
        {Exit1, &TForm1::Exit1Click},
        {ShowDateTime1, &TForm1::ShowDateTime1Click},
        {SetDateTime1, &TForm1::SetDateTime1Click},
        {GetDir1, &TForm1::GetDir1Click},
        {WriteFile1, &TForm1::WriteFile1Click},
        {ReadFile1, &TForm1::ReadFile1Click},
        {EraseFile1, &TForm1::EraseFile1Click}};
    for (const auto &[action, handler] : items)
        connect(action, &QAction::triggered, this,
                guardedSlot([this, h = handler] { (this->*h)(); }));
    connect(Button1, &QPushButton::clicked, this, guardedSlot([this] { Button1Click(); }));
    new platform::TRecordToFile(Memo1, RecordToFile1, this);
    // A choice from the list, also of the entry already shown: that re-opens a lost port.
    connect(ComboBox1, &QComboBox::activated, this, guardedSlot([this] { ComboBox1Change(); }));
    connect(ComboBox2, &QComboBox::activated, this, guardedSlot([this] { ComboBox2Change(); }));
    // Half a line of the device used before would be glued to the first line of this one.
    connect(ComPort1, &TComPort::opened, this, [this] { RecvBuffer.clear(); });
    connect(ComPort1, &TComPort::triggerAvail, this, &TForm1::ComPort1TriggerAvail);
    connect(ComPort1, &TComPort::triggerData, this, &TForm1::ComPort1TriggerData);
    connect(ComPort1, &TComPort::portLost, this, &TForm1::reportPortLost);
    connect(ReopenPort1, &QAction::toggled, this, &TForm1::ReopenPort1Toggled);
    connect(ComPort1, &TComPort::portReopened, this,
            [this](int comNumber, const QString &path, const QString &serialNumber) {
                platform::guarded([&] { ComPort1PortReopened(comNumber, path, serialNumber); });
            });
    connect(ComPort1, &TComPort::reopenFailed, this, [](const QString &message) {
        platform::showException(std::make_exception_ptr(platform::EComPort(message.toStdString())));
    });
    connect(ComPort1, &TComPort::portChosen, this,
            [this](const QList<int> &offered, int comNumber) {
                platform::guarded([&] { ComPort1PortChosen(offered, comNumber); });
            });
}

void TForm1::fillPortBox(const QList<int> &comNumbers)
{
    ComboBox1->clear();
    for (const int n : comNumbers) {
        ComboBox1->addItem(platform::comPortName(n));
        ComboBox1->setItemData(ComboBox1->count() - 1, ComPort1->devicePath(n), Qt::ToolTipRole);
    }
}

void TForm1::FormCreate()
{
    setWindowTitle(QStringLiteral("Tolvane"));
    Memo1->clear();
    Edit1->clear();

    // The COM numbers of the box name these devices for as long as the box shows them.
    ComPort1->refreshDevices();
    QList<int> present;
    for (int n = 1; n <= TComPort::MaxComNumber; ++n)
        if (ComPort1->portTest(n))
            present.append(n);
    fillPortBox(present);
    if (ComboBox1->count() > 0) {
        try {
            ComboBox1->setCurrentIndex(0);
            ComPort1->setComNumber(platform::comNumberFromName(ComboBox1->itemText(0)));
            ComboBox1->setToolTip(ComPort1->devicePath(ComPort1->comNumber()));
            StatusLightController1->setMonitoring(true);
            ComPort1->setOpen(true);
            LineTriggerHandle = ComPort1->addDataTrigger("\n");
        } catch (...) {
            // Shown once the window is up, like any other handler's error.
            QTimer::singleShot(
                0, this, [error = std::current_exception()] { platform::showException(error); });
        }
    }
    // Filled even after a failed open: otherwise no rate could ever be chosen.
    for (const qint32 rate : BaudRates)
        ComboBox2->addItem(QString::number(rate));
    ComboBox2->setCurrentIndex(5);
    ComPort1->setBaud(BaudRates[5]);
    ReopenPort1->setChecked(platform::applicationSettings().value(ReopenPortKey, false).toBool());
}

void TForm1::ComboBox1Change()
{
    // The component takes triggers off an open port only; taken off here, the line trigger is
    // gone until it is added again.
    bool triggerGone = false;
    // The rest of a running file write would go to the newly chosen device, and what still
    // waited for the old one is dropped with its close: the write ends here instead.
    if (m_writing)
        m_portChangedDuringWrite = true;
    try {
        triggerGone = ComPort1->isOpen();
        ComPort1->removeTrigger(LineTriggerHandle);
        ComPort1->setOpen(false);
        const int index = ComboBox1->currentIndex();
        ComPort1->setComNumber(index < 0 ? 0
                                         : platform::comNumberFromName(ComboBox1->itemText(index)));
        ComboBox1->setToolTip(ComPort1->devicePath(ComPort1->comNumber()));
        StatusLightController1->setMonitoring(true);
        ComPort1->setOpen(true);
        // A port the component closed by itself (a lost device) kept its trigger through the
        // close, where removing it was not possible; the open brought it back.
        ComPort1->removeTrigger(LineTriggerHandle);
        LineTriggerHandle = ComPort1->addDataTrigger("\n");
        triggerGone = false;
        m_portLost = false;
    } catch (const std::exception &error) {
        // The port stays closed, but the next command may open it by itself, and its lines must
        // show then.
        if (triggerGone)
            LineTriggerHandle = ComPort1->addDataTrigger("\n");
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                        QString::fromUtf8(error.what()), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("portErrorBox"));
        box.exec();
    }
}

void TForm1::ComPort1PortChosen(const QList<int> &offered, int comNumber)
{
    // Like a port chosen in the box: shown there, watched by the lamps, and its lines shown.
    fillPortBox(offered);
    ComboBox1->setCurrentIndex(int(offered.indexOf(comNumber)));
    ComboBox1->setToolTip(ComPort1->devicePath(comNumber));
    StatusLightController1->setMonitoring(true);
    ComPort1->removeTrigger(LineTriggerHandle);
    LineTriggerHandle = ComPort1->addDataTrigger("\n");
    m_portLost = false;
}

void TForm1::ComPort1PortReopened(int comNumber, const QString &path, const QString &serialNumber)
{
    // The devices were listed afresh to name it: the box shows them as they are now.
    QList<int> present;
    for (int n = 1; n <= TComPort::MaxComNumber; ++n)
        if (n == comNumber || ComPort1->portTest(n))
            present.append(n);
    fillPortBox(present);
    ComboBox1->setCurrentIndex(int(present.indexOf(comNumber)));
    ComboBox1->setToolTip(path);
    StatusLightController1->setMonitoring(true);
    ComPort1->removeTrigger(LineTriggerHandle);
    LineTriggerHandle = ComPort1->addDataTrigger("\n");
    m_portLost = false;
    Memo1->appendLine(QStringLiteral("%1 (%2) reopened: the device with serial number %3 is back")
                          .arg(platform::comPortName(comNumber), path, serialNumber)
                          .toLatin1());
}

void TForm1::ReopenPort1Toggled(bool on)
{
    ComPort1->setReopenWhenBack(on);
    platform::applicationSettings().setValue(ReopenPortKey, on);
}

void TForm1::ComboBox2Change()
{
    const int index = ComboBox2->currentIndex();
    if (index < 0 || index >= int(BaudRates.size()))
        return;
    ComPort1->setBaud(BaudRates[std::size_t(index)]);
}

void TForm1::Clear1Click()
{
    Memo1->clear();
}

void TForm1::SaveText1Click()
{
    // The memo's own text: every character as held, none turned into another.
    Memo1->refuseNonLatin1(QStringLiteral("Nothing was saved."));
    QFileDialog dialog(this, QStringLiteral("Save Text"));
    dialog.setObjectName(QStringLiteral("SaveDialog1"));
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    platform::typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilter(FileFilter);
    dialog.setDirectory(QDir::currentPath());
    dialog.selectFile(QStringLiteral("File"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    if (Memo1->lineCount() > 0)
        Memo1->saveToFile(dialog.selectedFiles().constFirst());
}

void TForm1::OpenFile1Click()
{
    QFileDialog dialog(this, QStringLiteral("Open File"));
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    platform::typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name that does not exist gets as far as the load, which reports it.
    dialog.setFileMode(QFileDialog::AnyFile);
    // No default extension: a name typed without a dot is the name of the file to open.
    dialog.setNameFilter(FileFilter);
    dialog.setDirectory(QDir::currentPath());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    Memo1->loadFromFile(dialog.selectedFiles().constFirst());
}

void TForm1::Exit1Click()
{
    close();
}

void TForm1::ShowDateTime1Click()
{
    ComPort1->writeStr(tolvane::ShowDateTimeCommand);
}

void TForm1::SetDateTime1Click()
{
    const tolvane::ClockLines lines = tolvane::setClockLines(m_options.clock());
    Memo1->appendLine(lines.memoLine);
    ComPort1->writeStr(lines.command);
}

void TForm1::GetDir1Click()
{
    ComPort1->writeStr(tolvane::GetDirCommand);
}

void TForm1::ReadFile1Click()
{
    ComPort1->writeStr(tolvane::ReadFileCommand);
}

void TForm1::EraseFile1Click()
{
    ComPort1->writeStr(tolvane::EraseFileCommand);
}

void TForm1::Button1Click()
{
    const QString text = Edit1->text();
    refuseNonLatin1(QStringLiteral("The text to send"), text, QStringLiteral("Nothing was sent."));
    // The send ends the line with CR LF; one inside it would run the rest as a second command.
    platform::refuseLineBreaks(QStringLiteral("The text to send"), text,
                               QStringLiteral("Nothing was sent."));
    ComPort1->writeStr(tolvane::manualSendLine(text.toLatin1()));
    platform::rememberSent(Edit1, text);
}

void TForm1::WriteFile1Click()
{
    if (Memo1->lineCount() == 0) {
        StatusBar1->setPanelText(0, QStringLiteral("No file loaded"));
        return;
    }
    if (m_writing) {
        StatusBar1->setPanelText(0, WriteRefused);
        return;
    }
    Memo1->refuseNonLatin1(QStringLiteral("Nothing was sent."));
    const qsizetype count = Memo1->lineCount();
    m_writing = true;
    m_portLost = false;
    m_portChangedDuringWrite = false;
    if (StatusBar1->panelText(0) == WriteStoppedByPortChange)
        StatusBar1->setPanelText(0, QString());
    StatusBar1->setColor(Qt::red);
    StatusBar1->setPanelText(1, QStringLiteral("Writing to SD card. Please wait..."));
    // Also after a refused line: a red bar would claim a write that is no longer running.
    const auto done = qScopeGuard([this] {
        m_writing = false;
        StatusBar1->resetColor();
        StatusBar1->setPanelText(1, QString());
        // That refusal spoke of this write only; "No file loaded" stays, as it always does.
        if (StatusBar1->panelText(0) == WriteRefused)
            StatusBar1->setPanelText(0, QString());
        if (m_portChangedDuringWrite)
            StatusBar1->setPanelText(0, WriteStoppedByPortChange);
    });
    tolvane::writeFileLines(
        count,
        {.memoLine = [this](qsizetype i) { return memoLineToSend(i); },
         .write = [this](const QByteArray &bytes) { ComPort1->writeStr(bytes); },
         .bytesWaiting = [this] { return int(ComPort1->outputCount()); },
         .waitForProgress = [this] { waitForOutput(); },
         .cancelled = [this] { return m_closing || m_portLost || m_portChangedDuringWrite; }});
}

QByteArray TForm1::memoLineToSend(qsizetype index) const
{
    // The memo stays editable during a write, so a line typed meanwhile is checked on its turn.
    if (index >= Memo1->lineCount())
        return {};
    const QString line = Memo1->lineText(index);
    refuseNonLatin1(QStringLiteral("Line %1 of the memo").arg(index + 1), line,
                    QStringLiteral("The lines before it were sent."));
    return line.toLatin1();
}

void TForm1::waitForOutput()
{
    QEventLoop loop;
    connect(ComPort1, &TComPort::outputProgress, &loop, &QEventLoop::quit);
    connect(ComPort1, &TComPort::closed, &loop, &QEventLoop::quit);
    connect(this, &TForm1::closing, &loop, &QEventLoop::quit);
    QTimer::singleShot(OutputPollMs, &loop, &QEventLoop::quit);
    loop.exec();
}

void TForm1::ComPort1TriggerAvail(quint16 count)
{
    for (quint16 i = 0; i < count; ++i)
        if (const auto piece = RecvBuffer.append(ComPort1->readChar()))
            Memo1->appendLine(*piece);
}

void TForm1::ComPort1TriggerData(quint16 handle)
{
    if (const auto line = RecvBuffer.trigger(handle, LineTriggerHandle))
        Memo1->appendLine(*line);
}

void TForm1::reportPortLost(const QString &message)
{
    // A running file write stops quietly: this box says all there is to say.
    m_portLost = true;
    platform::showException(std::make_exception_ptr(platform::EComPort(message.toStdString())));
}

void TForm1::closeEvent(QCloseEvent *event)
{
    m_closing = true;
    emit closing();
    QMainWindow::closeEvent(event);
}
