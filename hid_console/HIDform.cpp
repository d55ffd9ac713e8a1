#include "HIDform.h"

#include "Unit1.h"
#include "WindowPlace.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/FileDialog.h"
#include "gui/Guard.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/RecordToFile.h"
#include "gui/StatusBar.h"
#include "gui/TextFile.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

THIDtestForm *HIDtestForm = nullptr;

THIDtestForm::THIDtestForm(pandrel::Clock clock, QWidget *parent)
    : QMainWindow(parent),
      m_console(std::make_unique<pandrel::THidConsole>(*this, std::move(clock)))
{
    setWindowTitle(QStringLiteral("Pandrel"));
    platform::describe(this, "HIDtestForm", QStringLiteral("Pandrel"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    buildWindow();
    buildMenus();
    // Until a window manager has framed the window its frame is unknown; a title bar's height is
    // the likeliest part of it to push the bottom off the screen.
    placeOnScreen(QMargins(0, style()->pixelMetric(QStyle::PM_TitleBarHeight), 0, 0));
    FormCreate();
}

void THIDtestForm::placeOnScreen(const QMargins &frame)
{
    const QRect designed(217, 871, 670, 507);
    QScreen *screen = QGuiApplication::screenAt(designed.center());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return setGeometry(designed);
    setGeometry(pandrel::placeWithin(designed, frame, screen->availableGeometry()));
}

void THIDtestForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_placedWithFrame)
        return;
    m_placedWithFrame = true;
    // Once the window is mapped its real frame is known; a larger one than guessed could still
    // hide the status bar.
    QTimer::singleShot(0, this, [this] {
        const QRect outer = frameGeometry();
        const QRect inner = geometry();
        const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                             outer.right() - inner.right(), outer.bottom() - inner.bottom());
        const QRect available = screen() != nullptr ? screen()->availableGeometry() : QRect();
        if (available.isValid() && !available.contains(outer))
            setGeometry(pandrel::placeWithin(inner, frame, available));
    });
}

THIDtestForm::~THIDtestForm() = default;

void THIDtestForm::buildWindow()
{
    StatusBar1 = new platform::TStatusBar({300, 200}, this);
    platform::describe(StatusBar1, "StatusBar1", QStringLiteral("Status"));
    StatusBar1->setFixedHeight(19);
    setStatusBar(StatusBar1);

    auto *client = new QWidget(this);
    auto *layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Memo1 = new platform::TMemo(client);
    platform::describe(Memo1, "Memo1", QStringLiteral("Log"));
    QFont memoFont(QStringLiteral("Courier New"));
    memoFont.setStyleHint(QFont::TypeWriter);
    memoFont.setPixelSize(11);
    Memo1->setFont(memoFont);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    Panel1 = new QWidget(client);
    platform::describe(Panel1, "Panel1", QStringLiteral("Command line"));
    Panel1->setFixedHeight(41);

    Edit1 = new QLineEdit(Panel1);
    platform::makeTextBox(Edit1, QStringLiteral("Edit1"));
    platform::describe(Edit1, "Edit1", QStringLiteral("Command"));
    Edit1->setGeometry(16, 8, 121, 21);

    Button1 = new QPushButton(QStringLiteral("Send"), Panel1);
    // Return presses the focused button, as Space does; Qt's buttons take it only in dialogs.
    Button1->setAutoDefault(true);
    platform::describe(Button1, "Button1");
    Button1->setGeometry(152, 8, 75, 25);
    platform::connectGuarded(Button1, &QPushButton::clicked, this, &THIDtestForm::Button1Click);

    layout->addWidget(Memo1, 1);
    layout->addWidget(Panel1);
    setCentralWidget(client);

    // The log comes first, then the command line and its button.
    setTabOrder(Memo1, Edit1);
    setTabOrder(Edit1, Button1);
}

void THIDtestForm::buildMenus()
{
    QMenuBar *bar = menuBar();
    // Named as Tolvane's is: a screen reader would otherwise announce an unnamed menu bar.
    platform::describe(bar, "MainMenu1", QStringLiteral("Main menu"));

    File1 = bar->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    platform::describe(File1->menuAction(), "File1");
    Clear1 = addCommand(File1, QStringLiteral("&Clear"), "Clear1", &THIDtestForm::Clear1Click);
    Open1 = addCommand(File1, QStringLiteral("&Open..."), "Open1", &THIDtestForm::Open1Click);
    SaveAs1 =
        addCommand(File1, QStringLiteral("Save &As..."), "SaveAs1", &THIDtestForm::SaveAs1Click);
    RecordToFile1 = File1->addAction(QStringLiteral("Record to &File..."));
    platform::describe(RecordToFile1, "RecordToFile1");
    new platform::TRecordToFile(Memo1, RecordToFile1, this);
    LogView1 = new platform::TLogView("ShowTime1", "ShowHex1", this);
    File1->addActions({LogView1->showTimeItem(), LogView1->showHexItem()});
    Memo1->addActions({LogView1->showTimeItem(), LogView1->showHexItem()});
    Exit1 = addCommand(File1, QStringLiteral("E&xit"), "Exit1", &THIDtestForm::Exit1Click);

    Setup1 = bar->addMenu(QStringLiteral("&Setup"));
    Setup1->setObjectName(QStringLiteral("Setup1"));
    platform::describe(Setup1->menuAction(), "Setup1");
    ShowDateTime1 = addCommand(Setup1, QStringLiteral("Show Date/Time"), "ShowDateTime1",
                               &THIDtestForm::ShowDateTime1Click);
    SetDateTime1 = addCommand(Setup1, QStringLiteral("Set Date/Time"), "SetDateTime1",
                              &THIDtestForm::SetDateTime1Click);

    Scan1 = addCommand(bar, QStringLiteral("S&can"), "Scan1", &THIDtestForm::Scan1Click);

    // Behind the others, so that none of them moves; filled by every scan.
    Device1 = bar->addMenu(QStringLiteral("&Device"));
    Device1->setObjectName(QStringLiteral("Device1"));
    platform::describe(Device1->menuAction(), "Device1");
}

template <typename Container>
QAction *THIDtestForm::addCommand(Container *container, const QString &caption, const char *name,
                                  void (THIDtestForm::*handler)())
{
    QAction *action = container->addAction(caption);
    platform::describe(action, name);
    platform::connectGuarded(action, &QAction::triggered, this, handler);
    return action;
}

void THIDtestForm::FormCreate()
{
    m_console->registerHandlers();
    m_console->ScanDevices();
    StatusBar1->setPanelText(0, {});
}

void THIDtestForm::appendLog(const QByteArray &line)
{
    // Reports are handed on as the library reads them, and the program's own rows are written
    // as they happen: now is when each came.
    Memo1->appendLine(LogView1->row(line, QTime::currentTime()));
}

bool THIDtestForm::showsHex() const
{
    return LogView1->showsHex();
}

bool THIDtestForm::setupEnabled() const
{
    return Setup1->menuAction()->isEnabled();
}

// The clock commands follow the menu: a disabled title alone would still let them be chosen, and
// they would write to no device.
void THIDtestForm::setSetupEnabled(bool enabled)
{
    Setup1->menuAction()->setEnabled(enabled);
    ShowDateTime1->setEnabled(enabled);
    SetDateTime1->setEnabled(enabled);
}

void THIDtestForm::setStatusText(int panel, const QByteArray &text)
{
    StatusBar1->setPanelText(panel, QString::fromLatin1(text));
}

void THIDtestForm::showError(std::exception_ptr error)
{
    platform::showException(std::move(error));
}

void THIDtestForm::devicesChanged()
{
    // Let go of later, not deleted: the item just chosen may still be delivering its signal.
    for (QAction *item : std::as_const(m_deviceItems)) {
        Device1->removeAction(item);
        item->deleteLater();
    }
    m_deviceItems.clear();

    const QList<pandrel::MatchingDevice> &devices = m_console->matchingDevices();
    if (devices.isEmpty()) {
        QAction *none = Device1->addAction(QStringLiteral("No device found"));
        platform::describe(none, "NoDevice1");
        none->setEnabled(false);
        m_deviceItems.append(none);
        return;
    }
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const pandrel::MatchingDevice &device = devices.at(i);
        QString text = QString::fromLatin1(pandrel::deviceChoiceText(device));
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        // Digits to pick by from the keyboard; a tenth device is reached with the arrow keys.
        if (i < 9)
            text.prepend(QStringLiteral("&%1 ").arg(i + 1));
        QAction *item = Device1->addAction(text);
        platform::describe(item, QByteArray("DeviceItem" + QByteArray::number(i + 1)).constData());
        item->setCheckable(true);
        item->setChecked(device.index == m_console->openIndex());
        connect(item, &QAction::triggered, this, [this, index = device.index] {
            platform::guarded([&] { m_console->chooseDevice(index); });
        });
        m_deviceItems.append(item);
    }
}

void THIDtestForm::closeEvent(QCloseEvent *event)
{
    HIDcloseDevice();
    event->accept();
}

void THIDtestForm::Exit1Click()
{
    HIDcloseDevice();
    close();
}

void THIDtestForm::Clear1Click()
{
    Memo1->clear();
    StatusBar1->setPanelText(0, {});
}

void THIDtestForm::Open1Click()
{
    QFileDialog dialog(this, {}, QDir::currentPath(), QStringLiteral("All [*.*] (*)"));
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    platform::typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // A file that cannot be read leaves the viewer as it was.
    Form1->Memo1->loadFromFile(dialog.selectedFiles().constFirst());
    Form1->show();
}

void THIDtestForm::SaveAs1Click()
{
    // Before the dialog: a name chosen for a save that cannot happen would be asked for nothing.
    Memo1->refuseNonLatin1(QStringLiteral("Nothing was saved."));
    QFileDialog dialog(this, {}, QDir::currentPath(), QStringLiteral("All (*)"));
    dialog.setObjectName(QStringLiteral("SaveDialog1"));
    platform::typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("exe"));
    dialog.selectFile(m_saveFileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_saveFileName = dialog.selectedFiles().constFirst();
    if (Memo1->lineCount() > 0)
        Memo1->saveToFile(m_saveFileName);
}

void THIDtestForm::ShowDateTime1Click()
{
    m_console->sendShowClock();
    StatusBar1->setPanelText(0, {});
}

void THIDtestForm::SetDateTime1Click()
{
    const QByteArray line = m_console->sendSetClock();
    StatusBar1->setPanelText(1, QString::fromLatin1(line));
}

void THIDtestForm::Scan1Click()
{
    m_console->ScanDevices();
    StatusBar1->setPanelText(0, {});
}

void THIDtestForm::Button1Click()
{
    const QString text = Edit1->text();
    if (text.isEmpty()) {
        StatusBar1->setPanelText(0, QStringLiteral("Enter command"));
        return;
    }
    // A refused command must not leave the last command's "Command sent" standing.
    StatusBar1->setPanelText(0, {});
    platform::refuseNonLatin1(QStringLiteral("The command"), text,
                              QStringLiteral("Nothing was sent."));
    // The report ends the command with CR LF; one inside it would run a second command.
    platform::refuseLineBreaks(QStringLiteral("The command"), text,
                               QStringLiteral("Nothing was sent."));
    m_console->sendFreeCommand(text.toLatin1());
    platform::rememberSent(Edit1, text);
    StatusBar1->setPanelText(0, QStringLiteral("Command sent"));
}
