#pragma once

#include "NqSocketInterface.h"
#include "NqTypes.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TBaseThread;
class TNqIpcServer;
class TNqLease;
class TNqTcpClient;
class TNqTcpServer;
class TNqUdp;
struct TNqHandleRef;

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

    TNotifyTextEvent OnReport;
    TSocketEvent OnDisconnect;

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

protected:
    // The workers that serve sockets, and the objects that hand them over.
    template <typename Socket, typename List> friend class TConnThreadOf;
    friend class TNqTcpServer;
    friend class TNqIpcServer;
    friend class TNqTcpClient;
    friend class TNqUdp;

    // True from the moment Disconnect starts until its OnDisconnect handler has returned: the
    // departed client's slot may not be handed to a new client before its handler has run.
    bool IsDisconnecting() const { return disconnecting_.load(); }
    void DepartureHandled() { disconnecting_ = false; }
    // A server's new client is read only once its OnNewClient has been handled, so that its
    // data never reaches the application before the client itself.
    bool IsAnnounced() const { return announced_.load(); }
    void SetAnnounced(bool announced) { announced_ = announced; }

    // Keeps the descriptor open while the caller uses it outside the socket's guard (see
    // TNqLease).
    TNqLease LeaseHandle();

    bool HasQueuedOutput() const { return queued_.load() > 0; }
    // On the serving worker, once the socket is writable: hands the connection what it takes
    // now, without waiting. A connection that fails closes the socket (Disconnect); false then.
    bool WriteQueued();

    // Sends what the connection takes now and queues the rest behind what waits already; a
    // frame the caller built may be handed over to spare a copy.
    bool SendOrQueue(const char *data, std::int32_t size, std::vector<char> *frame);
    // Waits up to the time for readability (when asked), meanwhile writing queued output as the
    // peer makes room. 1 readable, 0 time-out or a cut-short wait, -1 error, or WriteFailed: the
    // connection is broken and the caller, once it has let go of the lease, disconnects.
    static constexpr int WriteFailed = -2;
    int WaitAndWrite(const TNqLease &handle, bool forReading, long microseconds);
    // ReceiveBuffer reading at most `limit` bytes of what is pending.
    const char *ReceiveAtMost(std::int32_t &size, std::int32_t limit);
    sockaddr_in GetAddr();
    void SetAddrPort(std::uint16_t portNetworkOrder);
    void SetAddrForListen();
    std::string PortTextLocked();
    // Leaves the receive block as `bytes` zero-filled bytes (none for 0).
    char *ResetBuffer(std::int32_t bytes);

    mutable std::mutex state_;
    // The open descriptor, shared with its leases; empty while closed.
    std::shared_ptr<TNqHandleRef> handle_;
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
