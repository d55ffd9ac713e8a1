/*
 * Accepts IPC clients and takes them through a handshake before any other worker reads them. Each
 * pass of the server's Process waits once on the handshake sockets and the listening socket
 * together, advances those that became readable, and hands sockets that passed to IpcConnThread
 * through AnnounceClient. A newly accepted socket joins handshakes_ and is first looked at in the
 * next pass. The client half installs an IPC socket in the fields inherited from the TCP client.
 */
#include "BlockServer.h"
#include "ConnThread.h"
#include "IpcParser.h"
#include "NqIpcClient.h"
#include "NqIpcServer.h"
#include "NqIpcSocket.h"
#include "SocketLease.h"

#include "winsock/WinSock.h"

TNqIpcConnThread::~TNqIpcConnThread()
{
    Stop();
}

TNqIpcServer::TNqIpcServer() : IpcConnThread(std::make_unique<TNqIpcConnThread>(this)) {}

TNqIpcServer::~TNqIpcServer()
{
    // Process hands clients to *IpcConnThread, so the server's own worker has to end before that
    // object is destroyed.
    Stop();
    IpcConnThread.reset();
}

void TNqIpcServer::Process()
{
    if (!ListenSocket->IsConnected()) {
        // Not listening (a port change failed half-way): nothing to do until Start. Handshakes
        // still in progress run out of time meanwhile and are dropped after the resume.
        PauseSelf();
        return;
    }
    using clock = std::chrono::steady_clock;
    auto wait = std::chrono::microseconds(std::chrono::seconds(1));
    TNqLease listening;
    if (const auto rest = AcceptRestLeft(); rest.count() > 0)
        wait = std::min(wait, rest);
    else
        listening = ListenSocket->LeaseHandle();

    const auto now = clock::now();
    std::vector<winsock::SOCKET> handles;
    for (const auto &h : handshakes_) {
        // The nearest limit wins: with 200 ms of accept rest and a handshake due in 50 ms, the
        // wait is 50 ms.
        wait =
            std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(h.deadline - now));
        handles.push_back(h.socket->GetHandle());
    }
    // The listening handle goes last, so ready[k] belongs to handshakes_[k] in the loop below.
    if (listening)
        handles.push_back(listening.fd());
    // A deadline already past gives a negative span; zero makes the wait a mere poll.
    wait = std::max(wait, std::chrono::microseconds(0));
    std::unique_ptr<bool[]> ready(new bool[handles.size() + 1]());
    const int n = winsock::waitReadableAny(handles.data(), ready.get(),
                                           static_cast<int>(handles.size()), wait.count());

    std::vector<Handshake> waiting;
    std::vector<std::shared_ptr<TNqIpcSocket>> passed;
    for (std::size_t k = 0; k < handshakes_.size(); ++k) {
        Handshake &h = handshakes_[k];
        THandshakeState state = THandshakeState::Waiting;
        if (n > 0 && ready[k])
            state = h.socket->ContinueHandshake();
        // Checked after the read, so a whole hello that arrives right at the deadline still
        // passes.
        if (state == THandshakeState::Waiting && clock::now() >= h.deadline) {
            // Silent for five seconds: dropped without a word.
            h.socket->Close();
            state = THandshakeState::Failed;
        }
        if (state == THandshakeState::Waiting)
            waiting.push_back(std::move(h));
        else if (state == THandshakeState::Passed)
            passed.push_back(std::move(h.socket));
    }
    handshakes_ = std::move(waiting);
    for (const auto &socket : passed)
        AnnounceClient(socket, *IpcConnThread);
    if (listening && n > 0 && ready[handles.size() - 1])
        AcceptClient();
}

void TNqIpcServer::AcceptClient()
{
    const TNqSocketHandle handle = AcceptHandle();
    if (handle == NqNoSocket)
        return;
    auto socket = std::make_shared<TNqIpcSocket>(this);
    socket->SetHandle(handle);
    // Its hello is awaited by the following passes, alongside every other client's.
    handshakes_.push_back(
        {std::move(socket), std::chrono::steady_clock::now() + std::chrono::seconds(5)});
}

bool TNqIpcServer::SendBufferToClient(const char *data, std::int32_t size, std::int32_t client)
{
    return IpcConnThread->SendBufferToClient(data, size, client);
}

std::string TNqIpcServer::GetClientAddress(std::int32_t client)
{
    return IpcConnThread->GetClientAddress(client);
}

std::string TNqIpcServer::GetClientPort(std::int32_t client)
{
    return IpcConnThread->GetClientPort(client);
}

TNqIpcClient::TNqIpcClient()
{
    auto socket = std::make_shared<TNqIpcSocket>(this);
    socket->OnDisconnect = [this](TNqBlockSocket *sender) { ServerGone(sender); };
    // Both raw pointers refer to the object SocketIntf owns, and must be taken before the move
    // empties the local pointer.
    IpcSocket = socket.get();
    Socket = IpcSocket;
    SocketIntf = std::move(socket);
}

TNqIpcClient::~TNqIpcClient()
{
    Stop();
}
