#pragma once

#include "NqBaseThread.h"
#include "NqTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TNqBlockServer;
class TNqConnThread;

// A TCP server: accepts clients on its port and serves them all on one connection worker,
// numbering them from 0 (a departed client's number goes to a later client).
class TNqTcpServer : public TBaseThread {
public:
    TNqTcpServer();
    ~TNqTcpServer() override;

    void SetListenPort(const std::string &port);
    void Start();
    bool SendToClient(const std::string &text, std::int32_t client);
    virtual bool SendBufferToClient(const char *data, std::int32_t size, std::int32_t client);
    virtual std::string GetClientAddress(std::int32_t client);
    virtual std::string GetClientPort(std::int32_t client);

    TClientEvent OnNewClient;
    TClientEvent OnClientAborted;
    TClientDataEvent OnClientData;

    // Arguments of the event calls, for inspection; each call carries its own copy.
    std::atomic<std::int32_t> NewClientIndex{-1};
    std::atomic<std::int32_t> AbortedClientIndex{-1};
    std::atomic<std::int32_t> DataClientIndex{-1};
    std::atomic<std::int32_t> DataSize{0};
    std::atomic<const char *> DataPtr{nullptr};

protected:
    // The connection workers raise the server's events.
    template <typename Socket, typename List> friend class TConnThreadOf;

    void Process() override;
    virtual void AcceptClient();
    // Accept on the listening socket: the new handle, or NqNoSocket. Running out of descriptors is
    // reported once and stops accepting for a while; the pending connections wait in the
    // kernel's queue meanwhile instead of making every pass fail at once.
    TNqSocketHandle AcceptHandle();
    // How long accepting still rests after running out of descriptors; zero when it does not.
    std::chrono::microseconds AcceptRestLeft() const;

    void DoNewClient(std::int32_t client);
    void DoClientAborted(std::int32_t client);
    // As above; `handled` runs on the GUI thread right after the handler, before anything else
    // the GUI thread does, so the departed client's slot is free the moment the handler is done.
    void DoClientAborted(std::int32_t client, const std::function<void()> &handled);
    // Raised on `worker`, the connection worker that read the data, which goes on to its next
    // wait without waiting for the handler (RaiseThenGoOn). `owner` holds the data and lives
    // until the handler has returned, also if its client's slot goes to a new client meanwhile.
    void DoClientData(const char *data, std::int32_t size, std::int32_t client, TBaseThread &worker,
                      std::shared_ptr<const void> owner);
    // Registers an accepted socket with the connection worker and announces it.
    template <typename Socket, typename Worker>
    void AnnounceClient(const std::shared_ptr<Socket> &socket, Worker &worker);

    std::unique_ptr<TNqBlockServer> ListenSocket;
    std::unique_ptr<TNqConnThread> ConnThread;

private:
    std::chrono::steady_clock::time_point acceptRestsUntil_{};
    std::chrono::milliseconds acceptRest_{0};
    bool outOfDescriptorsReported_ = false;
};
