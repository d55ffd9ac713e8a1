#include "NqTcpIpcUdp.h"

#include "winsock/WinSock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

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

} // namespace

void TDataList::RemoveConsumed()
{
    std::erase_if(items_, [](const std::unique_ptr<TDataRec> &rec) { return rec->Consumed != 0; });
}

TNqIpcSocket::TNqIpcSocket(TBaseThread *owner) : TNqBlockSocket(owner) {}

TNqIpcSocket::~TNqIpcSocket() = default;

void TNqIpcSocket::Disconnect()
{
    TNqBlockSocket::Disconnect();
}

bool TNqIpcSocket::IdentityMatches(const char *header)
{
    return fieldEquals(header, 14, ServerSide ? IpcClientIdentity : IpcServerIdentity);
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
    return TNqBlockSocket::SendBuffer(frame.data(), static_cast<std::int32_t>(frame.size()));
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
        std::int32_t size = 0;
        const char *block = TNqBlockSocket::ReceiveBuffer(size);
        if (!block)
            break;
        got.append(block, static_cast<std::size_t>(size));
    }
    if (got.size() < sizeof(TIpcHeader))
        return {};
    // Bytes behind the hello in the same read are not part of the handshake.
    return got.substr(0, sizeof(TIpcHeader));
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
    const std::int32_t result = TNqBlockSocket::Connect();
    HandshakeOk = false;
    if (result != 0)
        return -3;
    SendBuffer(nullptr, 0);
    const std::string hello = ReadHello(5);
    if (!hello.empty())
        CheckServerHello(hello.data());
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

bool TNqIpcSocket::AcceptHandshake()
{
    const std::string hello = ReadHello(5);
    if (hello.empty())
        return false;
    return AnswerHandshake(hello.data());
}

bool TNqIpcSocket::HasPendingMessage()
{
    return pending_.load() > 0;
}

bool TNqIpcSocket::WaitForData(std::int32_t seconds)
{
    if (HasPendingMessage())
        return true;
    return TNqBlockSocket::WaitForData(seconds);
}

const char *TNqIpcSocket::TakeMessage(std::int32_t &size)
{
    DataList.RemoveConsumed();
    for (std::size_t i = 0; i < DataList.Count(); ++i) {
        TDataRec &rec = DataList[i];
        if (rec.Consumed)
            continue;
        rec.Consumed = 1;
        --pending_;
        size = rec.Size;
        return rec.Data.get();
    }
    return nullptr;
}

void TNqIpcSocket::AppendMessage(const char *payload)
{
    // A message without payload would only ever be dropped by TakeMessage; keeping it out of
    // the list also keeps WaitForData from calling a drained socket readable.
    if (MessageSize <= 0)
        return;
    auto rec = std::make_unique<TDataRec>();
    rec->Size = MessageSize;
    rec->Data.reset(new char[static_cast<std::size_t>(MessageSize)]);
    std::memcpy(rec->Data.get(), payload, static_cast<std::size_t>(MessageSize));
    DataList.Add(std::move(rec));
    ++pending_;
}

bool TNqIpcSocket::SizeAcceptable(const TIpcHeader &header, std::int32_t count)
{
    if (header.Size >= 0 && header.Size <= IpcMaxMessageSize)
        return true;
    // Nothing sensible can follow a length like that: the stream has lost its framing.
    HeaderFill = 0;
    Report(illegalMessage(count, header.Size));
    Disconnect();
    return false;
}

void TNqIpcSocket::ParseChunk(const char *block, std::int32_t count)
{
    constexpr auto headerSize = static_cast<std::int32_t>(sizeof(TIpcHeader));
    while (count > 0) {
        if (HeaderFill > 0) {
            const std::int32_t wanted = headerSize - HeaderFill;
            const std::int32_t take = std::min(wanted, count);
            std::memcpy(HeaderBuffer + HeaderFill, block, static_cast<std::size_t>(take));
            if (take < wanted) {
                HeaderFill += take;
                return;
            }
            if (!IdentityMatches(HeaderBuffer))
                return;
            const TIpcHeader header = headerAt(HeaderBuffer);
            if (!SizeAcceptable(header, count))
                return;
            MessageSize = header.Size;
            HeaderFill = 0;
            block += take;
            count -= take;
        } else if (count < headerSize) {
            std::memcpy(HeaderBuffer, block, static_cast<std::size_t>(count));
            HeaderFill = count;
            return;
        } else {
            if (!IdentityMatches(block)) {
                Report(illegalMessage(count, MessageSize));
                return;
            }
            const TIpcHeader header = headerAt(block);
            if (!SizeAcceptable(header, count))
                return;
            MessageSize = header.Size;
            block += headerSize;
            count -= headerSize;
        }
        Missing = MessageSize;
        if (count < MessageSize) {
            PartBuffer.reset(new char[static_cast<std::size_t>(MessageSize)]());
            std::memcpy(PartBuffer.get(), block, static_cast<std::size_t>(count));
            PartPos = PartBuffer.get() + count;
            Missing = MessageSize - count;
            return;
        }
        AppendMessage(block);
        block += MessageSize;
        count -= MessageSize;
    }
}

void TNqIpcSocket::ContinueMessage(const char *&block, std::int32_t &count)
{
    if (count < Missing) {
        std::memcpy(PartPos, block, static_cast<std::size_t>(count));
        PartPos += count;
        Missing -= count;
        count = 0;
        return;
    }
    std::memcpy(PartPos, block, static_cast<std::size_t>(Missing));
    block += Missing;
    count -= Missing;
    AppendMessage(PartBuffer.get());
    PartBuffer.reset();
    PartPos = nullptr;
    MessageSize = 0;
    Missing = 0;
    HeaderFill = 0;
    if (count > 0 && count < static_cast<std::int32_t>(sizeof(TIpcHeader))) {
        std::memcpy(HeaderBuffer, block, static_cast<std::size_t>(count));
        HeaderFill = count;
        count = 0;
    }
}

const char *TNqIpcSocket::ReceiveBuffer(std::int32_t &size)
{
    if (const char *message = TakeMessage(size))
        return message;
    std::int32_t count = 0;
    const char *block = TNqBlockSocket::ReceiveBuffer(count);
    if (!block)
        return nullptr;
    AcceptBlock(block, count);
    return TakeMessage(size);
}

void TNqIpcSocket::AcceptBlock(const char *block, std::int32_t count)
{
    if (PartBuffer) {
        ContinueMessage(block, count);
        if (count > 0)
            ParseChunk(block, count);
    } else {
        ParseChunk(block, count);
    }
}
