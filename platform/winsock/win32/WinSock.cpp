#include "winsock/WinSock.h"

#include <mswsock.h>
#include <ws2tcpip.h>

#include <memory>
#include <vector>

namespace winsock {

namespace {

thread_local SOCKET interruptSocket = InvalidSocket;

// Every socket is non-blocking underneath, so that a single call can refuse to wait (DontWait);
// the calls without that flag wait here for the socket the way a blocking call would. Such a
// wait does not watch the interrupt handle, as a blocking call would not either.
bool waitUntilReady(SOCKET s, short events)
{
    WSAPOLLFD p{s, events, 0};
    int n;
    do {
        n = ::WSAPoll(&p, 1, -1);
    } while (n == 0);
    return n > 0;
}

void makeNonBlocking(SOCKET s)
{
    u_long one = 1;
    ::ioctlsocket(s, FIONBIO, &one);
}

int socketType(SOCKET s)
{
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) != 0)
        return 0;
    return type;
}

int timeoutMs(long microseconds)
{
    // Round up so that 10 microseconds still gives the system one chance to say "ready".
    return microseconds <= 0 ? 0 : static_cast<int>((microseconds + 999) / 1000);
}

// Appends the interrupt handle after the caller's entries; returns whether it fired.
int pollWithInterrupt(std::vector<WSAPOLLFD> &fds, long microseconds, bool &interrupted)
{
    const std::size_t own = fds.size();
    if (interruptSocket != InvalidSocket)
        fds.push_back({interruptSocket, POLLRDNORM, 0});
    interrupted = false;
    const int ms = timeoutMs(microseconds);
    if (fds.empty()) {
        // WSAPoll refuses an empty set.
        ::Sleep(static_cast<DWORD>(ms));
        return 0;
    }
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (n < 0)
        return SocketError;
    if (fds.size() > own && fds[own].revents != 0) {
        interrupted = true;
        return 0;
    }
    return n;
}

int waitOne(SOCKET s, short events, long microseconds)
{
    if (s == InvalidSocket) {
        ::WSASetLastError(WSAENOTSOCK);
        return SocketError;
    }
    std::vector<WSAPOLLFD> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    if (fds[0].revents & POLLNVAL) {
        ::WSASetLastError(WSAENOTSOCK);
        return SocketError;
    }
    return 1;
}

} // namespace

int WSAStartup(std::uint16_t versionRequested, WSAData *data)
{
    // WSAPoll and the socket options used here belong to the 2.2 layer, whatever was asked for.
    WSADATA native{};
    const int result = ::WSAStartup(MAKEWORD(2, 2), &native);
    if (result != 0)
        return result;
    if (data) {
        data->wVersion = versionRequested;
        data->wHighVersion = native.wHighVersion;
    }
    return 0;
}

int WSAGetLastError()
{
    return ::WSAGetLastError();
}
void WSASetLastError(int code)
{
    ::WSASetLastError(code);
}

SOCKET socket(int af, int type, int protocol)
{
    const SOCKET s = ::socket(af, type, protocol);
    if (s == InvalidSocket)
        return s;
    // Not handed down to programs this process starts, as on POSIX (close-on-exec).
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    makeNonBlocking(s);
    if (type == SOCK_DGRAM) {
        // A datagram that met a closed port would make the next receive fail with a reset;
        // POSIX reports nothing on a socket that is not connected, and neither do we.
        BOOL report = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr);
    }
    return s;
}

int bind(SOCKET s, const sockaddr_in &addr)
{
    // Windows' own address reuse would let a second program take over a live port; this option
    // guarantees the opposite: nobody else may bind the port while we hold it.
    if (socketType(s) == SOCK_STREAM) {
        const BOOL one = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                     sizeof one);
    }
    return ::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

int listen(SOCKET s, int backlog)
{
    return ::listen(s, backlog);
}

SOCKET accept(SOCKET s, sockaddr_in *peer)
{
    for (;;) {
        sockaddr_in scratch{};
        int len = sizeof scratch;
        const SOCKET accepted =
            ::accept(s, reinterpret_cast<sockaddr *>(peer ? peer : &scratch), &len);
        if (accepted != InvalidSocket) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
            makeNonBlocking(accepted);
            return accepted;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK || !waitUntilReady(s, POLLRDNORM))
            return InvalidSocket;
    }
}

int connect(SOCKET s, const sockaddr_in &addr)
{
    // Callers rely on a target that was never set failing, as WinSock's blocking connect does.
    if (addr.sin_family != AF_INET) {
        ::WSASetLastError(WSAEAFNOSUPPORT);
        return SocketError;
    }
    if (::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return 0;
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
        return SocketError;
    // select, not WSAPoll: older WSAPoll never reports a connection that failed.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    if (::select(0, nullptr, &writable, &failed, nullptr) == SOCKET_ERROR)
        return SocketError;
    int error = 0;
    int len = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len);
    if (error == 0 && FD_ISSET(s, &failed))
        error = WSAECONNREFUSED;
    if (error != 0) {
        ::WSASetLastError(error);
        return SocketError;
    }
    return 0;
}

int shutdown(SOCKET s, int how)
{
    return ::shutdown(s, how);
}
int closesocket(SOCKET s)
{
    return ::closesocket(s);
}

int pendingBytes(SOCKET s, std::uint32_t *count)
{
    u_long n = 0;
    if (::ioctlsocket(s, FIONREAD, &n) != 0)
        return SocketError;
    *count = static_cast<std::uint32_t>(n);
    return 0;
}

int nextDatagramSize(SOCKET s, std::uint32_t *size)
{
    // Windows has no way to learn a datagram's size without reading it (FIONREAD counts every
    // datagram waiting): peek it whole into room for the largest one IPv4 carries.
    constexpr int room = 65536;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer = std::make_unique<char[]>(room);
    const int n = ::recvfrom(s, buffer.get(), room, MSG_PEEK, nullptr, nullptr);
    if (n == SOCKET_ERROR)
        return SocketError;
    *size = static_cast<std::uint32_t>(n);
    return 0;
}

void requestReceiveBuffer(SOCKET s, int bytes)
{
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

int receiveBufferBytes(SOCKET s)
{
    int bytes = 0;
    int size = sizeof bytes;
    return ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&bytes), &size) == 0
               ? bytes
               : 0;
}

int send(SOCKET s, const void *data, int size, int flags)
{
    const bool wait = (flags & DontWait) == 0;
    flags &= ~DontWait;
    for (;;) {
        const int n = ::send(s, static_cast<const char *>(data), size, flags);
        if (n != SOCKET_ERROR || !wait || ::WSAGetLastError() != WSAEWOULDBLOCK)
            return n;
        if (!waitUntilReady(s, POLLWRNORM))
            return SocketError;
    }
}

int recv(SOCKET s, void *data, int size, int flags)
{
    const bool wait = (flags & DontWait) == 0;
    flags &= ~DontWait;
    for (;;) {
        const int n = ::recv(s, static_cast<char *>(data), size, flags);
        if (n != SOCKET_ERROR || !wait || ::WSAGetLastError() != WSAEWOULDBLOCK)
            return n;
        if (!waitUntilReady(s, POLLRDNORM))
            return SocketError;
    }
}

int sendto(SOCKET s, const void *data, int size, int flags, const sockaddr_in &to)
{
    const bool wait = (flags & DontWait) == 0;
    flags &= ~DontWait;
    for (;;) {
        const int n = ::sendto(s, static_cast<const char *>(data), size, flags,
                               reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (n != SOCKET_ERROR || !wait || ::WSAGetLastError() != WSAEWOULDBLOCK)
            return n;
        if (!waitUntilReady(s, POLLWRNORM))
            return SocketError;
    }
}

int recvfrom(SOCKET s, void *data, int size, int flags, sockaddr_in *from)
{
    const bool wait = (flags & DontWait) == 0;
    flags &= ~DontWait;
    for (;;) {
        sockaddr_in scratch{};
        int len = sizeof scratch;
        const int n = ::recvfrom(s, static_cast<char *>(data), size, flags,
                                 reinterpret_cast<sockaddr *>(from ? from : &scratch), &len);
        if (n != SOCKET_ERROR)
            return n;
        const int error = ::WSAGetLastError();
        // A datagram larger than the room is cut to it, as on POSIX, not refused.
        if (error == WSAEMSGSIZE)
            return size;
        if (!wait || error != WSAEWOULDBLOCK)
            return n;
        if (!waitUntilReady(s, POLLRDNORM))
            return SocketError;
    }
}

int getpeername(SOCKET s, sockaddr_in *peer)
{
    int len = sizeof *peer;
    return ::getpeername(s, reinterpret_cast<sockaddr *>(peer), &len);
}

int getsockname(SOCKET s, sockaddr_in *local)
{
    int len = sizeof *local;
    return ::getsockname(s, reinterpret_cast<sockaddr *>(local), &len);
}

bool peerHungUp(SOCKET s)
{
    // Windows reports a peer's orderly close as a hang-up while its last data still waits.
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

int waitReadable(SOCKET s, long microseconds)
{
    return waitOne(s, POLLRDNORM, microseconds);
}

int waitReadableAny(const SOCKET *handles, bool *ready, int count, long microseconds)
{
    return waitReadableAnyOrWritable(handles, ready, count, nullptr, nullptr, 0, microseconds);
}

int waitReadableAnyOrWritable(const SOCKET *handles, bool *ready, int count, const SOCKET *writing,
                              bool *writable, int writeCount, long microseconds)
{
    // Entries without a socket are left out, as POSIX poll skips negative descriptors; slot[k]
    // is where the k-th caller's entry sits in the set, or -1.
    std::vector<WSAPOLLFD> fds;
    std::vector<int> slot;
    fds.reserve(static_cast<std::size_t>(count) + static_cast<std::size_t>(writeCount) + 1);
    slot.reserve(static_cast<std::size_t>(count) + static_cast<std::size_t>(writeCount));
    auto add = [&](SOCKET s, short events) {
        slot.push_back(s == InvalidSocket ? -1 : static_cast<int>(fds.size()));
        if (s != InvalidSocket)
            fds.push_back({s, events, 0});
    };
    for (int i = 0; i < count; ++i) {
        add(handles[i], POLLRDNORM);
        ready[i] = false;
    }
    for (int i = 0; i < writeCount; ++i) {
        add(writing[i], POLLWRNORM);
        writable[i] = false;
    }
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    // A closed handle is not "readable"; its socket is being torn down elsewhere.
    auto woke = [&](int k) {
        const int at = slot[static_cast<std::size_t>(k)];
        return at >= 0 && (fds[static_cast<std::size_t>(at)].revents & ~POLLNVAL) != 0;
    };
    int marked = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = woke(i);
        marked += ready[i];
    }
    for (int i = 0; i < writeCount; ++i)
        writable[i] = woke(count + i);
    return marked;
}

int waitReadableOrWritable(SOCKET s, bool forReading, bool forWriting, bool *readable,
                           bool *writable, long microseconds)
{
    *readable = false;
    *writable = false;
    if (s == InvalidSocket) {
        ::WSASetLastError(WSAENOTSOCK);
        return SocketError;
    }
    const short events =
        static_cast<short>((forReading ? POLLRDNORM : 0) | (forWriting ? POLLWRNORM : 0));
    std::vector<WSAPOLLFD> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    const short got = fds[0].revents;
    if (got & POLLNVAL) {
        ::WSASetLastError(WSAENOTSOCK);
        return SocketError;
    }
    // A hang-up or an error wakes both: the read sees the end, the write its reason.
    const bool failed = (got & (POLLERR | POLLHUP)) != 0;
    *readable = forReading && ((got & POLLRDNORM) || failed);
    *writable = forWriting && ((got & POLLWRNORM) || failed);
    return 1;
}

void setInterruptHandle(SOCKET handle)
{
    interruptSocket = handle;
}

bool resolveHost(const std::string &name, in_addr *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (r != 0 || !found) {
        ::WSASetLastError(r == EAI_AGAIN ? WSATRY_AGAIN
                                         : (r == EAI_FAIL ? WSANO_RECOVERY : WSAHOST_NOT_FOUND));
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

bool servicePort(const std::string &name, std::uint16_t *portNetworkOrder)
{
    // WinSock keeps the answer in storage of the calling thread, so this is thread-safe as is.
    const servent *entry = ::getservbyname(name.c_str(), nullptr);
    if (!entry) {
        ::WSASetLastError(WSANO_DATA);
        return false;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(entry->s_port);
    return true;
}

bool parseDotted(const std::string &text, in_addr *address)
{
    // inet_addr reads the same forms as inet_aton ("127.1" included), but says "not an address"
    // with the value of 255.255.255.255; that one address is told apart by the strict parser.
    const unsigned long value = ::inet_addr(text.c_str());
    if (value != INADDR_NONE) {
        address->s_addr = value;
        return true;
    }
    return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace winsock
