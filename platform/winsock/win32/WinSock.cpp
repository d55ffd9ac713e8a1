#include "winsock/Backend.h"

#include <mswsock.h>

#include <memory>
#include <type_traits>

namespace winsock {

// The one handle type (SocketHandle.h) is Windows' own, whatever the pointer width.
static_assert(std::is_same_v<SOCKET, ::SOCKET>);

namespace {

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

} // namespace

int backend::poll(PollEntry *entries, std::size_t count, int milliseconds)
{
    if (count == 0) {
        // WSAPoll refuses an empty set.
        ::Sleep(static_cast<DWORD>(milliseconds));
        return 0;
    }
    return ::WSAPoll(entries, static_cast<ULONG>(count), milliseconds);
}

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

} // namespace winsock
