#include "NqTcpIpcUdp.h"

#include "threads/Host.h"
#include "winsock/WinSock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

constexpr auto headerSize = static_cast<std::int32_t>(sizeof(TIpcHeader));

// Shared by every IPC socket of the process, whichever thread receives on it.
std::atomic<std::int64_t> partialHeld{0};

// The half messages of the process, oldest first, each with what it still needs beyond the
// buffer it has. The oldest may always grow and the others share what it leaves of the budget:
// were all held back alike, half messages that fill the budget between them could never
// complete, nor free anything, for good. Taken with a socket's parser lock held, never the
// other way round.
struct PartialLedger {
    std::mutex mutex;
    std::map<std::uint64_t, std::int64_t> owed;
    std::uint64_t lastTicket = 0;
};

PartialLedger &ledger()
{
    // Never destroyed: a socket that outlives static destruction still books its release.
    static auto *instance = new PartialLedger;
    return *instance;
}

std::int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool fieldEquals(const char *field, std::size_t width, const char *expected)
{
    const std::size_t length = strnlen(field, width);
    return length == std::strlen(expected) && std::memcmp(field, expected, length) == 0;
}

TIpcHeader headerAt(const char *bytes)
{
    TIpcHeader header;
    std::memcpy(&header, bytes, sizeof header);
    return header;
}

std::string illegalMessage(std::int32_t count, std::int32_t size)
{
    char text[96];
    std::snprintf(text, sizeof text, "IPC-server sent an illegal message, iSize %d, iMessSize: %d",
                  count, size);
    return text;
}

std::string stalledMessage(std::int32_t received, std::int32_t size)
{
    char text[96];
    std::snprintf(text, sizeof text,
                  "IPC message incomplete after %d seconds, iSize %d, iMessSize: %d",
                  static_cast<int>(TNqIpcSocket::PartialStallLimit.count()), received, size);
    return text;
}

// The allocator keeps large freed blocks for later use unless told otherwise; megabytes that a
// departed or served peer made us hold should go back to the system.
void giveBackLarge(std::int64_t freed)
{
    if (freed >= 1024 * 1024)
        platform::host::releaseFreeMemory();
}

} // namespace

void TDataFree::operator()(char *p) const noexcept
{
    std::free(p);
}

std::int64_t TDataList::RemoveConsumed()
{
    std::int64_t freed = 0;
    std::erase_if(items_, [&freed](const std::unique_ptr<TDataRec> &rec) {
        if (rec->Consumed == 0)
            return false;
        freed += rec->Size;
        return true;
    });
    return freed;
}

std::int32_t TDataList::RemoveWaiting()
{
    const auto before = items_.size();
    std::erase_if(items_, [](const std::unique_ptr<TDataRec> &rec) { return rec->Consumed == 0; });
    return static_cast<std::int32_t>(before - items_.size());
}

TNqIpcSocket::TNqIpcSocket(TBaseThread *owner) : TNqBlockSocket(owner) {}

TNqIpcSocket::~TNqIpcSocket()
{
    std::lock_guard lock(parser_);
    FreePartial();
}

std::int64_t TNqIpcSocket::PartialBytesHeld()
{
    return partialHeld.load();
}

void TNqIpcSocket::Disconnect()
{
    std::int64_t freed = 0;
    {
        // A half message can never be completed now; the whole ones received stay to be
        // handed out.
        std::lock_guard lock(parser_);
        ++generation_;
        freed = FreePartial();
        HeaderFill = 0;
        MessageSize = 0;
    }
    giveBackLarge(freed);
    TNqBlockSocket::Disconnect();
}

void TNqIpcSocket::StartConnection()
{
    std::lock_guard lock(parser_);
    ++generation_;
    pending_ -= DataList.RemoveWaiting();
    FreePartial();
    HeaderFill = 0;
    MessageSize = 0;
    broken_ = false;
    closePending_ = false;
    breakReport_.clear();
    reports_.clear();
    carried_.clear();
    carryPending_ = false;
    hello_.clear();
}

void TNqIpcSocket::ReleaseBuffers()
{
    std::int64_t freed = 0;
    {
        std::lock_guard lock(parser_);
        freed = DataList.RemoveConsumed() + FreePartial();
        std::string().swap(hello_);
    }
    TNqBlockSocket::ReleaseBuffers();
    giveBackLarge(freed);
}

bool TNqIpcSocket::IdentityMatches(const char *header) const
{
    return fieldEquals(header, 14, ServerSide ? IpcClientIdentity : IpcServerIdentity);
}

bool TNqIpcSocket::IdentityPrefixMatches(const char *bytes, std::int32_t count) const
{
    // The identity field is the other side's name and zero bytes, every byte known in advance.
    char field[14] = {};
    const char *expected = ServerSide ? IpcClientIdentity : IpcServerIdentity;
    std::memcpy(field, expected, std::strlen(expected));
    return std::memcmp(bytes, field, static_cast<std::size_t>(std::min(count, 14))) == 0;
}

bool TNqIpcSocket::SendBuffer(const char *data, std::int32_t size)
{
    if (!HandshakeOk && data != nullptr && IsConnected()) {
        Disconnect();
        return false;
    }
    if (size < 0)
        return false;
    std::vector<char> frame(sizeof(TIpcHeader) + static_cast<std::size_t>(size), 0);
    TIpcHeader header{};
    std::strcpy(header.Identity, ServerSide ? IpcServerIdentity : IpcClientIdentity);
    std::strcpy(header.Version, IpcVersion);
    header.Size = size;
    std::memcpy(frame.data(), &header, sizeof header);
    if (data && size > 0)
        std::memcpy(frame.data() + sizeof header, data, static_cast<std::size_t>(size));
    if (!IsConnected())
        throw ENqNotConnected();
    // One frame is queued whole or not at all, so frames never interleave on the wire.
    return SendOrQueue(frame.data(), static_cast<std::int32_t>(frame.size()), &frame);
}

bool TNqIpcSocket::ReadPending(std::string &into)
{
    const Lease handle = LeaseHandle();
    if (!handle)
        return false;
    // Enough for a hello and what a peer sends right behind it; the rest waits in the kernel
    // until the connection is served.
    char chunk[4096];
    const int n = winsock::recv(handle.fd(), chunk, sizeof chunk, winsock::DontWait);
    if (n > 0)
        into.append(chunk, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && winsock::WSAGetLastError() == winsock::error::WouldBlock);
}

std::string TNqIpcSocket::ReadHello(int seconds)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    std::string got;
    // A hello may arrive in pieces; only a whole one can be checked.
    while (got.size() < sizeof(TIpcHeader)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        const Lease handle = LeaseHandle();
        if (!handle || winsock::waitReadable(handle.fd(), static_cast<long>(left.count())) <= 0)
            break;
        if (!ReadPending(got))
            break;
    }
    return got;
}

bool TNqIpcSocket::CheckHello(const char *hello, const char *expectedIdentity,
                              const char *wrongIdentity)
{
    const TIpcHeader header = headerAt(hello);
    const char *problem = nullptr;
    if (!fieldEquals(header.Identity, sizeof header.Identity, expectedIdentity))
        problem = wrongIdentity;
    else if (!fieldEquals(header.Version, sizeof header.Version, IpcVersion))
        problem = "IPC-server has wrong version number";
    else if (header.Size != 0)
        problem = "IPC-server sent an illegal message";
    HandshakeOk = problem == nullptr;
    if (problem)
        Report(problem);
    return HandshakeOk;
}

bool TNqIpcSocket::CheckServerHello(const char *hello)
{
    return CheckHello(hello, IpcServerIdentity, "Not connected to an IPC-server");
}

bool TNqIpcSocket::CheckClientHello(const char *hello)
{
    return CheckHello(hello, IpcClientIdentity, "Not connected to an IPC-client");
}

std::int32_t TNqIpcSocket::Connect()
{
    // The client's worker may not have paused yet after the last connection ended; it must not
    // take the server's hello from under us.
    connecting_ = true;
    struct Connecting {
        std::atomic<bool> &flag;
        ~Connecting() { flag = false; }
    } connecting{connecting_};
    const std::int32_t result = TNqBlockSocket::Connect();
    HandshakeOk = false;
    // Nothing of an earlier connection may leak into this one.
    StartConnection();
    if (result != 0)
        return -3;
    SendBuffer(nullptr, 0);
    const std::string got = ReadHello(5);
    if (got.size() >= sizeof(TIpcHeader) && CheckServerHello(got.data())) {
        // A server may send its first message in the same segment as its hello.
        std::lock_guard lock(parser_);
        carried_ = got.substr(sizeof(TIpcHeader));
        carryPending_ = !carried_.empty();
    }
    return HandshakeOk ? 0 : -3;
}

bool TNqIpcSocket::AnswerHandshake(const char *hello)
{
    if (CheckClientHello(hello)) {
        ServerSide = true;
        SendBuffer(nullptr, 0);
    } else {
        Close();
    }
    return HandshakeOk;
}

THandshakeState TNqIpcSocket::ContinueHandshake()
{
    if (!ReadPending(hello_)) {
        // Gone before a whole hello arrived: dropped like one that never spoke.
        Close();
        return THandshakeState::Failed;
    }
    if (hello_.size() < sizeof(TIpcHeader))
        return THandshakeState::Waiting;
    std::string rest = hello_.substr(sizeof(TIpcHeader));
    const bool passed = AnswerHandshake(hello_.data());
    std::string().swap(hello_);
    if (!passed || !IsConnected()) {
        Close();
        return THandshakeState::Failed;
    }
    // A client may send its first message right behind its hello.
    std::lock_guard lock(parser_);
    carried_ = std::move(rest);
    carryPending_ = !carried_.empty();
    return THandshakeState::Passed;
}

bool TNqIpcSocket::HasPendingMessage()
{
    // A broken stream counts as well: its report and close are due once its messages are out.
    return pending_.load() > 0 || carryPending_.load() || closePending_.load();
}

bool TNqIpcSocket::PeerHungUp()
{
    const Lease handle = LeaseHandle();
    if (!handle)
        return true;
    return winsock::peerHungUp(handle.fd());
}

std::int64_t TNqIpcSocket::Room() const
{
    PartialLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    if (l.owed.empty() || l.owed.begin()->first == partTicket_)
        return std::numeric_limits<std::int64_t>::max();
    return PartialBudget - partialHeld.load() - l.owed.begin()->second;
}

void TNqIpcSocket::SetPartCapacity(std::int32_t capacity)
{
    PartialLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    partialHeld += capacity - PartCapacity;
    PartCapacity = capacity;
    if (capacity == 0) {
        if (partTicket_ != 0)
            l.owed.erase(partTicket_);
        partTicket_ = 0;
        return;
    }
    if (partTicket_ == 0)
        partTicket_ = ++l.lastTicket;
    l.owed[partTicket_] = static_cast<std::int64_t>(MessageSize) - capacity;
}

void TNqIpcSocket::RestartStallClock()
{
    stallDeadline_ =
        steadyNow() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(PartialStallLimit).count();
}

bool TNqIpcSocket::PartialStalled() const
{
    const std::int64_t deadline = stallDeadline_.load();
    return deadline != 0 && steadyNow() >= deadline;
}

bool TNqIpcSocket::CloseIfStalled()
{
    if (!IsConnected())
        return false;
    std::string report;
    {
        std::lock_guard lock(parser_);
        if (Missing <= 0 || !PartialStalled())
            return false;
        report = stalledMessage(PartFill, MessageSize);
    }
    Report(report);
    Disconnect();
    return true;
}

std::int32_t TNqIpcSocket::ReadLimit()
{
    if (Missing <= 0)
        return ReadChunk;
    // Inside a message: never read past its end, so that only this message's growth counts.
    const std::int32_t want = std::min(ReadChunk, Missing);
    const std::int64_t need = static_cast<std::int64_t>(PartFill) + want;
    if (need <= PartCapacity || need <= ReadChunk || need - PartCapacity <= Room())
        return want;
    if (PartCapacity > PartFill)
        return PartCapacity - PartFill;
    // A peer that has closed sends no more than what waits in the kernel already: read it, so
    // that its departure is seen and its memory released.
    if (PeerHungUp())
        return want;
    // Held back by us, not waiting for the peer.
    RestartStallClock();
    return 0;
}

bool TNqIpcSocket::ReadThrottled()
{
    std::lock_guard lock(parser_);
    return ReadLimit() == 0;
}

bool TNqIpcSocket::WaitForData(std::int32_t seconds)
{
    if (connecting_) {
        // The handshake on the connecting thread reads this socket; look again shortly.
        winsock::waitReadableAny(nullptr, nullptr, 0,
                                 std::min(static_cast<long>(seconds) * 1000000L, 100000L));
        return false;
    }
    if (HasPendingMessage())
        return true;
    if (ReadThrottled()) {
        // Nothing may be read now, readable or not; look again shortly (a stop request still
        // ends the wait at once). What waits to be sent still goes as the peer takes it.
        int result = 0;
        {
            const Lease handle = LeaseHandle();
            if (handle)
                result = WaitAndWrite(handle, false,
                                      std::min(static_cast<long>(seconds) * 1000000L, 100000L));
        }
        if (result == WriteFailed)
            Disconnect();
        return false;
    }
    if (TNqBlockSocket::WaitForData(seconds))
        return true;
    // The client's worker has no other look at its half message than this wait.
    CloseIfStalled();
    return false;
}

const char *TNqIpcSocket::TakeMessage(std::int32_t &size)
{
    std::int64_t freed = 0;
    const char *message = nullptr;
    {
        std::lock_guard lock(parser_);
        freed = DataList.RemoveConsumed();
        for (std::size_t i = 0; i < DataList.Count() && !message; ++i) {
            TDataRec &rec = DataList[i];
            if (rec.Consumed)
                continue;
            rec.Consumed = 1;
            --pending_;
            size = rec.Size;
            message = rec.Data.get();
        }
    }
    giveBackLarge(freed);
    return message;
}

void TNqIpcSocket::AppendMessage(const char *payload)
{
    // A message without payload would only ever be dropped by TakeMessage; keeping it out of
    // the list also keeps WaitForData from calling a drained socket readable.
    if (MessageSize <= 0)
        return;
    auto rec = std::make_unique<TDataRec>();
    rec->Size = MessageSize;
    rec->Data.reset(static_cast<char *>(std::malloc(static_cast<std::size_t>(MessageSize))));
    if (!rec->Data)
        throw std::bad_alloc();
    std::memcpy(rec->Data.get(), payload, static_cast<std::size_t>(MessageSize));
    DataList.Add(std::move(rec));
    ++pending_;
}

void TNqIpcSocket::AppendPartial(const char *bytes, std::int32_t count)
{
    const std::int32_t need = PartFill + count;
    if (need > PartCapacity) {
        // Doubling keeps the copies few; only what has arrived is ever asked for, and when
        // memory for partial messages is short the buffer takes what is left at once (or
        // just what is needed), rather than a copy for every read.
        std::int32_t capacity =
            std::min(MessageSize, std::max({need, PartCapacity * 2, std::int32_t{4096}}));
        if (capacity > ReadChunk) {
            const std::int64_t room = Room();
            if (capacity - PartCapacity > room)
                capacity = static_cast<std::int32_t>(
                    std::max<std::int64_t>(need, PartCapacity + std::max<std::int64_t>(room, 0)));
        }
        void *grown = std::realloc(PartBuffer.get(), static_cast<std::size_t>(capacity));
        if (!grown)
            throw std::bad_alloc();
        [[maybe_unused]] char *old = PartBuffer.release();
        PartBuffer.reset(static_cast<char *>(grown));
        SetPartCapacity(capacity);
    }
    if (count > 0) {
        std::memcpy(PartBuffer.get() + PartFill, bytes, static_cast<std::size_t>(count));
        RestartStallClock();
    }
    PartFill = need;
}

std::int64_t TNqIpcSocket::FreePartial()
{
    const std::int64_t freed = PartCapacity;
    SetPartCapacity(0);
    PartBuffer.reset();
    PartFill = 0;
    Missing = 0;
    stallDeadline_ = 0;
    return freed;
}

void TNqIpcSocket::BreakStream(const std::string &report)
{
    breakReport_ = report;
    broken_ = true;
    closePending_ = true;
    HeaderFill = 0;
    FreePartial();
}

bool TNqIpcSocket::SizeAcceptable(const TIpcHeader &header, std::int32_t count)
{
    if (header.Size >= 0 && header.Size <= IpcMaxMessageSize)
        return true;
    // Nothing sensible can follow a length like that: the stream has lost its framing.
    BreakStream(illegalMessage(count, header.Size));
    return false;
}

void TNqIpcSocket::ParseChunk(const char *block, std::int32_t count)
{
    while (count > 0 && !broken_) {
        if (HeaderFill > 0 || count < headerSize) {
            // A header arriving in pieces.
            const std::int32_t take = std::min(headerSize - HeaderFill, count);
            std::memcpy(HeaderBuffer + HeaderFill, block, static_cast<std::size_t>(take));
            const std::int32_t held = HeaderFill + take;
            if (!IdentityPrefixMatches(HeaderBuffer, held)) {
                // These bytes start no header, and every later header would be completed from
                // them: nothing the peer sends could ever arrive again.
                BreakStream(illegalMessage(held + count - take, MessageSize));
                return;
            }
            block += take;
            count -= take;
            if (held < headerSize) {
                HeaderFill = held;
                return;
            }
            HeaderFill = 0;
            const TIpcHeader header = headerAt(HeaderBuffer);
            if (!SizeAcceptable(header, headerSize + count))
                return;
            MessageSize = header.Size;
        } else {
            if (!IdentityMatches(block)) {
                reports_.push_back(illegalMessage(count, MessageSize));
                return;
            }
            const TIpcHeader header = headerAt(block);
            if (!SizeAcceptable(header, count))
                return;
            MessageSize = header.Size;
            block += headerSize;
            count -= headerSize;
        }
        if (count < MessageSize) {
            Missing = MessageSize - count;
            RestartStallClock();
            AppendPartial(block, count);
            return;
        }
        AppendMessage(block);
        block += MessageSize;
        count -= MessageSize;
    }
}

void TNqIpcSocket::ContinueMessage(const char *&block, std::int32_t &count)
{
    const std::int32_t take = std::min(count, Missing);
    AppendPartial(block, take);
    block += take;
    count -= take;
    Missing -= take;
    if (Missing > 0)
        return;
    // Complete: the buffer has grown to exactly the payload and becomes the message.
    auto rec = std::make_unique<TDataRec>();
    rec->Size = MessageSize;
    rec->Data = std::move(PartBuffer);
    SetPartCapacity(0);
    stallDeadline_ = 0;
    PartFill = 0;
    MessageSize = 0;
    DataList.Add(std::move(rec));
    ++pending_;
}

void TNqIpcSocket::Feed(std::uint64_t generation, const char *block, std::int32_t count)
{
    std::vector<std::string> reports;
    {
        std::lock_guard lock(parser_);
        if (generation != generation_ || broken_)
            return;
        if (Missing > 0)
            ContinueMessage(block, count);
        if (count > 0)
            ParseChunk(block, count);
        reports.swap(reports_);
    }
    for (const auto &report : reports)
        Report(report);
}

bool TNqIpcSocket::CloseBrokenStream()
{
    if (!closePending_)
        return false;
    std::string report;
    {
        std::lock_guard lock(parser_);
        report.swap(breakReport_);
        closePending_ = false;
    }
    // After the whole messages that came before the fault, so the peer's events keep its order.
    Report(report);
    Disconnect();
    return true;
}

void TNqIpcSocket::AcceptBlock(const char *block, std::int32_t count)
{
    std::uint64_t generation;
    {
        std::lock_guard lock(parser_);
        generation = generation_;
    }
    Feed(generation, block, count);
}

void TNqIpcSocket::FeedCarried()
{
    std::string carried;
    std::uint64_t generation;
    {
        std::lock_guard lock(parser_);
        carried.swap(carried_);
        carryPending_ = false;
        generation = generation_;
    }
    if (!carried.empty())
        Feed(generation, carried.data(), static_cast<std::int32_t>(carried.size()));
}

const char *TNqIpcSocket::ReceiveBuffer(std::int32_t &size)
{
    if (connecting_)
        return nullptr;
    if (const char *message = TakeMessage(size))
        return message;
    if (carryPending_) {
        FeedCarried();
        if (const char *message = TakeMessage(size))
            return message;
    }
    if (CloseBrokenStream())
        return nullptr;
    std::int32_t limit;
    std::uint64_t generation;
    {
        std::lock_guard lock(parser_);
        limit = ReadLimit();
        generation = generation_;
    }
    if (limit == 0) {
        if (!IsConnected())
            throw ENqNotConnected();
        return nullptr;
    }
    std::int32_t count = 0;
    const char *block = ReceiveAtMost(count, limit);
    if (!block)
        return nullptr;
    Feed(generation, block, count);
    // Its bytes now live in messages; the read block would only hold memory.
    ResetBuffer(0);
    if (const char *message = TakeMessage(size))
        return message;
    CloseBrokenStream();
    return nullptr;
}
