#include "HIDform.h"

#include "Unit1.h"

#include "gui/Accessible.h"
#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/TextFile.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

THIDtestForm *HIDtestForm = nullptr;

THIDtestForm::THIDtestForm(pandrel::Clock clock, QWidget *parent)
    : QMainWindow(parent),
      m_console(std::make_unique<pandrel::THidConsole>(*this, std::move(clock)))
{
    setObjectName(QStringLiteral("HIDtestForm"));
    setWindowTitle(QStringLiteral("Pandrel"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    buildWindow();
    buildMenus();
    setGeometry(217, 871, 670, 507);
    FormCreate();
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
    platform::describe(Edit1, "Edit1", QStringLiteral("Command"));
    Edit1->setGeometry(16, 8, 121, 21);

    Button1 = new QPushButton(QStringLiteral("Send"), Panel1);
    platform::describe(Button1, "Button1");
    Button1->setGeometry(152, 8, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &THIDtestForm::Button1Click);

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
    bar->setObjectName(QStringLiteral("MainMenu1"));

    File1 = bar->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    Clear1 = File1->addAction(QStringLiteral("&Clear"), this, &THIDtestForm::Clear1Click);
    platform::describe(Clear1, "Clear1");
    Open1 = File1->addAction(QStringLiteral("&Open..."), this, &THIDtestForm::Open1Click);
    platform::describe(Open1, "Open1");
    SaveAs1 = File1->addAction(QStringLiteral("Save &As..."), this, &THIDtestForm::SaveAs1Click);
    platform::describe(SaveAs1, "SaveAs1");
    Exit1 = File1->addAction(QStringLiteral("E&xit"), this, &THIDtestForm::Exit1Click);
    platform::describe(Exit1, "Exit1");

    Setup1 = bar->addMenu(QStringLiteral("&Setup"));
    Setup1->setObjectName(QStringLiteral("Setup1"));
    Setup1->menuAction()->setObjectName(QStringLiteral("Setup1"));
    ShowDateTime1 = Setup1->addAction(QStringLiteral("Show Date/Time"), this,
                                      &THIDtestForm::ShowDateTime1Click);
    platform::describe(ShowDateTime1, "ShowDateTime1");
    SetDateTime1 =
        Setup1->addAction(QStringLiteral("Set Date/Time"), this, &THIDtestForm::SetDateTime1Click);
    platform::describe(SetDateTime1, "SetDateTime1");

    Scan1 = bar->addAction(QStringLiteral("S&can"), this, &THIDtestForm::Scan1Click);
    platform::describe(Scan1, "Scan1");
}

void THIDtestForm::FormCreate()
{
    m_console->registerHandlers();
    m_console->ScanDevices();
    StatusBar1->setPanelText(0, {});
}

void THIDtestForm::appendLog(const QByteArray &line)
{
    Memo1->appendLine(line);
}

bool THIDtestForm::setupEnabled() const
{
    return Setup1->menuAction()->isEnabled();
}

void THIDtestForm::setSetupEnabled(bool enabled)
{
    Setup1->menuAction()->setEnabled(enabled);
}

void THIDtestForm::setStatusText(int panel, const QByteArray &text)
{
    StatusBar1->setPanelText(panel, QString::fromLatin1(text));
}

void THIDtestForm::showError(std::exception_ptr error)
{
    platform::showException(std::move(error));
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
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // Read first, so that a file that cannot be read leaves the viewer as it was.
    const QList<QByteArray> lines = platform::loadTextLines(dialog.selectedFiles().constFirst());
    Form1->Memo1->setLines(lines);
    Form1->show();
}

void THIDtestForm::SaveAs1Click()
{
    QFileDialog dialog(this, {}, QDir::currentPath(), QStringLiteral("All (*)"));
    dialog.setObjectName(QStringLiteral("SaveDialog1"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("exe"));
    dialog.selectFile(m_saveFileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_saveFileName = dialog.selectedFiles().constFirst();
    if (Memo1->lineCount() > 0)
        platform::saveTextLines(m_saveFileName, Memo1->lines());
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
    m_console->sendFreeCommand(text.toLatin1());
    StatusBar1->setPanelText(0, QStringLiteral("Command sent"));
}
