#pragma once

// The IPC wire format and the parser that splits a connection's bytes into messages, with the
// memory budget all half messages of the process share; internal. The parser knows no socket,
// so that it can be driven alone (the fuzz target does).

#include "NqIpcSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

enum class THandshakeState { Waiting, Passed, Failed };

// Why a hello (a header without payload, at least 24 bytes) fails, or nullptr when it passes.
const char *IpcHelloProblem(const char *hello, const char *expectedIdentity,
                            const char *wrongIdentity);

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

// One connection's stream of messages: completes the half message with each block read, splits
// the rest into messages, and books what the half message holds against the budget that all
// IPC connections of the process share (TNqIpcSocket::PartialBudget). Not guarded itself: its
// socket holds its lock around every call but the atomic queries.
class TIpcParser {
public:
    TIpcParser() = default;
    ~TIpcParser();
    TIpcParser(const TIpcParser &) = delete;
    TIpcParser &operator=(const TIpcParser &) = delete;

    // The server's side reads its clients' headers, the client's side its server's.
    void SetServerSide(bool serverSide) { serverSide_ = serverSide; }
    bool ServerSide() const { return serverSide_.load(); }

    // One block read from the connection: completes a partly received message, then splits
    // the rest into messages. Nothing is parsed once the stream has lost its framing.
    void Feed(const char *block, std::int32_t count);
    // The next message not handed out yet, or nullptr; it stays valid until the next call.
    // `freed` receives the payload bytes of the messages handed out before, now released.
    const char *TakeMessage(std::int32_t &size, std::int64_t &freed);
    // Reports of blocks dropped since the last call (a wrong identity at the start of a read).
    std::vector<std::string> TakeReports();

    // Messages not handed out yet; read by other threads without the lock.
    bool HasWaiting() const { return pending_.load() > 0; }
    // The stream lost its framing: nothing more is parsed on this connection.
    bool Broken() const { return broken_; }
    // A broken stream whose report and close are still due.
    bool ClosePending() const { return closePending_.load(); }
    // The report of the broken stream; its close is no longer due.
    std::string TakeBreakReport();

    // How many bytes the next read may take: ReadChunk outside a message, never past the half
    // message's end inside one, 0 while the budget holds it back. `peerHungUp` is asked only
    // when it would be held back: a peer that has closed sends no more than the kernel holds.
    std::int32_t ReadLimit(const std::function<bool()> &peerHungUp);
    // See TNqIpcSocket::PartialStalled.
    bool PartialStalled() const;
    // The report for a stalled half message, or empty while there is none.
    std::string StalledReport() const;

    // The connection has ended: the half message can never complete and is freed (whole
    // messages stay to be handed out). Returns the bytes released.
    std::int64_t EndConnection();
    // A new connection: no waiting messages, no half message, no held header, not broken.
    void StartConnection();
    // Frees the messages handed out and the half message; returns the bytes released.
    std::int64_t Release();

    // Bytes held by the half messages of all parsers of the process.
    static std::int64_t BytesHeld();

private:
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

    std::atomic<bool> serverSide_{false};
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
    bool broken_ = false;
    std::vector<std::string> reports_;
    std::string breakReport_;
    std::atomic<bool> closePending_{false};
    // Messages not yet handed out; read by the server thread when it looks for a free slot.
    std::atomic<std::int32_t> pending_{0};
};
