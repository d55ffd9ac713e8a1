#include "NqNotConnected.h"
#include "NqUdp.h"
#include "NqUdpSocket.h"
#include "SocketLease.h"
#include "TextParsing.h"

#include "winsock/WinSock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>

// ---------------------------------------------------------------- socket

TNqUdpSocket::TNqUdpSocket(TBaseThread *owner) : TNqBlockSocket(owner) {}

void TNqUdpSocket::Disconnect() {}

std::int32_t TNqUdpSocket::Connect()
{
    return 0;
}

bool TNqUdpSocket::SendBuffer(const char *data, std::int32_t size)
{
    const TNqLease handle = LeaseHandle();
    sockaddr_in dest;
    {
        std::lock_guard lock(state_);
        dest = DestAddr;
    }
    if (!handle) {
        winsock::WSASetLastError(winsock::error::NotSocket);
        return false;
    }
    return winsock::sendto(handle.fd(), data, size, 0, dest) >= 0;
}

const char *TNqUdpSocket::ReceiveBuffer(std::int32_t &size)
{
    if (!WaitForData(1))
        return nullptr;
    const TNqLease handle = LeaseHandle();
    if (!handle)
        return nullptr;
    size = 0;
    std::uint32_t pending = 0;
    if (winsock::nextDatagramSize(handle.fd(), &pending) != 0) {
        // The wait saw something that has gone again: nothing to take.
        if (winsock::WSAGetLastError() == winsock::error::WouldBlock)
            return nullptr;
        Report("Ioctl went wrong, message: " + GetErrorText());
        return nullptr;
    }
    char *block = ResetBuffer(static_cast<std::int32_t>(pending));
    sockaddr_in from{};
    // A datagram of 0 bytes still has to be taken off the queue.
    char none = 0;
    const int n = winsock::recvfrom(handle.fd(), block ? block : &none,
                                    static_cast<std::int32_t>(pending), 0, &from);
    if (n < 0) {
        Report(GetErrorText());
    } else {
        // Replaced as a whole: a reply goes to one sender, never to a mix of two.
        std::lock_guard lock(state_);
        RemoteAddr = from;
        RemoteAddressText = winsock::dotted(from.sin_addr);
        RemotePortText = std::to_string(ntohs(from.sin_port));
    }
    size = n;
    return n > 0 ? block : nullptr;
}

TNqUdpSocket::TTaken TNqUdpSocket::TakeDatagram(std::int64_t room, std::unique_ptr<char[]> &data,
                                                std::int32_t &size, sockaddr_in &from,
                                                std::string &failure)
{
    const TNqLease handle = LeaseHandle();
    if (!handle)
        return TTaken::Nothing;
    // The size of the first datagram waiting; no other thread reads, so it stays first. Its
    // true size also tells a datagram of 0 bytes from none at all.
    std::uint32_t pending = 0;
    if (winsock::nextDatagramSize(handle.fd(), &pending) != 0) {
        if (winsock::WSAGetLastError() == winsock::error::WouldBlock)
            return TTaken::Nothing;
        failure = GetErrorText();
        return TTaken::Failed;
    }
    char none = 0;
    if (static_cast<std::int64_t>(pending) > room)
        return TTaken::NoRoom;
    std::unique_ptr<char[]> block;
    if (pending > 0)
        block = std::make_unique_for_overwrite<char[]>(pending);
    const int n = winsock::recvfrom(handle.fd(), block ? block.get() : &none,
                                    static_cast<std::int32_t>(pending), winsock::DontWait, &from);
    if (n < 0) {
        failure = GetErrorText();
        return TTaken::Failed;
    }
    data = std::move(block);
    size = n;
    return TTaken::Datagram;
}

void TNqUdpSocket::SetLastSender(const sockaddr_in &from, std::string &address, std::string &port)
{
    address = winsock::dotted(from.sin_addr);
    port = std::to_string(ntohs(from.sin_port));
    // Replaced as a whole: a reply goes to one sender, never to a mix of two.
    std::lock_guard lock(state_);
    RemoteAddr = from;
    RemoteAddressText = address;
    RemotePortText = port;
}

std::string TNqUdpSocket::GetPort()
{
    const TNqLease handle = LeaseHandle();
    std::lock_guard lock(state_);
    if (handle && Addr.sin_addr.s_addr != 0)
        return std::to_string(ntohs(Addr.sin_port));
    return "<unset>";
}

std::string TNqUdpSocket::GetAddress()
{
    const TNqLease handle = LeaseHandle();
    std::lock_guard lock(state_);
    if (handle && Addr.sin_addr.s_addr != 0)
        return winsock::dotted(Addr.sin_addr);
    return "<unset>";
}

bool TNqUdpSocket::Bind()
{
    if (PortTextLocked() == "<unset>")
        throw std::runtime_error("UDP Server-port not set");
    TNqLease handle = LeaseHandle();
    if (!handle) {
        const TNqSocketHandle fd = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd == winsock::InvalidSocket) {
            Report(GetErrorText());
            return false;
        }
        SetHandle(fd);
        handle = LeaseHandle();
    }
    SetAddrForListen();
    // Where the system allows it; a refusal leaves the default, which is no error of ours.
    winsock::requestReceiveBuffer(handle.fd(), ReceiveBufferWanted);
    receiveBuffer_.store(winsock::receiveBufferBytes(handle.fd()), std::memory_order_relaxed);
    if (winsock::bind(handle.fd(), GetAddr()) != 0) {
        Report(GetErrorText());
        return false;
    }
    return true;
}

bool TNqUdpSocket::IsBound()
{
    std::lock_guard lock(state_);
    return Bound;
}

void TNqUdpSocket::SetBound(bool bound)
{
    if (bound == IsBound())
        return;
    bool now = false;
    if (bound)
        now = Bind();
    else
        Close();
    std::lock_guard lock(state_);
    Bound = now;
}

void TNqUdpSocket::SetDestAddress(const std::string &address)
{
    const std::string text = NqTrim(address);
    if (text.empty())
        return;
    std::string shown;
    const in_addr value = NqAddressFromText(text, shown);
    std::lock_guard lock(state_);
    DestAddr.sin_addr = value;
    DestAddr.sin_family = AF_INET;
    DestAddressText = shown;
}

void TNqUdpSocket::SetDestPort(const std::string &port)
{
    if (IsConnected())
        Disconnect();
    const std::string text = NqTrim(port);
    if (text.empty())
        return;
    std::string shown;
    const std::uint16_t value = NqPortFromText(text, shown);
    std::lock_guard lock(state_);
    DestAddr.sin_port = value;
    DestPortText = shown;
}

void TNqUdpSocket::UseLastSender()
{
    std::lock_guard lock(state_);
    if (RemoteAddressText != "<unset>")
        DestAddr = RemoteAddr;
}

std::string TNqUdpSocket::GetDestAddressText()
{
    std::lock_guard lock(state_);
    return DestAddressText;
}

std::string TNqUdpSocket::GetDestPortText()
{
    std::lock_guard lock(state_);
    return DestPortText;
}

std::string TNqUdpSocket::GetRemoteAddressText()
{
    std::lock_guard lock(state_);
    return RemoteAddressText;
}

std::string TNqUdpSocket::GetRemotePortText()
{
    std::lock_guard lock(state_);
    return RemotePortText;
}

// ---------------------------------------------------------------- endpoint

// The worker reads and queues; the GUI thread takes from the queue. One hand-out call at a time
// runs the handlers of whatever is queued, so a stream costs neither side a wake-up per datagram
// beyond the worker's own for reading it.
struct TNqUdp::TReadAhead {
    struct Item {
        std::unique_ptr<char[]> data;
        std::int32_t size = 0;
        sockaddr_in from{};
        bool failed = false; // data holds the text to report, in its place among the datagrams
    };

    std::mutex mutex; // queue, held, handOutOpen
    std::deque<Item> queue;
    std::int64_t held = 0;
    // A hand-out call is queued for the GUI thread or running there; it closes this itself
    // when it finds the queue empty or its time slice over.
    bool handOutOpen = false;
    std::atomic<std::int64_t> heldShown{0};

    // The worker's: a call handed over and not yet collected with FinishRaised.
    bool posted = false;
    std::atomic<bool> callReturned{false};

    // The GUI thread's: the datagram handed out last; its bytes are what its handler reads,
    // and stay valid until the next one is handed out.
    Item current;

    // Under mutex.
    void push(Item item)
    {
        held += item.size + QueuedItemCost;
        heldShown.store(held, std::memory_order_relaxed);
        queue.push_back(std::move(item));
    }
    Item pop()
    {
        Item item = std::move(queue.front());
        queue.pop_front();
        held -= item.size + QueuedItemCost;
        heldShown.store(held, std::memory_order_relaxed);
        return item;
    }
    void forget()
    {
        queue.clear();
        held = 0;
        heldShown.store(0, std::memory_order_relaxed);
    }
};

TNqUdp::TNqUdp() : readAhead_(std::make_unique<TReadAhead>())
{
    auto socket = std::make_shared<TNqUdpSocket>(this);
    Socket = socket.get();
    SocketIntf = std::move(socket);
    const TNqSocketHandle handle = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == winsock::InvalidSocket)
        throw std::runtime_error("Invalid udp-socket returned, message: " +
                                 SocketIntf->GetErrorText());
    SocketIntf->SetHandle(handle);
}

TNqUdp::~TNqUdp()
{
    Stop();
}

std::int64_t TNqUdp::QueuedBytes() const
{
    return readAhead_->heldShown.load(std::memory_order_relaxed);
}

// A burst is taken off the socket as fast as it comes, also while the GUI thread is busy: a
// datagram that waits for its handler waits in the queue, not in the kernel, whose buffer would
// overflow. Handlers still get the datagrams one at a time and in order, each with its own
// sender, which Reply and GetRemoteAddress name for as long as the handler runs.
void TNqUdp::Process()
{
    TReadAhead &r = *readAhead_;
    // A hand-out that ended is collected at once: a handler's failure ends the worker now.
    if (r.posted && r.callReturned.load(std::memory_order_acquire)) {
        r.posted = false;
        FinishRaised();
    }
    bool waiting;
    {
        std::lock_guard lock(r.mutex);
        waiting = !r.queue.empty() && !r.handOutOpen;
    }
    // Nothing queued that waits for a hand-out: wait for the socket.
    if (!waiting && !SocketIntf->WaitForData(1))
        return;
    // Nothing more is raised once we are asked to stop; what is queued goes with the endpoint.
    if (Terminated())
        return;
    const std::size_t taken = ReadAhead();
    PostHandOut();
    const std::int32_t interval = batchInterval_.load(std::memory_order_relaxed);
    if (interval > 0 && taken > 0 && taken <= LightPassItems) {
        // A burst that starts during the pause must still fit in the socket's buffer.
        const long pause = std::min(long{interval} * 1000,
                                    long{Socket->ReceiveBufferBytes()} / BurstBytesPerMicrosecond);
        // A stop cuts the pause short, as it does every wait of the worker.
        if (pause > 0)
            winsock::waitReadableAny(nullptr, nullptr, 0, pause);
    }
}

void TNqUdp::SetBatchInterval(std::int32_t milliseconds)
{
    batchInterval_.store(std::clamp(milliseconds, 0, MaxBatchInterval), std::memory_order_relaxed);
}

std::int32_t TNqUdp::GetBatchInterval() const
{
    return batchInterval_.load(std::memory_order_relaxed);
}

std::size_t TNqUdp::ReadAhead()
{
    TReadAhead &r = *readAhead_;
    for (std::size_t taken = 0;; ++taken) {
        TReadAhead::Item item;
        std::string failure;
        std::int64_t room;
        {
            // Hand-outs only free room meanwhile: the bound holds.
            std::lock_guard lock(r.mutex);
            room = ReadAheadLimit - r.held - QueuedItemCost;
        }
        const auto result =
            room < 0 ? TNqUdpSocket::TTaken::NoRoom
                     : Socket->TakeDatagram(room, item.data, item.size, item.from, failure);
        if (result == TNqUdpSocket::TTaken::Nothing || result == TNqUdpSocket::TTaken::NoRoom)
            return taken; // full: the rest waits in the socket until handlers make room
        if (result == TNqUdpSocket::TTaken::Failed) {
            item.failed = true;
            item.size = static_cast<std::int32_t>(failure.size());
            item.data = std::make_unique_for_overwrite<char[]>(failure.size());
            failure.copy(item.data.get(), failure.size());
        }
        {
            std::lock_guard lock(r.mutex);
            r.push(std::move(item));
        }
        // A failure that stays would fill the queue with its reports; the next pass reads on.
        if (result == TNqUdpSocket::TTaken::Failed)
            return taken + 1;
    }
}

void TNqUdp::PostHandOut()
{
    TReadAhead &r = *readAhead_;
    {
        std::lock_guard lock(r.mutex);
        if (r.queue.empty() || r.handOutOpen)
            return;
        r.handOutOpen = true;
    }
    // The last hand-out has closed itself and is returning, if it has not already.
    if (r.posted) {
        r.posted = false;
        FinishRaised();
    }
    r.callReturned.store(false);
    r.posted = true;
    RaiseThenGoOn([this] {
        struct Returned {
            TNqUdp *udp;
            ~Returned()
            {
                // A handler that destroyed its endpoint has nothing left to tell.
                if (!platform::GuiCalls::runningCallReleased())
                    udp->readAhead_->callReturned.store(true);
            }
        } returned{this};
        HandOut();
    });
}

void TNqUdp::HandOut()
{
    TReadAhead &r = *readAhead_;
    // A stream must not keep the GUI thread from its other work: after a slice the worker is
    // asked to hand the rest over again, behind what else is waiting.
    constexpr auto slice = std::chrono::milliseconds(5);
    const auto sliceEnd = std::chrono::steady_clock::now() + slice;
    for (;;) {
        TReadAhead::Item item;
        {
            std::lock_guard lock(r.mutex);
            // A worker asked to stop raises nothing more.
            if (r.queue.empty() || Terminated()) {
                r.handOutOpen = false;
                return;
            }
            if (std::chrono::steady_clock::now() >= sliceEnd) {
                r.handOutOpen = false;
                break;
            }
            item = r.pop();
        }
        if (item.failed) {
            Socket->Report(std::string(item.data.get(), static_cast<std::size_t>(item.size)));
        } else {
            std::string address, port;
            Socket->SetLastSender(item.from, address, port);
            // The previous datagram's handler has returned: its bytes may go.
            r.current = std::move(item);
            DataPtr = r.current.size > 0 ? r.current.data.get() : nullptr;
            DataSize = r.current.size;
            if (DataPtr && OnData)
                OnData(DataPtr, DataSize, address, port);
        }
        // A handler that destroyed the endpoint: nothing of it may be touched any more.
        if (platform::GuiCalls::runningCallReleased())
            return;
    }
    Nudge();
}

void TNqUdp::Start()
{
    if (!Suspended())
        return;
    Socket->SetBound(true);
    if (Socket->IsBound())
        Resume();
}

void TNqUdp::SetListenPort(const std::string &port)
{
    PauseBetweenPasses();
    {
        // What was read from the old socket goes with it, as what it still held does.
        std::lock_guard lock(readAhead_->mutex);
        readAhead_->forget();
    }
    Socket->SetBound(false);
    // A handle that was never bound goes as well; the new port gets a fresh socket.
    SocketIntf->Close();
    SocketIntf->SetPort(port);
    const TNqSocketHandle handle = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == winsock::InvalidSocket)
        throw std::runtime_error("Invalid udp-socket returned, message: " +
                                 SocketIntf->GetErrorText());
    SocketIntf->SetHandle(handle);
    Start();
}

void TNqUdp::SetDestAddress(const std::string &address)
{
    Socket->SetDestAddress(address);
}
void TNqUdp::SetDestPort(const std::string &port)
{
    Socket->SetDestPort(port);
}
std::string TNqUdp::GetDestAddress()
{
    return Socket->GetDestAddressText();
}
std::string TNqUdp::GetDestPort()
{
    return Socket->GetDestPortText();
}
std::string TNqUdp::GetRemoteAddress()
{
    return Socket->GetRemoteAddressText();
}
std::string TNqUdp::GetRemotePort()
{
    return Socket->GetRemotePortText();
}

bool TNqUdp::SendBuffer(const char *data, std::int32_t size)
{
    if (GetDestAddress() == "<unset>")
        throw std::runtime_error("Destination-address not set.");
    if (GetDestPort() == "<unset>")
        throw std::runtime_error("Destination-port not set");
    return SocketIntf->SendBuffer(data, size);
}

bool TNqUdp::Send(const std::string &text)
{
    return SendBuffer(text.c_str(), static_cast<std::int32_t>(text.size()) + 1);
}

bool TNqUdp::ReplyBuffer(const char *data, std::int32_t size)
{
    Socket->UseLastSender();
    return SendBuffer(data, size);
}

bool TNqUdp::Reply(const std::string &text)
{
    return ReplyBuffer(text.c_str(), static_cast<std::int32_t>(text.size()) + 1);
}
