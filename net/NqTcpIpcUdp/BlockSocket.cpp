/*
 * Wraps one stream socket so that several threads can use and close it at the same time. The
 * descriptor sits in a shared reference: a call borrows it as a lease, Close takes it away and
 * shuts it down, and the number itself is freed when the last lease goes. state_ guards the
 * handle, the address and the connected flag, while out_ guards the queue of output the connection
 * would not take yet. Sends go straight out or join that queue, which later waits and WriteQueued
 * drain in order. Code here lets go of its lease and of both locks before calling Disconnect,
 * because that closes the socket and runs the owner's handler.
 */
#include "BlockServer.h"
#include "NqBaseThread.h"
#include "NqBlockSocket.h"
#include "NqNotConnected.h"
#include "SocketLease.h"
#include "TextParsing.h"

#include "winsock/WinSock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

// Runs when the last holder lets go, be it handle_ or a lease, so the descriptor number cannot be
// reused under a call still in progress.
TNqHandleRef::~TNqHandleRef()
{
    winsock::closesocket(fd);
}

TNqBlockSocket::TNqBlockSocket(TBaseThread *owner) : Owner(owner) {}

// Closes without raising OnDisconnect.
TNqBlockSocket::~TNqBlockSocket()
{
    TNqBlockSocket::Close();
}

TNqLease TNqBlockSocket::LeaseHandle()
{
    std::lock_guard lock(state_);
    return TNqLease(handle_);
}

// The lease ends on return, so the number is good for comparing or a quick check; calls on the
// socket hold a lease of their own instead.
TNqSocketHandle TNqBlockSocket::GetHandle()
{
    return LeaseHandle().fd();
}

bool TNqBlockSocket::IsConnected()
{
    std::lock_guard lock(state_);
    return Connected;
}

sockaddr_in TNqBlockSocket::GetAddr()
{
    std::lock_guard lock(state_);
    return Addr;
}

// Takes state_ itself, so call it without the lock, unlike WriteFrontLocked, which needs out_ held
// by its caller.
std::string TNqBlockSocket::PortTextLocked()
{
    std::lock_guard lock(state_);
    return PortText;
}

void TNqBlockSocket::Close()
{
    // Declared outside the lock, so that a descriptor closing with this last lease does so after
    // state_ is free.
    TNqLease released;
    {
        std::lock_guard lock(state_);
        // A second Close finds no handle and returns, which lets Disconnect, SetHandle and the
        // destructor call it freely.
        if (!handle_)
            return;
        released = TNqLease(std::move(handle_));
        handle_.reset();
        Connected = false;
        PortText = "<unset>";
        AddressText = "<unknown>";
    }
    // Shutting down wakes a call still waiting on the other thread; the descriptor itself goes
    // with the last lease. What the connection had not taken yet has nowhere to go now.
    winsock::shutdown(released.fd(), winsock::ShutdownBoth);
    DropQueued();
}

void TNqBlockSocket::Disconnect()
{
    {
        std::lock_guard lock(state_);
        if (!Connected)
            return;
        // Claimed here so that two threads noticing the end at once raise one event.
        Connected = false;
        // Set before Close empties handle_: a thread that finds the handle gone and then looks at
        // the flag still sees the departure under way, so a client's slot is not given away early.
        disconnecting_ = true;
    }
    Close();
    // Clears the flag on leaving the scope, also when OnDisconnect throws.
    struct Done {
        std::atomic<bool> &flag;
        ~Done() { flag = false; }
    } done{disconnecting_};
    if (OnDisconnect)
        OnDisconnect(this);
}

// Needs a handle that is already open; without one it sets the NotSocket error and returns -1.
// Success does not set Connected here.
std::int32_t TNqBlockSocket::Connect()
{
    const TNqLease handle = LeaseHandle();
    if (!handle) {
        winsock::WSASetLastError(winsock::error::NotSocket);
        return -1;
    }
    return winsock::connect(handle.fd(), GetAddr());
}

// A blank address is ignored and the old one stays. The text is parsed before the lock is taken,
// and an open connection is left alone.
void TNqBlockSocket::SetAddress(const std::string &address)
{
    const std::string text = NqTrim(address);
    if (text.empty())
        return;
    std::string shown;
    const in_addr value = NqAddressFromText(text, shown);
    std::lock_guard lock(state_);
    Addr.sin_addr = value;
    Addr.sin_family = AF_INET;
    AddressText = shown;
}

void TNqBlockSocket::SetAddrPort(std::uint16_t portNetworkOrder)
{
    std::lock_guard lock(state_);
    Addr.sin_port = portNetworkOrder;
}

void TNqBlockSocket::SetPort(const std::string &port)
{
    // Must come before the new port is stored, since Close resets PortText to "<unset>" and would
    // wipe it.
    if (IsConnected())
        Disconnect();
    const std::string text = NqTrim(port);
    if (text.empty())
        return;
    std::string shown;
    const std::uint16_t value = NqPortFromText(text, shown);
    std::lock_guard lock(state_);
    Addr.sin_port = value;
    PortText = shown;
}

void TNqBlockSocket::SetAddrForListen()
{
    std::lock_guard lock(state_);
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_ANY);
}

// An open socket is asked for its peer, and the answer replaces Addr; a closed one returns the
// text last set, or "<unset>" after a Close.
std::string TNqBlockSocket::GetPort()
{
    const TNqLease handle = LeaseHandle();
    if (!handle)
        return PortTextLocked();
    sockaddr_in peer{};
    if (winsock::getpeername(handle.fd(), &peer) != 0)
        throw std::runtime_error(GetErrorText());
    std::lock_guard lock(state_);
    Addr = peer;
    return std::to_string(ntohs(peer.sin_port));
}

std::string TNqBlockSocket::GetAddress()
{
    const TNqLease handle = LeaseHandle();
    if (!handle) {
        std::lock_guard lock(state_);
        return AddressText;
    }
    sockaddr_in peer{};
    if (winsock::getpeername(handle.fd(), &peer) != 0)
        throw std::runtime_error(GetErrorText());
    std::lock_guard lock(state_);
    Addr = peer;
    return winsock::dotted(peer.sin_addr);
}

void TNqBlockSocket::Listen()
{
    // Close also unsets the port, so listening again after a Disconnect takes another SetPort
    // first.
    if (PortTextLocked() == "<unset>")
        throw std::runtime_error("Server-port not set");
    // A handle left by an earlier attempt whose bind or listen failed is used again. Such a handle
    // is open while Connected is still false.
    TNqLease handle = LeaseHandle();
    if (!handle) {
        const TNqSocketHandle fd = winsock::socket(AF_INET, SOCK_STREAM, 0);
        if (fd == winsock::InvalidSocket)
            throw std::runtime_error(GetErrorText());
        std::lock_guard lock(state_);
        handle_ = std::make_shared<TNqHandleRef>(fd);
        handle = TNqLease(handle_);
    }
    SetAddrForListen();
    if (winsock::bind(handle.fd(), GetAddr()) != 0)
        throw std::runtime_error(GetErrorText());
    // A burst of connects must not overflow the accept queue: dropped SYNs are only retried
    // after a second.
    if (winsock::listen(handle.fd(), SOMAXCONN) != 0)
        throw std::runtime_error(GetErrorText());
    std::lock_guard lock(state_);
    Connected = true;
}

// Takes ownership of the descriptor and marks it connected. NqNoSocket just closes what was there.
void TNqBlockSocket::SetHandle(TNqSocketHandle handle)
{
    if (GetHandle() != NqNoSocket) {
        Disconnect();
        // A handle that was never open (a failed Listen, a datagram socket) has no Disconnect;
        // it is released here instead of leaking.
        Close();
    }
    if (handle == NqNoSocket)
        return;
    std::lock_guard lock(state_);
    handle_ = std::make_shared<TNqHandleRef>(handle);
    Connected = true;
}

void TNqBlockSocket::SetActive(bool active)
{
    if (active == IsConnected())
        return;
    if (active)
        Listen();
    else
        Disconnect();
}

bool TNqBlockSocket::WaitForData(std::int32_t seconds)
{
    int result;
    {
        const TNqLease handle = LeaseHandle();
        if (!handle)
            return false;
        result = WaitAndWrite(handle, true, static_cast<long>(seconds) * 1000000L);
    }
    // A write that failed has ended the connection; closed here, once the lease is gone, so that
    // a client's worker pausing inside Disconnect does not keep the descriptor.
    if (result == WriteFailed)
        Disconnect();
    return result > 0;
}

// Waits until there is input, the time is up or a write fails, sending queued output whenever
// there is room. Returns 1 for readable, 0 for time up, -1 for a failed wait, or WriteFailed. The
// deadline is fixed at the start, so steady writing does not prolong the wait.
int TNqBlockSocket::WaitAndWrite(const TNqLease &handle, bool forReading, long microseconds)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::microseconds(microseconds);
    for (;;) {
        // Asked again in each pass, because the queue may have emptied or filled since the last
        // one.
        const bool forWriting = HasQueuedOutput();
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (!forReading && !forWriting) {
            // Nothing to watch for: only the time, or a stop request, ends the wait.
            winsock::waitReadableAny(nullptr, nullptr, 0, std::max<long>(left.count(), 0));
            return 0;
        }
        bool readable = false;
        bool writable = false;
        const int n =
            winsock::waitReadableOrWritable(handle.fd(), forReading, forWriting, &readable,
                                            &writable, std::max<long>(left.count(), 0));
        if (n <= 0)
            return n < 0 ? -1 : 0;
        if (writable) {
            std::lock_guard lock(out_);
            if (!WriteFrontLocked(handle.fd()))
                return WriteFailed;
        }
        if (readable)
            return 1;
        // left was measured before the wait. With 0 microseconds the single pass still polls once
        // and writes what fits, then ends here.
        if (left.count() <= 0)
            return 0;
    }
}

// Call with out_ held. True means the queue is empty or the connection is full for now; false
// means the connection has failed. If 4 bytes of a 10-byte block go out, outFront_ becomes 4,
// queued_ drops by 4, and the next send starts at the fifth byte.
bool TNqBlockSocket::WriteFrontLocked(TNqSocketHandle fd)
{
    while (!outQueue_.empty()) {
        const std::vector<char> &front = outQueue_.front();
        const int n = winsock::send(fd, front.data() + outFront_,
                                    static_cast<int>(front.size() - outFront_), winsock::DontWait);
        if (n <= 0)
            return n < 0 && winsock::WSAGetLastError() == winsock::error::WouldBlock;
        outFront_ += static_cast<std::size_t>(n);
        queued_ -= n;
        if (outFront_ == front.size()) {
            outQueue_.pop_front();
            outFront_ = 0;
        }
    }
    return true;
}

bool TNqBlockSocket::WriteQueued()
{
    bool written;
    {
        const TNqLease handle = LeaseHandle();
        if (!handle)
            return false;
        std::lock_guard lock(out_);
        written = WriteFrontLocked(handle.fd());
    }
    if (!written)
        Disconnect();
    return written;
}

// Swapping with an empty queue also frees its memory. Returns the number of bytes thrown away.
std::int64_t TNqBlockSocket::DropQueued()
{
    std::lock_guard lock(out_);
    std::deque<std::vector<char>>().swap(outQueue_);
    outFront_ = 0;
    return queued_.exchange(0);
}

// True means the data was sent or queued, not that the peer has it. A frame passed along must hold
// the same bytes as data, as it may be moved into the queue to save a copy.
bool TNqBlockSocket::SendOrQueue(const char *data, std::int32_t size, std::vector<char> *frame)
{
    std::int64_t lost = 0;
    bool failed = false;
    {
        const TNqLease handle = LeaseHandle();
        if (!handle)
            return false; // closed by another thread meanwhile; its Disconnect told the owner
        std::lock_guard lock(out_);
        std::int32_t sent = 0;
        if (outQueue_.empty()) {
            // Nothing waits, so nothing can be overtaken: straight to the connection.
            while (sent < size) {
                const int n =
                    winsock::send(handle.fd(), data + sent, size - sent, winsock::DontWait);
                if (n > 0) {
                    sent += n;
                    continue;
                }
                // Only WouldBlock leaves the connection usable. If 60 of 100 bytes went out before
                // it, the last 40 are queued below and queued_ grows by 40.
                failed = n >= 0 || winsock::WSAGetLastError() != winsock::error::WouldBlock;
                break;
            }
        } else if (queued_.load() >= SendQueueLimit) {
            // The limit is compared with what already waits, before this block is added, so one
            // block may carry the queue past it. The next send that still finds it there ends the
            // connection, and its own bytes count as lost too.
            lost = queued_.load() + size;
        }
        if (!failed && lost == 0 && sent < size) {
            if (frame && sent == 0 && static_cast<std::int32_t>(frame->size()) == size)
                outQueue_.push_back(std::move(*frame));
            else
                outQueue_.emplace_back(data + sent, data + size);
            queued_ += size - sent;
        }
    }
    // Both the lease and out_ are released by now; Disconnect reaches DropQueued, which takes out_
    // again.
    if (failed) {
        Disconnect();
        return false;
    }
    if (lost > 0) {
        // The peer takes nothing while we keep sending: say so, then let it go as if it had left.
        try {
            Report("Send queue full, connection closed, bytes lost: " + std::to_string(lost));
        } catch (...) {
            // A report handler that throws must not keep the stuck connection open.
            Disconnect();
            throw;
        }
        Disconnect();
        return false;
    }
    return true;
}

bool TNqBlockSocket::SendBuffer(const char *data, std::int32_t size)
{
    if (!IsConnected())
        throw ENqNotConnected();
    return SendOrQueue(data, size, nullptr);
}

void TNqBlockSocket::ReleaseBuffers()
{
    ResetBuffer(0);
}

// Frees the old block first, so a pointer returned by an earlier receive is dead after this. The
// new block is zeroed; 0 bytes gives null.
char *TNqBlockSocket::ResetBuffer(std::int32_t bytes)
{
    Buffer.reset();
    if (bytes > 0)
        Buffer.reset(new char[static_cast<std::size_t>(bytes)]());
    return Buffer.get();
}

const char *TNqBlockSocket::ReceiveBuffer(std::int32_t &size)
{
    return ReceiveAtMost(size, std::numeric_limits<std::int32_t>::max());
}

// Returns a block owned by this object and valid until the next ResetBuffer, or null for no data,
// a failed query or a closed connection. size counts only when the result is not null. With 5000
// bytes pending and a limit of 4096, it asks for 4096 and the rest waits for the next call.
const char *TNqBlockSocket::ReceiveAtMost(std::int32_t &size, std::int32_t limit)
{
    if (!IsConnected())
        throw ENqNotConnected();
    if (!WaitForData(1))
        return nullptr;
    TNqLease handle = LeaseHandle();
    if (!handle)
        return nullptr; // closed by another thread meanwhile; its Disconnect told the owner
    size = 0;
    std::uint32_t pending = 0;
    if (winsock::pendingBytes(handle.fd(), &pending) != 0) {
        Report("Ioctl went wrong, message: " + GetErrorText());
        return nullptr;
    }
    const auto bytes = static_cast<std::int32_t>(
        std::min<std::uint32_t>(pending, static_cast<std::uint32_t>(limit)));
    char *block = ResetBuffer(bytes);
    // Readable with nothing pending means the peer has closed, so size 0 leads to Disconnect
    // below, as a failed recv does.
    size = bytes > 0 ? winsock::recv(handle.fd(), block, bytes, 0) : 0;
    if (size > 0)
        return block;
    // Let go first: the descriptor closes with its last lease, and a client's worker pauses
    // inside Disconnect until its next Connect.
    handle = TNqLease();
    Disconnect();
    return nullptr;
}

void TNqBlockSocket::Report(const std::string &text)
{
    if (Owner) {
        Owner->Notify(text);
    } else if (OnReport) {
        OnReport(text);
    } else {
        std::printf("NqTcpIpcUdp: %s\n", text.c_str());
        std::fflush(stdout);
    }
}

// Call it right after the failing call, before another socket call can replace the last error.
std::string TNqBlockSocket::GetErrorText()
{
    return winsock::errorText(winsock::WSAGetLastError());
}

// The caller owns the returned descriptor. NqNoSocket stands for a closed listener as well as a
// failed accept; PeerAddr changes only on success.
TNqSocketHandle TNqBlockServer::Accept()
{
    const TNqLease handle = LeaseHandle();
    if (!handle)
        return NqNoSocket;
    sockaddr_in peer{};
    const TNqSocketHandle fd = winsock::accept(handle.fd(), &peer);
    if (fd == winsock::InvalidSocket)
        return NqNoSocket;
    std::lock_guard lock(state_);
    PeerAddr = peer;
    return fd;
}
