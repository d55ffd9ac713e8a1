#pragma once

#include "NqTcpServer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TNqIpcConnThread;
class TNqIpcSocket;

// A server of framed IPC messages: a TCP server whose clients pass a handshake first, and whose
// data events carry whole messages.
class TNqIpcServer : public TNqTcpServer {
public:
    TNqIpcServer();
    ~TNqIpcServer() override;

    bool SendBufferToClient(const char *data, std::int32_t size, std::int32_t client) override;
    std::string GetClientAddress(std::int32_t client) override;
    std::string GetClientPort(std::int32_t client) override;

protected:
    // Serves the listening socket and every handshake in progress with one wait, so that a
    // client that keeps silent holds up neither accepting nor anyone else's handshake.
    void Process() override;
    void AcceptClient() override;

    std::unique_ptr<TNqIpcConnThread> IpcConnThread;

private:
    struct Handshake {
        std::shared_ptr<TNqIpcSocket> socket;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Handshake> handshakes_;
};
