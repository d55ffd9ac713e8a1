#include "winsock/Backend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace winsock {

namespace {

thread_local int lastError = 0;

int fail()
{
    lastError = errorFromErrno(errno);
    return SocketError;
}

} // namespace

int backend::poll(PollEntry *entries, std::size_t count, int milliseconds)
{
    int n;
    do {
        n = ::poll(entries, count, milliseconds);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : n;
}

int WSAStartup(std::uint16_t versionRequested, WSAData *data)
{
    if (data) {
        data->wVersion = versionRequested;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

int WSAGetLastError()
{
    return lastError;
}
void WSASetLastError(int code)
{
    lastError = code;
}

int errorFromErrno(int e)
{
    switch (e) {
    case 0:
        return error::None;
    case EINTR:
        return error::Interrupted;
    case EBADF:
        return error::BadHandle;
    case EACCES:
    case EPERM:
        return error::AccessDenied;
    case EFAULT:
        return error::BadAddress;
    case EINVAL:
        return error::InvalidArgument;
    case EMFILE:
    case ENFILE:
        return error::TooManyOpenSockets;
    case EWOULDBLOCK:
        return error::WouldBlock;
    case EINPROGRESS:
        return error::InProgress;
    case EALREADY:
        return error::AlreadyInProgress;
    case ENOTSOCK:
        return error::NotSocket;
    case EDESTADDRREQ:
        return error::DestinationRequired;
    case EMSGSIZE:
        return error::MessageTooLong;
    case EPROTOTYPE:
        return error::WrongProtocolType;
    case ENOPROTOOPT:
        return error::ProtocolOptionUnknown;
    case EPROTONOSUPPORT:
        return error::ProtocolNotSupported;
    case ESOCKTNOSUPPORT:
        return error::SocketTypeNotSupported;
    case EOPNOTSUPP:
        return error::OperationNotSupported;
    case EPFNOSUPPORT:
        return error::ProtocolFamilyNotSupported;
    case EAFNOSUPPORT:
        return error::AddressFamilyNotSupported;
    case EADDRINUSE:
        return error::AddressInUse;
    case EADDRNOTAVAIL:
        return error::AddressNotAvailable;
    case ENETDOWN:
        return error::NetworkDown;
    case ENETUNREACH:
        return error::NetworkUnreachable;
    case ENETRESET:
        return error::NetworkReset;
    case ECONNABORTED:
        return error::ConnectionAborted;
    // Writing to a connection the peer has dropped: WinSock calls that a reset.
    case ECONNRESET:
    case EPIPE:
        return error::ConnectionReset;
    case ENOBUFS:
    case ENOMEM:
        return error::NoBufferSpace;
    case EISCONN:
        return error::AlreadyConnected;
    case ENOTCONN:
        return error::NotConnected;
    case ESHUTDOWN:
        return error::AfterShutdown;
    case ETOOMANYREFS:
        return error::TooManyReferences;
    case ETIMEDOUT:
        return error::TimedOut;
    case ECONNREFUSED:
        return error::ConnectionRefused;
    case ELOOP:
        return error::SymbolicLinkLoop;
    case ENAMETOOLONG:
        return error::NameTooLong;
    case EHOSTDOWN:
        return error::HostDown;
    case EHOSTUNREACH:
        return error::HostUnreachable;
    case ENOTEMPTY:
        return error::NotEmpty;
    case EUSERS:
        return error::TooManyUsers;
    case EDQUOT:
        return error::QuotaExceeded;
    case ESTALE:
        return error::StaleHandle;
    case EREMOTE:
        return error::RemotePath;
    default:
        return e;
    }
}

SOCKET socket(int af, int type, int protocol)
{
    const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? fail() : fd;
}

int bind(SOCKET s, const sockaddr_in &addr)
{
    // A restarted server must get its port back while old connections sit in TIME_WAIT, as it
    // does on Windows; a port held by a live socket is still refused.
    // Only for streams: on datagram sockets the same option would let two sockets share a port.
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM) {
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return ::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 ? fail() : 0;
}

int listen(SOCKET s, int backlog)
{
    return ::listen(s, backlog) < 0 ? fail() : 0;
}

SOCKET accept(SOCKET s, sockaddr_in *peer)
{
    sockaddr_in scratch{};
    socklen_t len = sizeof scratch;
    const int fd =
        ::accept4(s, reinterpret_cast<sockaddr *>(peer ? peer : &scratch), &len, SOCK_CLOEXEC);
    return fd < 0 ? fail() : fd;
}

int connect(SOCKET s, const sockaddr_in &addr)
{
    // Linux reads an unspecified family as "dissolve the association" and reports success;
    // WinSock refuses it, and callers rely on a target that was never set failing.
    if (addr.sin_family != AF_INET) {
        lastError = error::AddressFamilyNotSupported;
        return SocketError;
    }
    int r;
    do {
        r = ::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail() : 0;
}

int shutdown(SOCKET s, int how)
{
    return ::shutdown(s, how) < 0 ? fail() : 0;
}
int closesocket(SOCKET s)
{
    return ::close(s) < 0 ? fail() : 0;
}

int nextDatagramSize(SOCKET s, std::uint32_t *size)
{
    char none = 0;
    const int n = recvfrom(s, &none, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC, nullptr);
    if (n < 0)
        return SocketError;
    *size = static_cast<std::uint32_t>(n);
    return 0;
}

void requestReceiveBuffer(SOCKET s, int bytes)
{
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int receiveBufferBytes(SOCKET s)
{
    int bytes = 0;
    socklen_t size = sizeof bytes;
    return ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : 0;
}

bool peerHungUp(SOCKET s)
{
    pollfd p{s, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int pendingBytes(SOCKET s, std::uint32_t *count)
{
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) < 0)
        return fail();
    *count = static_cast<std::uint32_t>(n);
    return 0;
}

int send(SOCKET s, const void *data, int size, int flags)
{
    ssize_t n;
    do {
        n = ::send(s, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : static_cast<int>(n);
}

int recv(SOCKET s, void *data, int size, int flags)
{
    ssize_t n;
    do {
        n = ::recv(s, data, static_cast<std::size_t>(size), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : static_cast<int>(n);
}

int sendto(SOCKET s, const void *data, int size, int flags, const sockaddr_in &to)
{
    ssize_t n;
    do {
        n = ::sendto(s, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : static_cast<int>(n);
}

int recvfrom(SOCKET s, void *data, int size, int flags, sockaddr_in *from)
{
    sockaddr_in scratch{};
    socklen_t len = sizeof scratch;
    ssize_t n;
    do {
        n = ::recvfrom(s, data, static_cast<std::size_t>(size), flags,
                       reinterpret_cast<sockaddr *>(from ? from : &scratch), &len);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : static_cast<int>(n);
}

int getpeername(SOCKET s, sockaddr_in *peer)
{
    socklen_t len = sizeof *peer;
    return ::getpeername(s, reinterpret_cast<sockaddr *>(peer), &len) < 0 ? fail() : 0;
}

int getsockname(SOCKET s, sockaddr_in *local)
{
    socklen_t len = sizeof *local;
    return ::getsockname(s, reinterpret_cast<sockaddr *>(local), &len) < 0 ? fail() : 0;
}

bool servicePort(const std::string &name, std::uint16_t *portNetworkOrder)
{
    servent entry{};
    servent *result = nullptr;
    char buffer[1024];
    if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &result) != 0 ||
        !result) {
        lastError = error::NoData;
        return false;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(result->s_port);
    return true;
}

bool parseDotted(const std::string &text, in_addr *address)
{
    return ::inet_aton(text.c_str(), address) != 0;
}

} // namespace winsock
