// The connection worker, one template for the TCP and the IPC server's clients.

#include "ConnThread.h"
#include "NqIpcSocket.h"
#include "NqNotConnected.h"
#include "NqTcpServer.h"
#include "SocketLease.h"

#include "winsock/WinSock.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

template <typename Socket, typename List>
TConnThreadOf<Socket, List>::TConnThreadOf(TNqTcpServer *server) : Server(server)
{
}

template <typename Socket, typename List> TConnThreadOf<Socket, List>::~TConnThreadOf()
{
    Stop();
}

template <typename Socket, typename List>
void TConnThreadOf<Socket, List>::Notify(const std::string &text)
{
    if (Server)
        Server->Notify(text);
}

template <typename Socket, typename List> bool TConnThreadOf<Socket, List>::Reusable(Socket &old)
{
    // A departing client keeps its slot until its OnClientAborted has been handled, and a
    // client that has gone keeps it until its last message has been handed out.
    bool undelivered = false;
    if constexpr (std::is_same_v<Socket, TNqIpcSocket>)
        undelivered = old.HasPendingMessage();
    return old.GetHandle() == NqNoSocket && !old.IsDisconnecting() && !undelivered;
}

template <typename Socket, typename List>
std::int32_t TConnThreadOf<Socket, List>::AddClient(std::shared_ptr<Socket> socket)
{
    socket->OnDisconnect = [this](TNqBlockSocket *sender) { ClientDisconnected(sender); };
    std::lock_guard lock(Lock);
    // The lowest slot a new client may take: a retired one, or one whose client has left but
    // that no pass has retired yet.
    std::int32_t slot = -1;
    for (const std::int32_t i : free_)
        if (Reusable(*Clients[i])) {
            slot = i;
            break;
        }
    bool inUse = false;
    for (const std::int32_t i : departed_) {
        if (slot != -1 && i > slot)
            break;
        if (Reusable(*Clients[i])) {
            slot = i;
            inUse = true;
            break;
        }
    }
    if (slot == -1) {
        slot = Clients.Add(std::move(socket));
        inUse_.push_back(slot);
        return slot;
    }
    Clients.Put(slot, std::move(socket));
    if (inUse) {
        departed_.erase(slot);
    } else {
        free_.erase(slot);
        inUse_.insert(std::lower_bound(inUse_.begin(), inUse_.end(), slot), slot);
    }
    return slot;
}

template <typename Socket, typename List>
void TConnThreadOf<Socket, List>::CheckIndex(std::int32_t client)
{
    if (client < 0 || client >= Clients.Count())
        throw std::runtime_error("Invalid descriptor (out of bounds)");
    if (Clients[client]->GetHandle() == NqNoSocket)
        throw std::runtime_error("Connection is closed for descr: " + std::to_string(client));
}

template <typename Socket, typename List>
bool TConnThreadOf<Socket, List>::SendBufferToClient(const char *data, std::int32_t size,
                                                     std::int32_t client)
{
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(Lock);
        CheckIndex(client);
        socket = Clients[client];
    }
    // Outside the lock: a failed send raises the client's departure.
    const bool accepted = socket->SendBuffer(data, size);
    if (accepted && socket->HasQueuedOutput()) {
        {
            std::lock_guard lock(Lock);
            if (std::find(writers_.begin(), writers_.end(), socket) == writers_.end())
                writers_.push_back(socket);
        }
        // The running wait does not watch this client for room yet.
        Nudge();
    }
    return accepted;
}

template <typename Socket, typename List> void TConnThreadOf<Socket, List>::WatchOutput()
{
    output_ = OutputWatch();
    std::lock_guard lock(Lock);
    for (const auto &socket : writers_) {
        TNqLease lease = socket->LeaseHandle();
        if (!lease || !socket->HasQueuedOutput())
            continue;
        output_.sockets.push_back(socket);
        output_.handles.push_back(lease.fd());
        output_.leases.push_back(std::move(lease));
    }
    output_.writable.reset(new bool[output_.handles.size() + 1]());
}

template <typename Socket, typename List> void TConnThreadOf<Socket, List>::WriteOutput()
{
    OutputWatch watched = std::move(output_);
    output_ = OutputWatch();
    // Our leases go first: a write that fails closes the client, and its descriptor goes with
    // the last lease.
    watched.leases.clear();
    for (std::size_t k = 0; k < watched.sockets.size(); ++k)
        if (watched.writable && watched.writable[k])
            watched.sockets[k]->WriteQueued();
    std::lock_guard lock(Lock);
    std::erase_if(writers_,
                  [](const std::shared_ptr<Socket> &socket) { return !socket->HasQueuedOutput(); });
}

template <typename Socket, typename List>
std::string TConnThreadOf<Socket, List>::GetClientAddress(std::int32_t client)
{
    std::lock_guard lock(Lock);
    CheckIndex(client);
    return Clients[client]->GetAddress();
}

template <typename Socket, typename List>
std::string TConnThreadOf<Socket, List>::GetClientPort(std::int32_t client)
{
    std::lock_guard lock(Lock);
    CheckIndex(client);
    return Clients[client]->GetPort();
}

template <typename Socket, typename List> std::int32_t TConnThreadOf<Socket, List>::OpenCount()
{
    std::lock_guard lock(Lock);
    std::int32_t open = 0;
    for (const std::int32_t i : inUse_)
        if (Clients[i]->GetHandle() != NqNoSocket)
            ++open;
    return open;
}

template <typename Socket, typename List>
std::int32_t TConnThreadOf<Socket, List>::IndexOf(TNqBlockSocket *socket)
{
    // A departing client is retired only once its departure has been handled, so it is found
    // among the slots in use.
    std::lock_guard lock(Lock);
    for (const std::int32_t i : inUse_)
        if (Clients[i].get() == socket)
            return i;
    return -1;
}

template <typename Socket, typename List> bool TConnThreadOf<Socket, List>::AnyPendingMessage()
{
    if constexpr (std::is_same_v<Socket, TNqIpcSocket>) {
        std::lock_guard lock(Lock);
        for (const std::int32_t i : inUse_)
            if (Clients[i]->HasPendingMessage())
                return true;
    }
    return false;
}

template <typename Socket, typename List>
void TConnThreadOf<Socket, List>::Retire(const std::vector<std::int32_t> &slots)
{
    if (slots.empty())
        return;
    std::erase_if(inUse_, [&slots](std::int32_t i) {
        return std::binary_search(slots.begin(), slots.end(), i);
    });
    for (const std::int32_t i : slots) {
        departed_.erase(i);
        free_.insert(i);
    }
}

template <typename Socket, typename List>
void TConnThreadOf<Socket, List>::Sweep(std::vector<std::shared_ptr<Socket>> &spent)
{
    std::lock_guard lock(Lock);
    std::vector<std::int32_t> retired;
    for (const std::int32_t i : inUse_) {
        const auto &socket = Clients[i];
        if (socket->IsAnnounced() && Reusable(*socket)) {
            spent.push_back(socket);
            retired.push_back(i);
        }
    }
    Retire(retired);
}

template <typename Socket, typename List>
bool TConnThreadOf<Socket, List>::PollClients(std::int32_t &client, PollResult &found)
{
    constexpr bool ipc = std::is_same_v<Socket, TNqIpcSocket>;
    {
        std::lock_guard lock(Lock);
        while (!ready_.empty()) {
            auto [slot, socket] = std::move(ready_.front());
            ready_.pop_front();
            // Skipped when its slot went to a new client meanwhile, or it has closed with
            // nothing left to hand out (the next wait retires it).
            bool due = socket->GetHandle() != NqNoSocket;
            if constexpr (ipc)
                due = due || socket->HasPendingMessage();
            if (Clients[slot] == socket && due) {
                client = slot;
                nextTurn_ = slot + 1;
                return true;
            }
        }
    }
    // The clients this wait looks at: with received messages waiting (IPC), or watched.
    struct Looked {
        std::int32_t slot;
        std::shared_ptr<Socket> socket;
        bool pending;
        winsock::SOCKET handle;
    };
    std::vector<Looked> looked;
    std::vector<TNqLease> leases;
    std::vector<winsock::SOCKET> handles;
    bool anyPending = false;
    {
        std::lock_guard lock(Lock);
        // In turn: from the slot behind the one served last up to the highest, then from the
        // lowest. Of the clients one wait finds ready, the lowest number from there goes first.
        const std::size_t count = inUse_.size();
        const auto first = static_cast<std::size_t>(
            std::lower_bound(inUse_.begin(), inUse_.end(), nextTurn_) - inUse_.begin());
        std::vector<std::int32_t> retired;
        for (std::size_t k = 0; k < count; ++k) {
            const std::int32_t i = inUse_[(first + k) % count];
            const auto &socket = Clients[i];
            // Nothing of a client, not even what came in with its hello, before its announcement.
            if (!socket->IsAnnounced())
                continue;
            if constexpr (ipc) {
                // Messages already received are served without waiting, also those of a
                // client that has gone.
                if (socket->HasPendingMessage()) {
                    looked.push_back({i, socket, true, NqNoSocket});
                    anyPending = true;
                    continue;
                }
            }
            // Every open client is watched: poll has no ceiling on the number of handles.
            TNqLease lease = socket->LeaseHandle();
            if (!lease) {
                // Gone and fully delivered: what it received is of no use to anyone once the
                // last handler, which may still read it, has returned. A departure still being
                // handled keeps its slot in use, where its handler's IndexOf finds it.
                if (!socket->IsDisconnecting()) {
                    found.spent.push_back(socket);
                    retired.push_back(i);
                }
                continue;
            }
            if constexpr (ipc) {
                // Its half message waits until the memory for partial messages allows more.
                if (socket->ReadThrottled())
                    continue;
            }
            looked.push_back({i, socket, false, lease.fd()});
            handles.push_back(lease.fd());
            leases.push_back(std::move(lease));
        }
        std::sort(retired.begin(), retired.end());
        Retire(retired);
    }
    // Also wakes when a client with output waiting can take more; Process writes it then.
    WatchOutput();
    std::unique_ptr<bool[]> ready(new bool[handles.size() + 1]());
    const int n = winsock::waitReadableAnyOrWritable(
        handles.data(), ready.get(), static_cast<int>(handles.size()), output_.handles.data(),
        output_.writable.get(), static_cast<int>(output_.handles.size()),
        anyPending ? 0L : 1000000L);
    std::lock_guard lock(Lock);
    bool sawClosed = false;
    std::size_t watched = 0;
    for (const Looked &l : looked) {
        if (l.pending) {
            ready_.emplace_back(l.slot, l.socket);
            continue;
        }
        const bool readable = n > 0 && ready[watched++];
        const bool current = l.socket->GetHandle() == l.handle;
        if (readable && current) {
            ready_.emplace_back(l.slot, l.socket);
        } else if (readable) {
            // A handle that woke the wait only because another thread closed its socket is
            // no news.
            sawClosed = true;
        } else if constexpr (ipc) {
            // A half message whose socket has nothing to read now has waited for its peer.
            if (current && l.socket->PartialStalled())
                found.stalled.push_back(l.socket);
        }
    }
    if (ready_.empty()) {
        client = -1;
        return n > 0 && !sawClosed;
    }
    client = ready_.front().first;
    ready_.pop_front();
    nextTurn_ = client + 1;
    return true;
}

template <typename Socket, typename List>
void TConnThreadOf<Socket, List>::ClientDisconnected(TNqBlockSocket *socket)
{
    std::int32_t client;
    {
        std::lock_guard lock(Lock);
        client = IndexOf(socket);
        if (client != -1)
            departed_.insert(client);
    }
    Server->DoClientAborted(client, [socket] { socket->DepartureHandled(); });
}

template <typename Socket, typename List> void TConnThreadOf<Socket, List>::Process()
{
    // Idle until the server hands over the next client; it resumes us after adding it.
    if (ready_.empty() && OpenCount() == 0 && !AnyPendingMessage()) {
        FinishRaised();
        std::vector<std::shared_ptr<Socket>> spent;
        Sweep(spent);
        for (const auto &socket : spent)
            socket->ReleaseBuffers();
        if (!Terminated())
            PauseSelf();
        return;
    }
    std::int32_t client = -1;
    PollResult found;
    const bool polled = PollClients(client, found);
    // The last message's handler ran while we waited; it has returned before anything is read
    // or released (either may free the message it was given).
    FinishRaised();
    for (const auto &socket : found.spent)
        socket->ReleaseBuffers();
    WriteOutput();
    if constexpr (std::is_same_v<Socket, TNqIpcSocket>)
        for (const auto &socket : found.stalled)
            socket->CloseIfStalled();
    if (!polled)
        return;
    if (client == -1) {
        Notify("Unexpected index returned");
        return;
    }
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(Lock);
        socket = Clients[client];
    }
    std::int32_t size = 0;
    const char *data = nullptr;
    try {
        data = socket->ReceiveBuffer(size);
    } catch (const ENqNotConnected &) {
        // Closed by the GUI thread (a failed send) between the wait and the read: its
        // Disconnect has reported the departure already. Anything else, such as an exception
        // from the OnClientAborted handler, ends this worker like any handler's exception.
        return;
    }
    if constexpr (std::is_same_v<Socket, TNqIpcSocket>) {
        // More messages of the same read: served again once the others found ready have had
        // their turn.
        if (socket->HasPendingMessage()) {
            std::lock_guard lock(Lock);
            ready_.emplace_back(client, socket);
        }
    }
    if (data)
        Server->DoClientData(data, size, client, *this, std::move(socket));
}

template class TConnThreadOf<TNqBlockSocket, TConnRecList>;
template class TConnThreadOf<TNqIpcSocket, TIpcConnRecList>;

TNqConnThread::~TNqConnThread()
{
    Stop();
}
