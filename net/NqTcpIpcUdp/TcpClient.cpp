#include "NqBlockSocket.h"
#include "NqNotConnected.h"
#include "NqTcpClient.h"
#include "SocketLease.h"

#include "winsock/WinSock.h"

#include <stdexcept>

TNqTcpClient::TNqTcpClient()
{
    auto socket = std::make_shared<TNqBlockSocket>(this);
    socket->OnDisconnect = [this](TNqBlockSocket *sender) { ServerGone(sender); };
    Socket = socket.get();
    SocketIntf = std::move(socket);
}

TNqTcpClient::~TNqTcpClient()
{
    Stop();
}

void TNqTcpClient::SetServerAddress(const std::string &address)
{
    SocketIntf->SetAddress(address);
}
void TNqTcpClient::SetServerPort(const std::string &port)
{
    SocketIntf->SetPort(port);
}
std::string TNqTcpClient::GetServerAddress()
{
    return SocketIntf->GetAddress();
}
std::string TNqTcpClient::GetServerPort()
{
    return SocketIntf->GetPort();
}
bool TNqTcpClient::IsConnected()
{
    return SocketIntf->GetHandle() != NqNoSocket;
}

bool TNqTcpClient::Connect()
{
    if (IsConnected())
        return true;
    if (GetServerPort() == "<unset>")
        throw std::runtime_error("Server-port not set");
    const TNqSocketHandle handle = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == winsock::InvalidSocket)
        throw std::runtime_error("Invalid socket returned, message: " + SocketIntf->GetErrorText());
    SocketIntf->SetHandle(handle);
    if (SocketIntf->Connect() == 0) {
        Resume();
        return true;
    }
    SocketIntf->Close();
    return false;
}

bool TNqTcpClient::SendBuffer(const char *data, std::int32_t size)
{
    const bool accepted = SocketIntf->SendBuffer(data, size);
    // What the server could not take at once is written by our worker, whose wait does not
    // watch for room yet.
    if (accepted && Socket->HasQueuedOutput())
        Nudge();
    return accepted;
}

bool TNqTcpClient::Send(const std::string &text)
{
    return SendBuffer(text.c_str(), static_cast<std::int32_t>(text.size()) + 1);
}

void TNqTcpClient::ServerGone(TNqBlockSocket *)
{
    if (OnDisconnect)
        Raise([this] { OnDisconnect(); });
    // On another thread (a failed send on the GUI thread) the worker notices the closed
    // socket at its next pass and pauses there.
    if (OnOwnThread() && !Terminated())
        PauseSelf();
}

void TNqTcpClient::Process()
{
    // Closed, and nothing received before the close still waits to be handed out: idle until
    // the next successful Connect.
    if (SocketIntf->GetHandle() == NqNoSocket && !SocketIntf->WaitForData(0)) {
        FinishRaised(); // the last handler may still read what goes now
        Socket->ReleaseBuffers();
        PauseSelf();
        return;
    }
    const bool ready = SocketIntf->WaitForData(1);
    // The last handler ran while we waited; it has returned before anything is read (a read may
    // free what it was given).
    FinishRaised();
    if (!ready)
        return;
    std::int32_t size = DataSize;
    const char *data = nullptr;
    try {
        data = SocketIntf->ReceiveBuffer(size);
    } catch (const ENqNotConnected &) {
        // Closed by the GUI thread between the wait and the read; ServerGone has run there.
        // An exception from the OnDisconnect handler is not caught here: it ends the worker.
        return;
    }
    DataPtr = data;
    DataSize = size;
    if (data && OnServerData)
        RaiseThenGoOn([this, data, size] { OnServerData(data, size); });
}
