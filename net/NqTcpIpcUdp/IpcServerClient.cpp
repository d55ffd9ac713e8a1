#include "NqTcpIpcUdp.h"

#include "winsock/WinSock.h"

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
    const std::int32_t handle = AcceptHandle();
    if (handle == -1)
        return;
    auto socket = std::make_shared<TNqIpcSocket>(this);
    socket->SetHandle(handle);
    // A failed handshake has closed the socket and is never announced.
    if (socket->AcceptHandshake())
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
