#pragma once

#include "NqBaseThread.h"
#include "NqBlockSocket.h"
#include "NqTypes.h"

#include <cstdint>
#include <memory>
#include <string>

// A TCP client: connects to one server and raises what it sends on the GUI thread.
class TNqTcpClient : public TBaseThread {
public:
    TNqTcpClient();
    ~TNqTcpClient() override;

    void SetServerAddress(const std::string &address);
    void SetServerPort(const std::string &port);
    std::string GetServerAddress();
    std::string GetServerPort();
    bool Connect();
    bool IsConnected();
    bool SendBuffer(const char *data, std::int32_t size);
    bool Send(const std::string &text);
    // Bytes accepted by the sends that the server has not taken yet (the worker writes them as it
    // makes room); 0 once the connection has ended, which drops them.
    std::int64_t QueuedOutput() const { return Socket->QueuedOutput(); }

    TServerDataEvent OnServerData;
    TPlainEvent OnDisconnect;

protected:
    void Process() override;
    // The socket's departure: raises OnDisconnect.
    void ServerGone(TNqBlockSocket *sender);

    const char *DataPtr = nullptr;
    std::int32_t DataSize = 0;
    std::shared_ptr<TNqSocketInterface> SocketIntf;
    TNqBlockSocket *Socket = nullptr;
};
