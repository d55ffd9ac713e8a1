#include "IpcParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>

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

constexpr std::int32_t ReadChunk = TNqIpcSocket::ReadChunk;

} // namespace

const char *IpcHelloProblem(const char *hello, const char *expectedIdentity,
                            const char *wrongIdentity)
{
    const TIpcHeader header = headerAt(hello);
    if (!fieldEquals(header.Identity, sizeof header.Identity, expectedIdentity))
        return wrongIdentity;
    if (!fieldEquals(header.Version, sizeof header.Version, IpcVersion))
        return "IPC-server has wrong version number";
    if (header.Size != 0)
        return "IPC-server sent an illegal message";
    return nullptr;
}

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

TIpcParser::~TIpcParser()
{
    FreePartial();
}

std::int64_t TIpcParser::BytesHeld()
{
    return partialHeld.load();
}

std::int64_t TIpcParser::EndConnection()
{
    const std::int64_t freed = FreePartial();
    HeaderFill = 0;
    MessageSize = 0;
    return freed;
}

void TIpcParser::StartConnection()
{
    pending_ -= DataList.RemoveWaiting();
    FreePartial();
    HeaderFill = 0;
    MessageSize = 0;
    broken_ = false;
    closePending_ = false;
    breakReport_.clear();
    reports_.clear();
}

std::int64_t TIpcParser::Release()
{
    return DataList.RemoveConsumed() + FreePartial();
}

bool TIpcParser::IdentityMatches(const char *header) const
{
    return fieldEquals(header, 14, serverSide_ ? IpcClientIdentity : IpcServerIdentity);
}

bool TIpcParser::IdentityPrefixMatches(const char *bytes, std::int32_t count) const
{
    // The identity field is the other side's name and zero bytes, every byte known in advance.
    char field[14] = {};
    const char *expected = serverSide_ ? IpcClientIdentity : IpcServerIdentity;
    std::memcpy(field, expected, std::strlen(expected));
    return std::memcmp(bytes, field, static_cast<std::size_t>(std::min(count, 14))) == 0;
}

std::int64_t TIpcParser::Room() const
{
    PartialLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    if (l.owed.empty() || l.owed.begin()->first == partTicket_)
        return std::numeric_limits<std::int64_t>::max();
    return TNqIpcSocket::PartialBudget - partialHeld.load() - l.owed.begin()->second;
}

void TIpcParser::SetPartCapacity(std::int32_t capacity)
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

void TIpcParser::RestartStallClock()
{
    stallDeadline_ = steadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       TNqIpcSocket::PartialStallLimit)
                                       .count();
}

bool TIpcParser::PartialStalled() const
{
    const std::int64_t deadline = stallDeadline_.load();
    return deadline != 0 && steadyNow() >= deadline;
}

std::string TIpcParser::StalledReport() const
{
    if (Missing <= 0 || !PartialStalled())
        return {};
    return stalledMessage(PartFill, MessageSize);
}

std::int32_t TIpcParser::ReadLimit(const std::function<bool()> &peerHungUp)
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
    if (peerHungUp())
        return want;
    // Held back by us, not waiting for the peer.
    RestartStallClock();
    return 0;
}

const char *TIpcParser::TakeMessage(std::int32_t &size, std::int64_t &freed)
{
    freed = DataList.RemoveConsumed();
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

std::vector<std::string> TIpcParser::TakeReports()
{
    std::vector<std::string> reports;
    reports.swap(reports_);
    return reports;
}

std::string TIpcParser::TakeBreakReport()
{
    std::string report;
    report.swap(breakReport_);
    closePending_ = false;
    return report;
}

void TIpcParser::AppendMessage(const char *payload)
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

void TIpcParser::AppendPartial(const char *bytes, std::int32_t count)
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

std::int64_t TIpcParser::FreePartial()
{
    const std::int64_t freed = PartCapacity;
    SetPartCapacity(0);
    PartBuffer.reset();
    PartFill = 0;
    Missing = 0;
    stallDeadline_ = 0;
    return freed;
}

void TIpcParser::BreakStream(const std::string &report)
{
    breakReport_ = report;
    broken_ = true;
    closePending_ = true;
    HeaderFill = 0;
    FreePartial();
}

bool TIpcParser::SizeAcceptable(const TIpcHeader &header, std::int32_t count)
{
    if (header.Size >= 0 && header.Size <= IpcMaxMessageSize)
        return true;
    // Nothing sensible can follow a length like that: the stream has lost its framing.
    BreakStream(illegalMessage(count, header.Size));
    return false;
}

void TIpcParser::ParseChunk(const char *block, std::int32_t count)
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

void TIpcParser::ContinueMessage(const char *&block, std::int32_t &count)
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

void TIpcParser::Feed(const char *block, std::int32_t count)
{
    if (broken_)
        return;
    if (Missing > 0)
        ContinueMessage(block, count);
    if (count > 0)
        ParseChunk(block, count);
}
