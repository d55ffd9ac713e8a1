#pragma once

// The worker that serves a server's accepted clients, and the slots that number them; internal.

#include "NqBaseThread.h"
#include "NqBlockSocket.h"
#include "SocketLease.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TNqIpcSocket;
class TNqTcpServer;

// Slots never move; a slot keeps its closed socket until a new client takes it.
template <typename Socket> class TSocketSlots {
public:
    std::int32_t Add(std::shared_ptr<Socket> socket)
    {
        items_.push_back(std::move(socket));
        return static_cast<std::int32_t>(items_.size()) - 1;
    }
    const std::shared_ptr<Socket> &operator[](std::int32_t i) const
    {
        return items_[static_cast<std::size_t>(i)];
    }
    void Put(std::int32_t i, std::shared_ptr<Socket> socket)
    {
        items_[static_cast<std::size_t>(i)] = std::move(socket);
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }

private:
    std::vector<std::shared_ptr<Socket>> items_;
};

class TConnRecList : public TSocketSlots<TNqBlockSocket> {};

class TIpcConnRecList : public TSocketSlots<TNqIpcSocket> {};

// The worker that serves all accepted clients of one server with one wait. The IPC flavour
// differs only in its socket type and in serving already received messages before waiting.
template <typename Socket, typename List> class TConnThreadOf : public TBaseThread {
public:
    explicit TConnThreadOf(TNqTcpServer *server);
    ~TConnThreadOf() override;

    void Notify(const std::string &text) override;

    std::int32_t AddClient(std::shared_ptr<Socket> socket);
    bool SendBufferToClient(const char *data, std::int32_t size, std::int32_t client);
    std::string GetClientAddress(std::int32_t client);
    std::string GetClientPort(std::int32_t client);

    void CheckIndex(std::int32_t client);
    // What one pass found besides the client to serve. Every list is handled by the caller
    // after the last data handler has returned.
    struct PollResult {
        // Gone and fully delivered: their buffers are released, once.
        std::vector<std::shared_ptr<Socket>> spent;
        // Half messages that made no progress for too long (IPC only): reported and closed.
        std::vector<std::shared_ptr<Socket>> stalled;
    };
    // Waits for a client with something to read. Ready clients take turns: each pass starts
    // looking behind the client served last, lowest number first from there.
    bool PollClients(std::int32_t &client, PollResult &found);
    void ClientDisconnected(TNqBlockSocket *socket);
    std::int32_t OpenCount();
    std::int32_t IndexOf(TNqBlockSocket *socket);

protected:
    void Process() override;
    bool AnyPendingMessage();
    // Whether a new client may take the slot (its old client has gone and is done with).
    bool Reusable(Socket &old);
    // Moves slots out of inUse_ into free_, with Lock held.
    void Retire(const std::vector<std::int32_t> &slots);
    // Retires the slots whose clients are gone and delivered; see PollResult::spent.
    void Sweep(std::vector<std::shared_ptr<Socket>> &spent);

    // The clients whose output waits for room, and what one wait of the worker watches of them.
    struct OutputWatch {
        std::vector<std::shared_ptr<Socket>> sockets;
        std::vector<TNqLease> leases;
        std::vector<TNqSocketHandle> handles;
        std::unique_ptr<bool[]> writable;
    };
    // Fills output_ for the coming wait (takes Lock).
    void WatchOutput();
    // Writes to the clients the wait found writable, then forgets those that have drained.
    void WriteOutput();

    List Clients;
    TNqTcpServer *Server;

private:
    // Under Lock: added by a send that left output waiting, dropped once it has gone out.
    std::vector<std::shared_ptr<Socket>> writers_;
    // The worker's own.
    OutputWatch output_;
    // Slots a pass looks at, ascending: clients being announced, open, or gone with messages
    // still to hand out or a departure still being handled. A pass costs what these cost,
    // however many clients came and went before. Guarded by Lock.
    std::vector<std::int32_t> inUse_;
    // Slots whose clients are gone and done with, for the next clients, lowest first.
    std::set<std::int32_t> free_;
    // Slots in use whose clients have left, not yet retired: a new client may take them once
    // their departure has been handled and their messages handed out.
    std::set<std::int32_t> departed_;
    // Clients found ready by the last wait, in turn, not yet served (worker only). The next
    // wait comes once they all have been: a pass costs one look at one client, and a wait
    // what the clients in use cost, shared by all it found ready.
    std::deque<std::pair<std::int32_t, std::shared_ptr<Socket>>> ready_;
    // Where the next wait starts looking (worker only).
    std::int32_t nextTurn_ = 0;
};

class TNqConnThread : public TConnThreadOf<TNqBlockSocket, TConnRecList> {
public:
    using TConnThreadOf::TConnThreadOf;
    ~TNqConnThread() override;
};

class TNqIpcConnThread : public TConnThreadOf<TNqIpcSocket, TIpcConnRecList> {
public:
    using TConnThreadOf::TConnThreadOf;
    ~TNqIpcConnThread() override;
};
