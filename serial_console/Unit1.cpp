#include "Unit1.h"

#include "FileWriter.h"
#include "ScriptRunner.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/FileDialog.h"
#include "gui/Guard.h"
#include "gui/LogRows.h"
#include "gui/LogView.h"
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
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

using platform::TComPort;

namespace {

const QString FileFilter = QStringLiteral("All [*.*] (*)");
const QString ReopenPortKey = QStringLiteral("ReopenPortWhenItReturns");

using platform::refuseNonLatin1;

// Handlers throw; Qt's own frames must never see that, so every connection goes through here.
template <typename Handler> auto guardedSlot(Handler handler)
{
    return [handler](auto &&...) { platform::guarded(handler); };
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

bool TForm1::writingFile() const
{
    return FileWriter1->writing();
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
    connect(ComPort1, &TComPort::opened, this, [this] {
        RecvBuffer.clear();
        HexLines.clear();
    });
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
    // A running file write ends here (see TFileWriter::portChanging).
    FileWriter1->portChanging();
    ScriptRunner1->portChanging();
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
        FileWriter1->portOpened();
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
    FileWriter1->portOpened();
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
    FileWriter1->portOpened();
    logRow(QStringLiteral("%1 (%2) reopened: the device with serial number %3 is back")
               .arg(platform::comPortName(comNumber), path, serialNumber)
               .toLatin1(),
           QTime::currentTime());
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
    // No default extension: a name typed without a dot is the name of the file to open.
    platform::prepareOpenDialog(dialog, FileFilter);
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
    logRow(lines.memoLine, QTime::currentTime());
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
    // Each sends whole lines, but the file's would land between the script's commands, and the
    // script would take whatever the board says meanwhile for its command's answer.
    if (ScriptRunner1->running())
        throw std::runtime_error(
            "A command script is running, and Write File would send the file's lines between its "
            "commands, mixing what the board answers. Stop the script first (choose File > Send "
            "Command Script... again) or wait until it ends. Nothing was sent.");
    FileWriter1->run();
}

void TForm1::ComPort1TriggerAvail(quint16 count)
{
    // The port hands bytes on as it reads them, so now is when they came.
    const QTime arrival = QTime::currentTime();
    const bool hex = LogView1->showsHex();
    QByteArray bytes(count, Qt::Uninitialized);
    for (quint16 i = 0; i < count; ++i) {
        bytes[i] = ComPort1->readChar();
        if (const auto piece = RecvBuffer.append(bytes[i]); piece && !hex)
            logRow(*piece, arrival);
    }
    for (const tolvane::ByteLines::Row &row : HexLines.append(bytes, arrival))
        if (hex)
            logRow(platform::hexRow(row.bytes), row.arrival);
}

void TForm1::ComPort1TriggerData(quint16 handle)
{
    if (const auto line = RecvBuffer.trigger(handle, LineTriggerHandle);
        line && !LogView1->showsHex())
        logRow(*line, QTime::currentTime());
}

void TForm1::logRow(const QByteArray &row, const QTime &arrival)
{
    Memo1->appendLine(LogView1->row(row, arrival));
}

void TForm1::reportPortLost(const QString &message)
{
    // A running file write stops quietly: this box says all there is to say.
    FileWriter1->portLost();
    ScriptRunner1->portLost();
    platform::showException(std::make_exception_ptr(platform::EComPort(message.toStdString())));
}

void TForm1::closeEvent(QCloseEvent *event)
{
    FileWriter1->windowClosing();
    ScriptRunner1->windowClosing();
    emit closing();
    QMainWindow::closeEvent(event);
}
