#pragma once

#include "NqTcpClient.h"

class TNqIpcSocket;

// A client of an IPC server: a TCP client that passes the handshake on Connect and raises whole
// messages.
class TNqIpcClient : public TNqTcpClient {
public:
    TNqIpcClient();
    ~TNqIpcClient() override;

protected:
    TNqIpcSocket *IpcSocket = nullptr;
};
