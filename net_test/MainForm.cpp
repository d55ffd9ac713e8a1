#include "MainForm.h"

#include "Anchors.h"
#include "LogLines.h"

#include "gui/Accessible.h"
#include "gui/Editors.h"
#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/RecordToFile.h"
#include "gui/SpinEdit.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

using kemrow::TAnchors;
using platform::TSpinEdit;

namespace {

// The window's outer size is 522 x 435 with the frame and caption it was designed with; this is
// the area inside them, where the controls' positions apply.
constexpr int ClientWidth = 514;
constexpr int ClientHeight = 408;

const std::string Localhost = "localhost";

// The library keeps only a port number's low 16 bits: 70000 would be port 4464 while the box
// still shows 70000. A box whose text is a number above 65535 (with or without a plus sign, of
// any length) is refused before its port is handed on, as a text that names no port is.
void refuseAbove65535(const TSpinEdit *spin)
{
    const QString text = spin->text();
    QStringView digits = QStringView(text).trimmed();
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty() ||
        !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return;
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.mid(1);
    if (digits.size() > 5 || digits.toInt() > 65535)
        throw std::runtime_error("Invalid port: " + text.toStdString());
}

std::string typed(const TSpinEdit *spin)
{
    refuseAbove65535(spin);
    return spin->text().toStdString();
}

std::string valueOf(const TSpinEdit *spin)
{
    refuseAbove65535(spin);
    return std::to_string(spin->value());
}

// The library answers a send it could not make with false and nothing more (a text too long
// for one datagram, a peer that takes nothing): without a word the user would take it for sent.
void mustHaveSent(bool sent, int error = 0)
{
    if (!sent)
        throw std::runtime_error(kemrow::notSentText(error));
}

// A datagram that cannot go says why in errno; the stream sends give no reason worth showing.
template <typename Send> void sendDatagram(Send &&send)
{
    errno = 0;
    const bool sent = send();
    mustHaveSent(sent, errno);
}

// The bytes a text box stands for: it shows a line break or another control byte as the log
// does (\r, \n, \xNN), and a backslash as \\.
std::string sentBytes(const QLineEdit *box)
{
    const std::string shown = kemrow::wireText(box->text());
    return platform::escapedDataBytes(QByteArrayView(shown.data(), qsizetype(shown.size())),
                                      QStringLiteral("Nothing was sent."))
        .toStdString();
}

// A server must listen where its clients look for it. A listen port that is no whole number
// ("1-5"), a negative one, one above 65535 or one that comes to 0 would leave the port to the
// system, where nobody sees it, so such a text is refused before anything is made, stopped or
// started. `asTyped`: the text goes to the library as typed, which reads digits only ("+7" is
// none).
std::string listenPort(const TSpinEdit *spin, bool asTyped)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    refuseAbove65535(spin);
    const QString text = spin->text();
    const bool number = spin->hasValue() && (!asTyped || digits.match(text).hasMatch());
    const int value = spin->value();
    if (!number || value <= 0 || value % 65536 == 0)
        throw std::runtime_error("Invalid port: " + text.toStdString());
    return asTyped ? text.toStdString() : std::to_string(value);
}

} // namespace

TfrmMain::TfrmMain(QWidget *parent) : QWidget(parent), m_anchors(new TAnchors(this))
{
    buildWindow();
    wireControls();
}

TfrmMain::~TfrmMain()
{
    FormDestroy();
}

// ---------------------------------------------------------------- the window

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

void TfrmMain::wireControls()
{
    using platform::connectGuarded;
    const std::pair<QPushButton *, void (TfrmMain::*)()> buttons[] = {
        {btnUdp, &TfrmMain::btnUdpClick},
        {btnUdpSend, &TfrmMain::btnUdpSendClick},
        {btnUdpReply, &TfrmMain::btnUdpReplyClick},
        {btnTcpServer, &TfrmMain::btnTcpServerClick},
        {btnTcpClient, &TfrmMain::btnTcpClientClick},
        {btnTcpSend, &TfrmMain::btnTcpSendClick},
        {btnIpcServer, &TfrmMain::btnIpcServerClick},
        {btnIpcClient, &TfrmMain::btnIpcClientClick},
        {btnIpcSend, &TfrmMain::btnIpcSendClick}};
    for (const auto &[b, handler] : buttons)
        connectGuarded(b, &QPushButton::clicked, this, handler);
    const std::pair<TSpinEdit *, void (TfrmMain::*)()> spins[] = {
        {speUdpDestPort, &TfrmMain::speUdpDestPortChange},
        {speUdpListeningPort, &TfrmMain::speUdpListeningPortChange},
        {speTcpDestPort, &TfrmMain::speTcpDestPortChange},
        {speTcpListeningPort, &TfrmMain::speTcpListeningPortChange},
        {speIpcListeningPort, &TfrmMain::speIpcListeningPortChange},
        {speIpcDestPort, &TfrmMain::speIpcDestPortChange}};
    for (const auto &[s, handler] : spins)
        connectGuarded(s, &TSpinEdit::changed, this, handler);
}

// ---------------------------------------------------------------- library events

void TfrmMain::log(const std::string &line)
{
    mmo->appendLine(QByteArray::fromStdString(line));
}

// Events are wired right after an object is made, before anything that can fail: an object left
// in its field by a failed call must still report what it does later.
template <typename Server> void TfrmMain::wireServer(Server &server)
{
    server.OnClientData = [this](const char *data, std::int32_t size, std::int32_t client) {
        ClientDataReceived(data, size, client);
    };
    server.OnClientAborted = [this](std::int32_t client) { ClientAborted(client); };
    server.OnNewClient = [this, &server](std::int32_t client) { NewClient(server, client); };
    server.OnNotify = [this](const std::string &text) { NotifyReceived(text); };
}

template <typename Client> void TfrmMain::wireClient(Client &client)
{
    client.OnNotify = [this](const std::string &text) { NotifyReceived(text); };
    client.OnServerData = [this](const char *data, std::int32_t size) {
        ServerDataReceived(data, size);
    };
    client.OnDisconnect = [this] { ServerLoggedOff(); };
}

void TfrmMain::NotifyReceived(const std::string &text)
{
    log(kemrow::notifyLine(text));
}

void TfrmMain::NewClient(TNqTcpServer &sender, std::int32_t client)
{
    // The server that raised the event knows its client; a lookup that fails all the same (the
    // client left at once) must not end that server's worker, so it only shows in the line.
    std::string port;
    try {
        port = sender.GetClientPort(client);
    } catch (const std::exception &) {
        port = kemrow::UnknownClientPort;
    }
    log(kemrow::newClientLine(client, port));
}

void TfrmMain::ClientAborted(std::int32_t client)
{
    log(kemrow::clientAbortedLine(client));
}

void TfrmMain::ClientDataReceived(const char *data, std::int32_t size, std::int32_t client)
{
    log(kemrow::clientDataLine(data, size, client));
}

void TfrmMain::ServerDataReceived(const char *data, std::int32_t size)
{
    log(kemrow::serverDataLine(data, size));
}

void TfrmMain::ServerLoggedOff()
{
    log(kemrow::serverLoggedOffLine());
}

void TfrmMain::UdpDataReceived(const char *data, std::int32_t size,
                               const std::string &remoteAddress, const std::string &remotePort)
{
    log(kemrow::udpDataLine(data, size, remoteAddress, remotePort));
}

// ---------------------------------------------------------------- UDP panel

void TfrmMain::btnUdpClick()
{
    if (Udp)
        return;
    // Both ports are checked before anything is made: a refused one leaves no endpoint behind.
    const std::string destPort = typed(speUdpDestPort);
    const std::string listenText = typed(speUdpListeningPort);
    Udp = std::make_unique<TNqUdp>(); // a failing constructor leaves the field empty
    // The window only logs what arrives, and its log shows lines in batches anyway: datagrams
    // that come a few at a time are taken in batches too, which under a steady stream wakes
    // the worker and this thread a fraction as often.
    Udp->SetBatchInterval(UdpBatchIntervalMs);
    Udp->OnNotify = [this](const std::string &text) { NotifyReceived(text); };
    Udp->OnData = [this](const char *data, std::int32_t size, const std::string &address,
                         const std::string &port) { UdpDataReceived(data, size, address, port); };
    Udp->SetDestAddress(Localhost);
    Udp->SetDestPort(destPort);
    Udp->SetListenPort(listenText);
    btnUdpSend->setEnabled(true);
    btnUdpReply->setEnabled(true);
}

void TfrmMain::btnUdpSendClick()
{
    if (Udp) {
        const std::string text = sentBytes(edtUdpText) + "\r\n";
        sendDatagram([&] { return Udp->Send(text); });
        platform::rememberSent(edtUdpText, edtUdpText->text());
    }
}

void TfrmMain::btnUdpReplyClick()
{
    if (Udp) {
        const std::string text = sentBytes(edtUdpText) + "\r\n";
        sendDatagram([&] { return Udp->Reply(text); });
        platform::rememberSent(edtUdpText, edtUdpText->text());
    }
}

// ---------------------------------------------------------------- TCP panel

void TfrmMain::btnTcpServerClick()
{
    if (TcpServer)
        return;
    const std::string port = listenPort(speTcpListeningPort, true);
    TcpServer = std::make_unique<TNqTcpServer>();
    wireServer(*TcpServer);
    TcpServer->SetListenPort(port);
    TcpServer->Start();
    speTcpDestPort->setEnabled(false);
    btnTcpSend->setEnabled(true);
}

void TfrmMain::btnTcpClientClick()
{
    if (!TcpClient) {
        // The port is checked before anything is made: a refused one leaves no client behind.
        const std::string port = typed(speTcpDestPort);
        TcpClient = std::make_unique<TNqTcpClient>();
        wireClient(*TcpClient);
        TcpClient->SetServerAddress(Localhost);
        TcpClient->SetServerPort(port);
        if (TcpClient->Connect()) {
            log("Tcp connected");
            btnTcpSend->setEnabled(true);
        } else {
            log("Tcp Not connected");
        }
        btnTcpServer->setEnabled(false);
        speTcpListeningPort->setEnabled(false);
        speTcpClient->setEnabled(false);
    } else if (!TcpClient->IsConnected()) {
        TcpClient->SetServerPort(typed(speTcpDestPort));
        TcpClient->SetServerAddress(Localhost);
        if (TcpClient->Connect()) {
            log("TCP connected");
            btnTcpSend->setEnabled(true);
        } else {
            log("TCP Not connected");
        }
    }
}

void TfrmMain::btnTcpSendClick()
{
    // With both a client and a server in the window, the client sends.
    if (TcpClient)
        mustHaveSent(TcpClient->Send(sentBytes(edtTcpText) + "\r\n"));
    else if (TcpServer)
        mustHaveSent(TcpServer->SendToClient(sentBytes(edtTcpText), speTcpClient->value()));
    else
        return;
    platform::rememberSent(edtTcpText, edtTcpText->text());
}

// ---------------------------------------------------------------- IPC panel

void TfrmMain::btnIpcServerClick()
{
    if (IpcServer)
        return;
    const std::string port = listenPort(speIpcListeningPort, true);
    IpcServer = std::make_unique<TNqIpcServer>();
    wireServer(*IpcServer);
    IpcServer->SetListenPort(port);
    IpcServer->Start();
    btnIpcSend->setEnabled(true);
}

void TfrmMain::btnIpcClientClick()
{
    if (!IpcClient) {
        // The port is checked before anything is made: a refused one leaves no client behind.
        const std::string port = typed(speIpcDestPort);
        IpcClient = std::make_unique<TNqIpcClient>();
        wireClient(*IpcClient);
        IpcClient->SetServerAddress(Localhost);
        IpcClient->SetServerPort(port);
        if (IpcClient->Connect()) {
            log("connected");
            btnIpcSend->setEnabled(true);
        } else {
            log("Not connected");
        }
        speIpcClient->setEnabled(false);
        btnIpcServer->setEnabled(false);
    } else if (!IpcClient->IsConnected()) {
        // The address stays the one resolved first.
        IpcClient->SetServerPort(typed(speIpcDestPort));
        if (IpcClient->Connect()) {
            log("connected");
            btnIpcSend->setEnabled(true);
        } else {
            log("Not connected");
        }
    }
}

void TfrmMain::btnIpcSendClick()
{
    if (IpcClient)
        mustHaveSent(IpcClient->Send(sentBytes(edtIpcText)));
    else if (IpcServer)
        mustHaveSent(IpcServer->SendToClient(sentBytes(edtIpcText), speIpcClient->value()));
    else
        return;
    platform::rememberSent(edtIpcText, edtIpcText->text());
}

// ---------------------------------------------------------------- port changes
//
// The UDP endpoint gets the text as typed, so a text that is no number is taken for a service
// name; the TCP and IPC clients get the spin edit's value, which is 0 for such a text. A
// server's listen port is refused instead (listenPort above). A number above 65535 is refused in
// every box (refuseAbove65535).

void TfrmMain::speUdpDestPortChange()
{
    if (Udp && !speUdpDestPort->text().isEmpty())
        Udp->SetDestPort(typed(speUdpDestPort));
}

void TfrmMain::speUdpListeningPortChange()
{
    if (Udp && !speUdpListeningPort->text().isEmpty())
        Udp->SetListenPort(typed(speUdpListeningPort));
}

void TfrmMain::speTcpDestPortChange()
{
    if (TcpClient && !speTcpDestPort->text().isEmpty())
        TcpClient->SetServerPort(valueOf(speTcpDestPort));
}

void TfrmMain::speTcpListeningPortChange()
{
    if (TcpServer && !speTcpListeningPort->text().isEmpty())
        TcpServer->SetListenPort(listenPort(speTcpListeningPort, false));
}

void TfrmMain::speIpcListeningPortChange()
{
    if (IpcServer && !speIpcListeningPort->text().isEmpty())
        IpcServer->SetListenPort(listenPort(speIpcListeningPort, false));
}

void TfrmMain::speIpcDestPortChange()
{
    if (IpcClient && !speIpcDestPort->text().isEmpty())
        IpcClient->SetServerPort(valueOf(speIpcDestPort));
}

// ---------------------------------------------------------------- end

void TfrmMain::FormDestroy()
{
    // Each stops its workers promptly; events they raise meanwhile still reach the log.
    Udp.reset();
    TcpClient.reset();
    TcpServer.reset();
    IpcServer.reset();
    IpcClient.reset();
}
