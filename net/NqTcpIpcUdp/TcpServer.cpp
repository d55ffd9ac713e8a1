#include "BlockServer.h"
#include "ConnThread.h"
#include "NqIpcSocket.h"
#include "NqTcpServer.h"

#include "winsock/WinSock.h"

#include <algorithm>
#include <stdexcept>

TNqTcpServer::TNqTcpServer()
    : ListenSocket(std::make_unique<TNqBlockServer>(this)),
      ConnThread(std::make_unique<TNqConnThread>(this))
{
}

TNqTcpServer::~TNqTcpServer()
{
    Stop();
    ConnThread.reset();
    ListenSocket.reset();
}

void TNqTcpServer::Process()
{
    if (!ListenSocket->IsConnected()) {
        // Not listening (a port change failed half-way): nothing to do until Start.
        PauseSelf();
        return;
    }
    if (const auto rest = AcceptRestLeft(); rest.count() > 0) {
        // The listening socket stays readable while we cannot accept; a stop request still
        // ends this wait at once.
        winsock::waitReadableAny(nullptr, nullptr, 0, std::min<long>(rest.count(), 1000000L));
        return;
    }
    if (ListenSocket->WaitForData(1))
        AcceptClient();
}

TNqSocketHandle TNqTcpServer::AcceptHandle()
{
    winsock::WSASetLastError(0);
    const TNqSocketHandle handle = ListenSocket->Accept();
    if (handle != NqNoSocket) {
        acceptRest_ = std::chrono::milliseconds(0);
        outOfDescriptorsReported_ = false;
        return handle;
    }
    const int error = winsock::WSAGetLastError();
    // Out of descriptors (per process or system-wide) or of socket memory. Anything else, such
    // as a connection reset before we took it, is over with this attempt.
    if (error != winsock::error::TooManyOpenSockets && error != winsock::error::NoBufferSpace)
        return NqNoSocket;
    const std::string text = ListenSocket->GetErrorText();
    acceptRest_ = std::clamp(acceptRest_ * 2, std::chrono::milliseconds(100),
                             std::chrono::milliseconds(1000));
    acceptRestsUntil_ = std::chrono::steady_clock::now() + acceptRest_;
    if (!outOfDescriptorsReported_) {
        outOfDescriptorsReported_ = true;
        Notify(text);
    }
    return NqNoSocket;
}

std::chrono::microseconds TNqTcpServer::AcceptRestLeft() const
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        acceptRestsUntil_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::microseconds(0));
}

void TNqTcpServer::AcceptClient()
{
    const TNqSocketHandle handle = AcceptHandle();
    if (handle == NqNoSocket)
        return;
    auto socket = std::make_shared<TNqBlockSocket>(this);
    socket->SetHandle(handle);
    AnnounceClient(socket, *ConnThread);
}

template <typename Socket, typename Worker>
void TNqTcpServer::AnnounceClient(const std::shared_ptr<Socket> &socket, Worker &worker)
{
    socket->SetAnnounced(false);
    const std::int32_t client = worker.AddClient(socket);
    // Always: a resume that meets a running worker is remembered, so an idle pause it was
    // about to take cannot strand this client.
    worker.Resume();
    struct Announced {
        const std::shared_ptr<Socket> &socket;
        Worker &worker;
        ~Announced()
        {
            socket->SetAnnounced(true);
            worker.Resume(); // its current wait does not watch this client yet
        }
    } announced{socket, worker};
    DoNewClient(client);
}

template void TNqTcpServer::AnnounceClient(const std::shared_ptr<TNqIpcSocket> &,
                                           TNqIpcConnThread &);

void TNqTcpServer::SetListenPort(const std::string &port)
{
    if (!ListenSocket->IsConnected()) {
        ListenSocket->SetPort(port);
        return;
    }
    PauseBetweenPasses();
    ListenSocket->SetActive(false);
    ListenSocket->SetPort(port);
    Start();
}

void TNqTcpServer::Start()
{
    if (!Suspended())
        return;
    ListenSocket->SetActive(true);
    Resume();
}

bool TNqTcpServer::SendToClient(const std::string &text, std::int32_t client)
{
    return SendBufferToClient(text.c_str(), static_cast<std::int32_t>(text.size()) + 1, client);
}

bool TNqTcpServer::SendBufferToClient(const char *data, std::int32_t size, std::int32_t client)
{
    return ConnThread->SendBufferToClient(data, size, client);
}

std::string TNqTcpServer::GetClientAddress(std::int32_t client)
{
    return ConnThread->GetClientAddress(client);
}

std::string TNqTcpServer::GetClientPort(std::int32_t client)
{
    return ConnThread->GetClientPort(client);
}

void TNqTcpServer::DoNewClient(std::int32_t client)
{
    NewClientIndex = client;
    if (OnNewClient)
        Raise([this, client] { OnNewClient(client); });
    NewClientIndex = -1;
}

void TNqTcpServer::DoClientAborted(std::int32_t client)
{
    DoClientAborted(client, [] {});
}

void TNqTcpServer::DoClientAborted(std::int32_t client, const std::function<void()> &handled)
{
    AbortedClientIndex = client;
    if (OnClientAborted)
        Raise([this, client, &handled] {
            OnClientAborted(client);
            // A handler that destroyed the server has let this worker go on: `handled` lives
            // on its stack.
            if (!platform::GuiCalls::runningCallReleased())
                handled();
        });
    else
        handled();
    AbortedClientIndex = -1;
}

void TNqTcpServer::DoClientData(const char *data, std::int32_t size, std::int32_t client,
                                TBaseThread &worker, std::shared_ptr<const void> owner)
{
    DataPtr = data;
    DataSize = size;
    DataClientIndex = client;
    if (OnClientData)
        worker.RaiseThenGoOn([this, data, size, client, owner = std::move(owner)] {
            // The server stops before its connection worker does.
            if (!Terminated())
                OnClientData(data, size, client);
        });
}
