// Kemrow's window as it is laid out: the log, the three panels and their controls, with the
// names and pixel positions the rest of the suite knows them by. The handlers are in
// MainForm.cpp.
#include "MainForm.h"

#include "Anchors.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/RecordToFile.h"
#include "gui/SpinEdit.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

using kemrow::TAnchors;
using platform::TSpinEdit;

namespace {

// The window's outer size is 522 x 435 with the frame and caption it was designed with; this is
// the area inside them, where the controls' positions apply.
constexpr int ClientWidth = 514;
constexpr int ClientHeight = 408;

} // namespace

void TfrmMain::buildWindow()
{
    setWindowTitle(QStringLiteral("UDP TCP and IPC test application"));
    platform::describe(this, "frmMain", QStringLiteral("UDP TCP and IPC test application"));
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setGeometry(160, 207, ClientWidth, ClientHeight);

    mmo = new platform::TMemo(this);
    mmo->setGeometry(6, 6, 501, 201);
    platform::describe(mmo, "mmo", QStringLiteral("Log"));
    // The window has no menu bar: the log's own menu offers it.
    mniRecordToFile = new QAction(QStringLiteral("Record to &File..."), mmo);
    platform::describe(mniRecordToFile, "mniRecordToFile");
    mmo->addAction(mniRecordToFile);
    new platform::TRecordToFile(mmo, mniRecordToFile, this);
    LogView = new platform::TLogView("mniShowTime", "mniShowHex", this);
    mmo->addActions({LogView->showTimeItem(), LogView->showHexItem()});

    const auto label = [](QWidget *parent, const char *name, const QString &text, int left, int top,
                          int width) {
        auto *l = new QLabel(text, parent);
        // Sized to its text, as a caption is: a wider substitute font must not cut it off. A
        // caption that would then run under its panel's frame grows to the left instead.
        const int w = std::max(width, l->sizeHint().width());
        const int end = parent->contentsRect().right() + 1;
        l->setGeometry(left + w > end ? std::max(0, end - w) : left, top, w, 13);
        platform::describe(l, name);
        return l;
    };
    const auto button = [](QWidget *parent, const char *name, const QString &text, int left,
                           int top, int width) {
        auto *b = new QPushButton(text, parent);
        // Return presses the focused button, as Space does; Qt's buttons take it only in dialogs.
        b->setAutoDefault(true);
        b->setGeometry(left, top, width, 28);
        platform::describe(b, name);
        return b;
    };
    const auto spin = [](QWidget *parent, const char *name, const QString &label, int value,
                         int left, int top, int width) {
        auto *s = new TSpinEdit(parent);
        s->setGeometry(left, top, width, 22);
        s->setValue(value);
        platform::describe(s, name, label);
        // The edit inside is what takes the focus, so it is what a screen reader announces.
        s->lineEdit()->setAccessibleName(label);
        s->lineEdit()->setAccessibleDescription(QString::fromLatin1(name));
        return s;
    };
    const auto edit = [](QWidget *parent, const char *name, const QString &label,
                         const QString &text, int left, int width) {
        auto *e = new QLineEdit(parent);
        // An IPC message may hold 16 MiB; a line break goes, shown as the log shows it.
        platform::makeTextBox(e, QString::fromLatin1(name), platform::BoxRule::EscapedData);
        e->setText(text);
        e->setGeometry(left, 31, width, 21);
        platform::describe(e, name, label);
        return e;
    };

    // Created in tab order: UDP, TCP, IPC, each from left to right.
    Panel2 = panel("Panel2", QStringLiteral("UDP panel"), 5, 211, 60);
    Label2 = label(Panel2, "Label2", QStringLiteral("UDP"), 5, 4, 23);
    Label5 = label(Panel2, "Label5", QStringLiteral("Listen Port"), 77, 15, 50);
    Label4 = label(Panel2, "Label4", QStringLiteral("Dest Port"), 148, 13, 44);
    btnUdp = button(Panel2, "btnUdp", QStringLiteral("UDP"), 6, 28, 62);
    speUdpListeningPort =
        spin(Panel2, "speUdpListeningPort", QStringLiteral("UDP listen port"), 1501, 76, 32, 60);
    speUdpDestPort =
        spin(Panel2, "speUdpDestPort", QStringLiteral("UDP destination port"), 1501, 148, 31, 55);
    edtUdpText = edit(Panel2, "edtUdpText", QStringLiteral("UDP text"),
                      QStringLiteral("Send this by UDP"), 248, 148);
    btnUdpSend = button(Panel2, "btnUdpSend", QStringLiteral("Send"), 400, 28, 46);
    btnUdpReply = button(Panel2, "btnUdpReply", QStringLiteral("Reply"), 449, 28, 46);

    Panel1 = panel("Panel1", QStringLiteral("TCP panel"), 5, 275, 60);
    Label1 = label(Panel1, "Label1", QStringLiteral("TCP"), 5, 3, 21);
    Label6 = label(Panel1, "Label6", QStringLiteral("Listen Port"), 72, 18, 50);
    Label7 = label(Panel1, "Label7", QStringLiteral("Dest Port"), 193, 15, 44);
    Label11 = label(Panel1, "Label11", QStringLiteral("Client nr"), 455, 15, 38);
    btnTcpServer = button(Panel1, "btnTcpServer", QStringLiteral("Tcp Server"), 7, 28, 62);
    speTcpListeningPort =
        spin(Panel1, "speTcpListeningPort", QStringLiteral("TCP listen port"), 1502, 72, 33, 50);
    btnTcpClient = button(Panel1, "btnTcpClient", QStringLiteral("Tcp Client"), 127, 28, 62);
    speTcpDestPort =
        spin(Panel1, "speTcpDestPort", QStringLiteral("TCP destination port"), 1502, 193, 31, 50);
    edtTcpText = edit(Panel1, "edtTcpText", QStringLiteral("TCP text"),
                      QStringLiteral("Send this by TCP"), 248, 149);
    btnTcpSend = button(Panel1, "btnTcpSend", QStringLiteral("Send"), 405, 28, 46);
    speTcpClient =
        spin(Panel1, "speTcpClient", QStringLiteral("TCP client number"), 0, 455, 32, 44);

    Panel3 = panel("Panel3", QStringLiteral("IPC panel"), 6, 343, 59);
    Label3 = label(Panel3, "Label3", QStringLiteral("IPC"), 6, 4, 17);
    Label8 = label(Panel3, "Label8", QStringLiteral("Listen Port"), 72, 14, 50);
    Label9 = label(Panel3, "Label9", QStringLiteral("Dest Port"), 193, 14, 44);
    Label10 = label(Panel3, "Label10", QStringLiteral("Client nr"), 455, 14, 38);
    btnIpcServer = button(Panel3, "btnIpcServer", QStringLiteral("Ipc Server"), 6, 27, 62);
    speIpcListeningPort =
        spin(Panel3, "speIpcListeningPort", QStringLiteral("IPC listen port"), 1503, 72, 31, 50);
    btnIpcClient = button(Panel3, "btnIpcClient", QStringLiteral("Ipc Client"), 127, 27, 62);
    speIpcDestPort =
        spin(Panel3, "speIpcDestPort", QStringLiteral("IPC destination port"), 1503, 193, 31, 50);
    edtIpcText = edit(Panel3, "edtIpcText", QStringLiteral("IPC text"),
                      QStringLiteral("Send this by IPC"), 248, 150);
    btnIpcSend = button(Panel3, "btnIpcSend", QStringLiteral("Send"), 405, 27, 46);
    speIpcClient =
        spin(Panel3, "speIpcClient", QStringLiteral("IPC client number"), 0, 455, 31, 44);

    for (QPushButton *b : {btnUdpSend, btnUdpReply, btnTcpSend, btnIpcSend})
        b->setEnabled(false);

    // Every spin edit's minimum and maximum stay 0: no limits.
    m_anchors->anchor(mmo, TAnchors::All);
    for (QFrame *p : {Panel1, Panel2, Panel3})
        m_anchors->anchor(p, TAnchors::Left | TAnchors::Right | TAnchors::Bottom);
    for (QLabel *l : {Label4, Label7, Label9})
        m_anchors->anchor(l, TAnchors::All);
    for (TSpinEdit *s : {speUdpListeningPort, speTcpListeningPort, speTcpDestPort,
                         speIpcListeningPort, speIpcDestPort})
        m_anchors->anchor(s, TAnchors::Left | TAnchors::Top | TAnchors::Bottom);
}

QFrame *TfrmMain::panel(const char *name, const QString &label, int left, int top, int height)
{
    auto *p = new QFrame(this);
    p->setGeometry(left, top, 500, height);
    p->setFrameStyle(QFrame::Panel | QFrame::Sunken); // the lowered inner bevel
    p->setLineWidth(1);
    platform::describe(p, name, label);
    return p;
}

void TfrmMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        mmo->setFocus(); // the window's active control
    }
}
