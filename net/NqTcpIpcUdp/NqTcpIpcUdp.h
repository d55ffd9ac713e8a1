#pragma once

// NqTcpIpcUdp: worker threads that serve TCP, framed IPC and UDP sockets and raise their events
// on the GUI thread (platform::GuiCalls), waiting until each handler has returned.
//
// Events are plain std::function members; set them before the object is started or connected.
// Received data is handed over as a pointer and a size; it belongs to the receiving socket and
// stays valid until that socket's next receive.

#include "threads/GuiCalls.h"
#include "threads/Thread.h"
#include "winsock/SocketHandle.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class TBaseThread;
class TNqBlockSocket;

// A socket as the system names it: a descriptor on POSIX, WinSock's SOCKET on Windows
// (pointer-wide on 64-bit), and the value that means "none" on either.
using TNqSocketHandle = platform::SocketHandle;
inline constexpr TNqSocketHandle NqNoSocket = platform::NoSocket;
class TNqTcpServer;

using TNotifyTextEvent = std::function<void(const std::string &text)>;
using TSocketEvent = std::function<void(TNqBlockSocket *sender)>;
using TClientEvent = std::function<void(std::int32_t client)>;
using TClientDataEvent =
    std::function<void(const char *data, std::int32_t size, std::int32_t client)>;
using TServerDataEvent = std::function<void(const char *data, std::int32_t size)>;
using TPlainEvent = std::function<void()>;
using TUdpDataEvent =
    std::function<void(const char *data, std::int32_t size, const std::string &remoteAddress,
                       const std::string &remotePort)>;

// True for a non-empty text of the bytes '0'..'9' only.
bool IsDigits(const std::string &text);
// Runs once when the library is loaded; raises "WSAStartup error #%d" on failure.
void StartWinSock();
// The start-up check on its own, for a given WSAStartup result.
void CheckWinSockStartup(int result);

// ---------------------------------------------------------------- worker base

class TBaseThread : public platform::TThread {
public:
    TBaseThread();
    ~TBaseThread() override;

    // Hands the text to OnNotify on the GUI thread and waits for the handler.
    virtual void Notify(const std::string &text);

    TNotifyTextEvent OnNotify;

protected:
    void Execute() override;
    // One pass of the worker's work; each waits at most about a second.
    virtual void Process() = 0;
    // Runs the handler on the GUI thread and waits; its exception comes back here.
    void Raise(const std::function<void()> &handler);
    // Hands the handler to the GUI thread and goes on to the worker's next wait for input
    // without waiting for it; the handler must own or outlive what it reads. The pass calls
    // FinishRaised when that wait ends, before it takes its next step; Raise and the end of the
    // worker do so too, and a pause from the GUI thread runs the handler before it returns. So
    // handlers still run one at a time and in order, and nothing the worker does overtakes
    // them. For data events, where waiting at once would cost the worker one more wake-up per
    // event on top of the one its next input brings anyway. A pass that pauses itself must
    // call FinishRaised first.
    void RaiseThenGoOn(std::function<void()> handler);
    // Returns once the handler handed over by RaiseThenGoOn has returned; rethrows its exception.
    // On the worker's own thread only.
    void FinishRaised();

    std::recursive_mutex Lock;

private:
    // Raises a server's data events on the connection worker that read them.
    friend class TNqTcpServer;

    void finishRaisedQuietly() noexcept;

    std::mutex notifyMutex_;
    std::string NotifyText;
    platform::GuiCalls::Deferred raised_;
};

// ---------------------------------------------------------------- block socket

// Sending or receiving on a socket that is not open. A worker that meets it knows the socket was
// closed by another thread meanwhile; every other exception it meets is a real failure.
class ENqNotConnected : public std::runtime_error {
public:
    ENqNotConnected() : std::runtime_error("No connection established") {}
};

class TNqSocketInterface {
public:
    virtual ~TNqSocketInterface() = default;
    virtual void Disconnect() = 0;
    virtual std::int32_t Connect() = 0;
    virtual bool SendBuffer(const char *data, std::int32_t size) = 0;
    virtual const char *ReceiveBuffer(std::int32_t &size) = 0;
    virtual bool WaitForData(std::int32_t seconds) = 0;
    virtual std::string GetPort() = 0;
    virtual void SetAddress(const std::string &address) = 0;
    virtual std::string GetAddress() = 0;
    virtual std::string GetErrorText() = 0;
    virtual TNqSocketHandle GetHandle() = 0;
    virtual void SetHandle(TNqSocketHandle handle) = 0;
    virtual void SetPort(const std::string &port) = 0;
    virtual void Close() = 0;
};

// One blocking IPv4 stream socket. Used from a worker (waits, receives) and from the GUI thread
// (sends, setters, Close) at once; its state is guarded internally, never during a blocking call.
class TNqBlockSocket : public TNqSocketInterface {
public:
    explicit TNqBlockSocket(TBaseThread *owner);
    ~TNqBlockSocket() override;

    void Disconnect() override;
    std::int32_t Connect() override;
    bool SendBuffer(const char *data, std::int32_t size) override;
    const char *ReceiveBuffer(std::int32_t &size) override;
    bool WaitForData(std::int32_t seconds) override;
    std::string GetPort() override;
    std::string GetAddress() override;
    void Close() override;

    void Report(const std::string &text);
    std::string GetErrorText() final;
    void SetAddress(const std::string &address) final;
    TNqSocketHandle GetHandle() final;
    void SetPort(const std::string &port) final;
    void Listen();
    void SetHandle(TNqSocketHandle handle) final;
    void SetActive(bool active);

    bool IsConnected();
    // True from the moment Disconnect starts until its OnDisconnect handler has returned: the
    // departed client's slot may not be handed to a new client before its handler has run.
    bool IsDisconnecting() const { return disconnecting_.load(); }
    void DepartureHandled() { disconnecting_ = false; }
    // A server's new client is read only once its OnNewClient has been handled, so that its
    // data never reaches the application before the client itself.
    bool IsAnnounced() const { return announced_.load(); }
    void SetAnnounced(bool announced) { announced_ = announced; }

    TNotifyTextEvent OnReport;
    TSocketEvent OnDisconnect;

    // Keeps the descriptor open while the caller uses it outside the socket's guard. A Close
    // meanwhile shuts the connection down at once but releases the descriptor only after the
    // last lease, so a number the system hands out again is never touched by a late call.
    class Lease {
    public:
        Lease() = default;
        TNqSocketHandle fd() const { return ref_ ? ref_->fd : NqNoSocket; }
        explicit operator bool() const { return static_cast<bool>(ref_); }

    private:
        friend class TNqBlockSocket;
        struct Ref {
            TNqSocketHandle fd;
            explicit Ref(TNqSocketHandle f) : fd(f) {}
            ~Ref();
        };
        std::shared_ptr<Ref> ref_;
    };
    Lease LeaseHandle();

    // Frees what the socket keeps of received data once nothing of it can be in use any more;
    // called on the receiving thread after the peer has gone.
    virtual void ReleaseBuffers();

    // A send never waits for the peer: what the connection cannot take at once waits here, in
    // order, and the worker that serves the socket writes it as the peer makes room. A buffer is
    // taken whole while less than SendQueueLimit waits, so one buffer of any size, the largest
    // IPC message included, always finds room; a send that finds the limit reached reports the
    // peer as not reading and closes the connection.
    static constexpr std::int64_t SendQueueLimit = 16 * 1024 * 1024;
    // Bytes accepted for sending that the connection has not taken yet.
    std::int64_t QueuedOutput() const { return queued_.load(); }
    bool HasQueuedOutput() const { return queued_.load() > 0; }
    // On the serving worker, once the socket is writable: hands the connection what it takes
    // now, without waiting. A connection that fails closes the socket (Disconnect); false then.
    bool WriteQueued();

protected:
    // Sends what the connection takes now and queues the rest behind what waits already; a
    // frame the caller built may be handed over to spare a copy.
    bool SendOrQueue(const char *data, std::int32_t size, std::vector<char> *frame);
    // Waits up to the time for readability (when asked), meanwhile writing queued output as the
    // peer makes room. 1 readable, 0 time-out or a cut-short wait, -1 error, or WriteFailed: the
    // connection is broken and the caller, once it has let go of the lease, disconnects.
    static constexpr int WriteFailed = -2;
    int WaitAndWrite(const Lease &handle, bool forReading, long microseconds);
    // ReceiveBuffer reading at most `limit` bytes of what is pending.
    const char *ReceiveAtMost(std::int32_t &size, std::int32_t limit);
    sockaddr_in GetAddr();
    void SetAddrPort(std::uint16_t portNetworkOrder);
    void SetAddrForListen();
    std::string PortTextLocked();
    // Leaves the receive block as `bytes` zero-filled bytes (none for 0).
    char *ResetBuffer(std::int32_t bytes);

    mutable std::mutex state_;
    Lease Handle_;
    bool Connected = false;
    sockaddr_in Addr{};
    std::string PortText = "<unset>";
    std::string AddressText = "<unknown>";
    std::unique_ptr<char[]> Buffer;
    TBaseThread *Owner;
    std::atomic<bool> disconnecting_{false};
    std::atomic<bool> announced_{true};

private:
    // Empties the queue; the bytes it held.
    std::int64_t DropQueued();
    // Sends from the queue's front until the connection takes no more; with out_ held.
    bool WriteFrontLocked(TNqSocketHandle fd);

    // Whole buffers in the order they were sent; the front one may be partly written.
    std::mutex out_;
    std::deque<std::vector<char>> outQueue_;
    std::size_t outFront_ = 0;
    std::atomic<std::int64_t> queued_{0};
};

class TNqBlockServer : public TNqBlockSocket {
public:
    explicit TNqBlockServer(TBaseThread *owner) : TNqBlockSocket(owner) {}
    // Takes one pending connection; its handle, or NqNoSocket.
    TNqSocketHandle Accept();

    sockaddr_in PeerAddr{};
};

// ---------------------------------------------------------------- TCP server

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

class TNqIpcSocket;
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
        std::vector<TNqBlockSocket::Lease> leases;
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
    void Process() override;
    virtual void AcceptClient();
    // Accept on the listening socket: the new handle, or NqNoSocket. Running out of descriptors is
    // reported once and stops accepting for a while; the pending connections wait in the
    // kernel's queue meanwhile instead of making every pass fail at once.
    TNqSocketHandle AcceptHandle();
    // How long accepting still rests after running out of descriptors; zero when it does not.
    std::chrono::microseconds AcceptRestLeft() const;

    std::unique_ptr<TNqBlockServer> ListenSocket;
    std::unique_ptr<TNqConnThread> ConnThread;

private:
    std::chrono::steady_clock::time_point acceptRestsUntil_{};
    std::chrono::milliseconds acceptRest_{0};
    bool outOfDescriptorsReported_ = false;
};

// ---------------------------------------------------------------- TCP client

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
    void ServerGone(TNqBlockSocket *sender);

    TServerDataEvent OnServerData;
    TPlainEvent OnDisconnect;

protected:
    void Process() override;

    const char *DataPtr = nullptr;
    std::int32_t DataSize = 0;
    std::shared_ptr<TNqSocketInterface> SocketIntf;
    TNqBlockSocket *Socket = nullptr;
};

// ---------------------------------------------------------------- IPC

#pragma pack(push, 1)
struct TIpcHeader {
    char Identity[14];
    char Version[6];
    std::int32_t Size; // little-endian on the wire, as on every host we build for
};
#pragma pack(pop)
static_assert(sizeof(TIpcHeader) == 24);

inline constexpr const char *IpcServerIdentity = "TNqIPC_Server";
inline constexpr const char *IpcClientIdentity = "TNqIPC_Client";
inline constexpr const char *IpcVersion = "v 1.0";
// Larger headers are taken for a corrupt stream rather than allocated.
inline constexpr std::int32_t IpcMaxMessageSize = 16 * 1024 * 1024;

// Message payloads live in malloc'ed blocks: a partly received payload grows with realloc as its
// bytes arrive and becomes the message's block without a copy.
struct TDataFree {
    void operator()(char *p) const noexcept;
};
using TDataBlock = std::unique_ptr<char, TDataFree>;

struct TDataRec {
    std::uint8_t Consumed = 0;
    std::int32_t Size = 0;
    TDataBlock Data;
};

class TDataList {
public:
    void Add(std::unique_ptr<TDataRec> rec) { items_.push_back(std::move(rec)); }
    TDataRec &operator[](std::size_t i) { return *items_[i]; }
    std::size_t Count() const { return items_.size(); }
    // Returns the payload bytes released.
    std::int64_t RemoveConsumed();
    // Drops the messages not handed out yet; returns how many.
    std::int32_t RemoveWaiting();

private:
    std::vector<std::unique_ptr<TDataRec>> items_;
};

enum class THandshakeState { Waiting, Passed, Failed };

// A TCP connection carrying whole messages, each behind a 24-byte header; the connection opens
// with a handshake of header-only hellos.
//
// The message state is guarded by its own mutex, never held while a handler or a report runs:
// the receiving worker parses, while the GUI thread may start a new connection (Connect) or end
// one (a failed send).
class TNqIpcSocket : public TNqBlockSocket {
public:
    explicit TNqIpcSocket(TBaseThread *owner);
    ~TNqIpcSocket() override;

    void Disconnect() override;
    std::int32_t Connect() override;
    bool SendBuffer(const char *data, std::int32_t size) override;
    const char *ReceiveBuffer(std::int32_t &size) override;
    bool WaitForData(std::int32_t seconds) override;
    void ReleaseBuffers() override;

    // The server's side of the handshake, one step at a time, for a server that serves many
    // handshakes at once: takes what has arrived of the client's hello (call it when the socket
    // is readable). Failed leaves the socket closed.
    THandshakeState ContinueHandshake();
    bool HasPendingMessage();
    // True while a partly received message may not grow: the memory all connections may hold
    // in partial messages is taken. Such a socket is not read until memory is released. The
    // oldest half message of the process is never held back, so one of them always completes.
    bool ReadThrottled();
    // True when the half message has waited PartialStallLimit for its next byte; time spent
    // held back by ReadThrottled does not count. Cheap, for every pass.
    bool PartialStalled() const;
    // Reports a stalled half message and closes the connection, which frees its share of the
    // memory for partial messages; false when there is none.
    bool CloseIfStalled();
    bool IsHandshakeOk() const { return HandshakeOk.load(); }

    // One block read from the connection: completes a partly received message, then splits
    // the rest into messages. Public so that the stream parser can be driven without a socket.
    void AcceptBlock(const char *block, std::int32_t count);
    const char *TakeMessage(std::int32_t &size);

    // Bytes held by partly received messages of all IPC sockets of the process.
    static std::int64_t PartialBytesHeld();
    // Most bytes taken from the connection at once.
    static constexpr std::int32_t ReadChunk = 64 * 1024;
    // What partial messages may hold in total beyond ReadChunk each; the oldest one may go
    // beyond it to complete.
    static constexpr std::int64_t PartialBudget = 32 * 1024 * 1024;
    // How long a half message may wait for its peer's next byte, as long as a hello may.
    static constexpr std::chrono::seconds PartialStallLimit{5};

protected:
    bool AnswerHandshake(const char *hello);
    bool CheckServerHello(const char *hello);
    bool CheckClientHello(const char *hello);
    bool CheckHello(const char *hello, const char *expectedIdentity, const char *wrongIdentity);
    // Reads until a whole hello is there or the time is up: all bytes read, maybe more than
    // the hello, maybe less.
    std::string ReadHello(int seconds);
    // Appends some of what is pending, without waiting; false once the peer has closed.
    bool ReadPending(std::string &into);

    // The parser; all with parser_ held.
    void ParseChunk(const char *block, std::int32_t count);
    void ContinueMessage(const char *&block, std::int32_t &count);
    bool IdentityMatches(const char *header) const;
    bool IdentityPrefixMatches(const char *bytes, std::int32_t count) const;
    bool SizeAcceptable(const TIpcHeader &header, std::int32_t count);
    void AppendMessage(const char *payload);
    void AppendPartial(const char *bytes, std::int32_t count);
    // How many more bytes of the memory for partial messages the half message may hold.
    std::int64_t Room() const;
    // Books the half message's buffer size with every socket's; 0 when it has none.
    void SetPartCapacity(std::int32_t capacity);
    // The half message's next byte is due within PartialStallLimit from now.
    void RestartStallClock();
    // Returns the bytes released.
    std::int64_t FreePartial();
    void BreakStream(const std::string &report);
    std::int32_t ReadLimit();
    bool PeerHungUp();
    // A new connection: no waiting messages, no half message, no held header.
    void StartConnection();

    std::mutex parser_;
    TDataList DataList;
    char HeaderBuffer[24] = {};
    std::int32_t HeaderFill = 0;
    TDataBlock PartBuffer;
    std::int32_t PartFill = 0;
    std::int32_t PartCapacity = 0;
    std::int32_t MessageSize = 0;
    std::int32_t Missing = 0;
    // The half message's place among all of the process's, by age; 0 while it holds nothing.
    std::uint64_t partTicket_ = 0;
    // When the half message counts as stalled (steady clock, nanoseconds); 0 without one.
    std::atomic<std::int64_t> stallDeadline_{0};
    std::atomic<bool> HandshakeOk{false};
    std::atomic<bool> ServerSide{false};

private:
    // Parses a block read under `generation`: a block read before the connection ended or
    // was replaced is dropped. Reports and a close for a broken stream follow the unlock.
    void Feed(std::uint64_t generation, const char *block, std::int32_t count);
    void FeedCarried();
    // Reports a stream that lost its framing and closes it; false when there is none.
    bool CloseBrokenStream();

    std::uint64_t generation_ = 0;
    // The stream could not be framed any more; nothing more is parsed on this connection.
    bool broken_ = false;
    std::vector<std::string> reports_;
    std::string breakReport_;
    std::atomic<bool> closePending_{false};
    // Bytes that arrived behind the hello, parsed by the receiving worker's first receive.
    std::string carried_;
    std::atomic<bool> carryPending_{false};
    // A Connect is exchanging hellos; the receiving worker keeps off the socket meanwhile.
    std::atomic<bool> connecting_{false};
    // What has arrived of the client's hello (server side).
    std::string hello_;
    // Messages not yet handed out; read by the server thread when it looks for a free slot.
    std::atomic<std::int32_t> pending_{0};
};

class TNqIpcConnThread : public TConnThreadOf<TNqIpcSocket, TIpcConnRecList> {
public:
    using TConnThreadOf::TConnThreadOf;
    ~TNqIpcConnThread() override;
};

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

class TNqIpcClient : public TNqTcpClient {
public:
    TNqIpcClient();
    ~TNqIpcClient() override;

protected:
    TNqIpcSocket *IpcSocket = nullptr;
};

// ---------------------------------------------------------------- UDP

class TNqUdpSocket : public TNqBlockSocket {
public:
    explicit TNqUdpSocket(TBaseThread *owner);

    void Disconnect() override;
    std::int32_t Connect() override;
    bool SendBuffer(const char *data, std::int32_t size) override;
    const char *ReceiveBuffer(std::int32_t &size) override;
    std::string GetPort() override;
    std::string GetAddress() override;

    bool Bind();
    void SetBound(bool bound);
    bool IsBound();
    void SetDestAddress(const std::string &address);
    void SetDestPort(const std::string &port);
    void UseLastSender();

    // What TakeDatagram did.
    enum class TTaken { Datagram, Nothing, NoRoom, Failed };
    // Takes the next datagram off the socket without waiting, if its bytes fit in `room`;
    // `failure` receives the report of a failed read. Unlike ReceiveBuffer it leaves the last
    // sender alone: a reader that queues datagrams names their sender when it hands them out.
    TTaken TakeDatagram(std::int64_t room, std::unique_ptr<char[]> &data, std::int32_t &size,
                        sockaddr_in &from, std::string &failure);
    // The sender of the datagram being handed out; `address` and `port` receive its texts.
    void SetLastSender(const sockaddr_in &from, std::string &address, std::string &port);

    // Asked of the system for every bound socket, so that a burst that arrives while the
    // endpoint's worker is not reading waits in the kernel instead of being dropped there.
    static constexpr int ReceiveBufferWanted = 4 * 1024 * 1024;
    // What the system granted, as it counts it (0 until bound, or when it cannot say).
    int ReceiveBufferBytes() const { return receiveBuffer_.load(std::memory_order_relaxed); }

    std::string GetDestAddressText();
    std::string GetDestPortText();
    std::string GetRemoteAddressText();
    std::string GetRemotePortText();

protected:
    sockaddr_in DestAddr{};
    std::string DestAddressText = "<unset>";
    std::string DestPortText = "<unset>";
    sockaddr_in RemoteAddr{};
    std::string RemoteAddressText = "<unset>";
    std::string RemotePortText;
    bool Bound = false;

private:
    std::atomic<int> receiveBuffer_{0};
};

class TNqUdp : public TBaseThread {
public:
    TNqUdp();
    ~TNqUdp() override;

    void SetListenPort(const std::string &port);
    void Start();
    void SetDestAddress(const std::string &address);
    void SetDestPort(const std::string &port);
    std::string GetDestAddress();
    std::string GetDestPort();
    std::string GetRemoteAddress();
    std::string GetRemotePort();
    bool SendBuffer(const char *data, std::int32_t size);
    bool Send(const std::string &text);
    bool ReplyBuffer(const char *data, std::int32_t size);
    bool Reply(const std::string &text);

    TUdpDataEvent OnData;

    // While OnData waits for the GUI thread, the worker goes on reading datagrams into a queue
    // of at most this many bytes, each datagram counting its size and QueuedItemCost. What
    // arrives beyond it waits in the socket's receive buffer, and beyond that is the system's
    // to drop, as for any UDP receiver.
    static constexpr std::int64_t ReadAheadLimit = 8 * 1024 * 1024;
    static constexpr std::int64_t QueuedItemCost = 64;
    // What the queue holds now, counted as above.
    std::int64_t QueuedBytes() const;

    // The least time, in milliseconds, from one pass of the worker over the socket to the next
    // while datagrams come a few at a time; 0, the default, takes and hands over each datagram
    // as it comes. With a few milliseconds a steady stream is read and handed to the GUI thread
    // in small batches, which wakes both threads once a batch instead of once a datagram, at
    // the price of that much more delay: for a program that shows what arrives, not for one
    // that answers a peer waiting for it. A pass that finds more than LightPassItems datagrams
    // is followed by the next at once, so a burst is read as fast as it comes; one that starts
    // during a pause waits in the socket's receive buffer meanwhile, so a pause lasts no longer
    // than that buffer takes to fill at BurstBytesPerMicrosecond (as the system counts a
    // datagram's bytes, with its overhead): a system that grants a small buffer gets short
    // pauses. At most MaxBatchInterval.
    void SetBatchInterval(std::int32_t milliseconds);
    std::int32_t GetBatchInterval() const;
    static constexpr std::int32_t MaxBatchInterval = 20;
    static constexpr std::size_t LightPassItems = 32;
    static constexpr long BurstBytesPerMicrosecond = 1000;

protected:
    void Process() override;

    const char *DataPtr = nullptr;
    std::int32_t DataSize = 0;
    std::shared_ptr<TNqSocketInterface> SocketIntf;
    TNqUdpSocket *Socket = nullptr;

private:
    struct TReadAhead;

    // Returns how many datagrams (and failures) it queued.
    std::size_t ReadAhead();
    // Hands the queue to the GUI thread unless a hand-out is under way there.
    void PostHandOut();
    // On the GUI thread: raises OnData for the queued datagrams, one after the other.
    void HandOut();

    std::unique_ptr<TReadAhead> readAhead_;
    std::atomic<std::int32_t> batchInterval_{0};
};
