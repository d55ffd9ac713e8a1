#include "IpcParser.h"
#include "NqIpcSocket.h"
#include "NqNotConnected.h"
#include "SocketLease.h"

#include "threads/Host.h"
#include "winsock/WinSock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// The allocator keeps large freed blocks for later use unless told otherwise; megabytes that a
// departed or served peer made us hold should go back to the system.
void giveBackLarge(std::int64_t freed)
{
    if (freed >= 1024 * 1024)
        platform::host::releaseFreeMemory();
}

} // namespace

TNqIpcSocket::TNqIpcSocket(TBaseThread *owner)
    : TNqBlockSocket(owner), stream_(std::make_unique<TIpcParser>())
{
}

TNqIpcSocket::~TNqIpcSocket()
{
    std::lock_guard lock(parser_);
    stream_.reset();
}

std::int64_t TNqIpcSocket::PartialBytesHeld()
{
    return TIpcParser::BytesHeld();
}

void TNqIpcSocket::Disconnect()
{
    std::int64_t freed = 0;
    {
        // A half message can never be completed now; the whole ones received stay to be
        // handed out.
        std::lock_guard lock(parser_);
        ++generation_;
        freed = stream_->EndConnection();
    }
    giveBackLarge(freed);
    TNqBlockSocket::Disconnect();
}

void TNqIpcSocket::StartConnection()
{
    std::lock_guard lock(parser_);
    ++generation_;
    stream_->StartConnection();
    carried_.clear();
    carryPending_ = false;
    hello_.clear();
}

void TNqIpcSocket::ReleaseBuffers()
{
    std::int64_t freed = 0;
    {
        std::lock_guard lock(parser_);
        freed = stream_->Release();
        std::string().swap(hello_);
    }
    TNqBlockSocket::ReleaseBuffers();
    giveBackLarge(freed);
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
    std::strcpy(header.Identity, stream_->ServerSide() ? IpcServerIdentity : IpcClientIdentity);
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
    const TNqLease handle = LeaseHandle();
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
        const TNqLease handle = LeaseHandle();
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
    const char *problem = IpcHelloProblem(hello, expectedIdentity, wrongIdentity);
    HandshakeOk = problem == nullptr;
    if (problem)
        Report(problem);
    return HandshakeOk;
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
    if (got.size() >= sizeof(TIpcHeader) &&
        CheckHello(got.data(), IpcServerIdentity, "Not connected to an IPC-server")) {
        // A server may send its first message in the same segment as its hello.
        std::lock_guard lock(parser_);
        carried_ = got.substr(sizeof(TIpcHeader));
        carryPending_ = !carried_.empty();
    }
    return HandshakeOk ? 0 : -3;
}

bool TNqIpcSocket::AnswerHandshake(const char *hello)
{
    if (CheckHello(hello, IpcClientIdentity, "Not connected to an IPC-client")) {
        stream_->SetServerSide(true);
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
    return stream_->HasWaiting() || carryPending_.load() || stream_->ClosePending();
}

bool TNqIpcSocket::PeerHungUp()
{
    const TNqLease handle = LeaseHandle();
    if (!handle)
        return true;
    return winsock::peerHungUp(handle.fd());
}

std::int32_t TNqIpcSocket::ReadLimit()
{
    return stream_->ReadLimit([this] { return PeerHungUp(); });
}

bool TNqIpcSocket::ReadThrottled()
{
    std::lock_guard lock(parser_);
    return ReadLimit() == 0;
}

bool TNqIpcSocket::PartialStalled() const
{
    return stream_->PartialStalled();
}

bool TNqIpcSocket::CloseIfStalled()
{
    if (!IsConnected())
        return false;
    std::string report;
    {
        std::lock_guard lock(parser_);
        report = stream_->StalledReport();
        if (report.empty())
            return false;
    }
    Report(report);
    Disconnect();
    return true;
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
            const TNqLease handle = LeaseHandle();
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
        message = stream_->TakeMessage(size, freed);
    }
    giveBackLarge(freed);
    return message;
}

void TNqIpcSocket::Feed(std::uint64_t generation, const char *block, std::int32_t count)
{
    std::vector<std::string> reports;
    {
        std::lock_guard lock(parser_);
        if (generation != generation_ || stream_->Broken())
            return;
        stream_->Feed(block, count);
        reports = stream_->TakeReports();
    }
    for (const auto &report : reports)
        Report(report);
}

bool TNqIpcSocket::CloseBrokenStream()
{
    if (!stream_->ClosePending())
        return false;
    std::string report;
    {
        std::lock_guard lock(parser_);
        report = stream_->TakeBreakReport();
    }
    // After the whole messages that came before the fault, so the peer's events keep its order.
    Report(report);
    Disconnect();
    return true;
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
