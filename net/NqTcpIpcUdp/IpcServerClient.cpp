#include "NqTcpIpcUdp.h"

TNqIpcConnThread::~TNqIpcConnThread()
{
    Stop();
}

TNqIpcServer::TNqIpcServer() : IpcConnThread(std::make_unique<TNqIpcConnThread>(this)) {}

TNqIpcServer::~TNqIpcServer()
{
    Stop();
    IpcConnThread.reset();
}

void TNqIpcServer::AcceptClient()
{
    const std::int32_t handle = ListenSocket->Accept();
    if (handle == -1)
        return;
    auto socket = std::make_shared<TNqIpcSocket>(this);
    socket->SetHandle(handle);
    const bool accepted = socket->AcceptHandshake();
    if (!accepted)
        socket->Close();
    // A failed handshake still takes a slot, closed from the start, which the next client
    // reuses; it is never announced.
    if (!accepted) {
        IpcConnThread->AddClient(socket);
        return;
    }
    AnnounceClient(socket, *IpcConnThread);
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
    IpcSocket = socket.get();
    Socket = IpcSocket;
    SocketIntf = std::move(socket);
}

TNqIpcClient::~TNqIpcClient()
{
    Stop();
}
