#include "MainForm.h"

#include "Anchors.h"
#include "LogLines.h"

#include "gui/Editors.h"
#include "gui/Guard.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/SpinEdit.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

using kemrow::TAnchors;
using platform::TSpinEdit;

namespace {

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
    // Each event is raised as its worker reads it, the worker waiting until it is logged: now
    // is when it came, however much later the log draws it.
    mmo->appendLine(LogView->row(QByteArray::fromStdString(line), QTime::currentTime()));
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
    log(kemrow::clientDataLine(data, size, client, LogView->showsHex()));
}

void TfrmMain::ServerDataReceived(const char *data, std::int32_t size)
{
    log(kemrow::serverDataLine(data, size, LogView->showsHex()));
}

void TfrmMain::ServerLoggedOff()
{
    log(kemrow::serverLoggedOffLine());
}

void TfrmMain::UdpDataReceived(const char *data, std::int32_t size,
                               const std::string &remoteAddress, const std::string &remotePort)
{
    log(kemrow::udpDataLine(data, size, remoteAddress, remotePort, LogView->showsHex()));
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
