#pragma once

#include "NqBlockSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TIpcParser;
enum class THandshakeState;

// Larger headers are taken for a corrupt stream rather than allocated.
inline constexpr std::int32_t IpcMaxMessageSize = 16 * 1024 * 1024;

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

    bool IsHandshakeOk() const { return HandshakeOk.load(); }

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
    // The server's handshakes and its connection worker.
    template <typename Socket, typename List> friend class TConnThreadOf;
    friend class TNqIpcServer;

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

private:
    bool AnswerHandshake(const char *hello);
    bool CheckHello(const char *hello, const char *expectedIdentity, const char *wrongIdentity);
    // Reads until a whole hello is there or the time is up: all bytes read, maybe more than
    // the hello, maybe less.
    std::string ReadHello(int seconds);
    // Appends some of what is pending, without waiting; false once the peer has closed.
    bool ReadPending(std::string &into);
    bool PeerHungUp();
    // How much the next read may take; with parser_ held.
    std::int32_t ReadLimit();
    // A new connection: no waiting messages, no half message, no held header.
    void StartConnection();
    const char *TakeMessage(std::int32_t &size);
    // Parses a block read under `generation`: a block read before the connection ended or
    // was replaced is dropped. Reports and a close for a broken stream follow the unlock.
    void Feed(std::uint64_t generation, const char *block, std::int32_t count);
    void FeedCarried();
    // Reports a stream that lost its framing and closes it; false when there is none.
    bool CloseBrokenStream();

    std::mutex parser_;
    // The connection's stream of messages; guarded by parser_.
    std::unique_ptr<TIpcParser> stream_;
    std::atomic<bool> HandshakeOk{false};
    std::uint64_t generation_ = 0;
    // Bytes that arrived behind the hello, parsed by the receiving worker's first receive.
    std::string carried_;
    std::atomic<bool> carryPending_{false};
    // A Connect is exchanging hellos; the receiving worker keeps off the socket meanwhile.
    std::atomic<bool> connecting_{false};
    // What has arrived of the client's hello (server side).
    std::string hello_;
};
