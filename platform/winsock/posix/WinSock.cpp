/*
 * Carries out the WinSock-style calls with Linux and POSIX socket calls. Each wrapper makes the
 * system call and, when it fails, goes through one helper that translates errno to a WinSock
 * number and stores it per thread, where WSAGetLastError finds it. Calls that transfer data or
 * wait are repeated when a signal interrupts them, so callers do not see those interruptions. The
 * poll wrapper at the top serves the shared waits in Core.cpp.
 */
#include "winsock/Backend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace winsock {

namespace {

// One per thread, like errno, so a failure in one thread cannot overwrite another's. A successful
// call does not reset it, so it says something only right after a call has reported failure.
thread_local int lastError = 0;

// The errno values that stand for a WinSock error; several may stand for one.
struct ErrnoEntry {
    int errnoValue;
    int code;
};
// Searched from the top by errorFromErrno. EAGAIN needs no entry of its own, because on Linux it
// is the same number as EWOULDBLOCK.
constexpr ErrnoEntry fromErrno[] = {
    {EINTR, error::Interrupted},
    {EBADF, error::BadHandle},
    {EACCES, error::AccessDenied},
    {EPERM, error::AccessDenied},
    {EFAULT, error::BadAddress},
    {EINVAL, error::InvalidArgument},
    {EMFILE, error::TooManyOpenSockets},
    {ENFILE, error::TooManyOpenSockets},
    {EWOULDBLOCK, error::WouldBlock},
    {EINPROGRESS, error::InProgress},
    {EALREADY, error::AlreadyInProgress},
    {ENOTSOCK, error::NotSocket},
    {EDESTADDRREQ, error::DestinationRequired},
    {EMSGSIZE, error::MessageTooLong},
    {EPROTOTYPE, error::WrongProtocolType},
    {ENOPROTOOPT, error::ProtocolOptionUnknown},
    {EPROTONOSUPPORT, error::ProtocolNotSupported},
    {ESOCKTNOSUPPORT, error::SocketTypeNotSupported},
    {EOPNOTSUPP, error::OperationNotSupported},
    {EPFNOSUPPORT, error::ProtocolFamilyNotSupported},
    {EAFNOSUPPORT, error::AddressFamilyNotSupported},
    {EADDRINUSE, error::AddressInUse},
    {EADDRNOTAVAIL, error::AddressNotAvailable},
    {ENETDOWN, error::NetworkDown},
    {ENETUNREACH, error::NetworkUnreachable},
    {ENETRESET, error::NetworkReset},
    {ECONNABORTED, error::ConnectionAborted},
    // Writing to a connection the peer has dropped: WinSock calls that a reset.
    {ECONNRESET, error::ConnectionReset},
    {EPIPE, error::ConnectionReset},
    {ENOBUFS, error::NoBufferSpace},
    {ENOMEM, error::NoBufferSpace},
    {EISCONN, error::AlreadyConnected},
    {ENOTCONN, error::NotConnected},
    {ESHUTDOWN, error::AfterShutdown},
    {ETOOMANYREFS, error::TooManyReferences},
    {ETIMEDOUT, error::TimedOut},
    {ECONNREFUSED, error::ConnectionRefused},
    {ELOOP, error::SymbolicLinkLoop},
    {ENAMETOOLONG, error::NameTooLong},
    {EHOSTDOWN, error::HostDown},
    {EHOSTUNREACH, error::HostUnreachable},
    {ENOTEMPTY, error::NotEmpty},
    {EUSERS, error::TooManyUsers},
    {EDQUOT, error::QuotaExceeded},
    {ESTALE, error::StaleHandle},
    {EREMOTE, error::RemotePath},
};

// Must run directly after the failed call, before anything else can change errno. Its result, -1,
// is also the value of InvalidSocket here, which lets socket() and accept() return it as well as
// the calls that give an int.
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

// The version asked for is echoed back as accepted, and the highest is given as 2.2, one byte for
// each part. A null data is allowed.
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

// An errno outside the table comes back unchanged: EPIPE becomes 10054, but EIO stays 5, so an
// unmapped failure still reads as non-zero.
int errorFromErrno(int e)
{
    if (e == 0)
        return error::None;
    for (const ErrnoEntry &entry : fromErrno)
        if (entry.errnoValue == e)
            return entry.code;
    return e;
}

SOCKET socket(int af, int type, int protocol)
{
    // Setting close-on-exec within the call leaves no gap in which another thread could fork and
    // exec a program that inherits the socket.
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
    // If the type cannot be read, the option is skipped and bind itself reports what is wrong with
    // the socket.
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
    // Takes the address when the caller passes a null peer. Accepted sockets do not inherit
    // close-on-exec from the listener, so accept4 has to ask for it again.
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
        // No system call has run, so errno holds nothing useful here and the number is set
        // directly instead of through fail().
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
    // The caller's value passes straight through: ShutdownBoth is 2, the same as SHUT_RDWR on
    // Linux.
    return ::shutdown(s, how) < 0 ? fail() : 0;
}
int closesocket(SOCKET s)
{
    // Not repeated after EINTR, unlike the transfers: Linux has already released the descriptor by
    // then, and a second close could hit one that another thread has just opened.
    return ::close(s) < 0 ? fail() : 0;
}

int nextDatagramSize(SOCKET s, std::uint32_t *size)
{
    char none = 0;
    // MSG_TRUNC makes the call return the datagram's full length although no room is offered, and
    // MSG_PEEK leaves it queued. With 1400 bytes waiting, size becomes 1400; an empty datagram
    // gives 0 with success, which differs from none waiting. On failure size is left untouched.
    const int n = recvfrom(s, &none, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC, nullptr);
    if (n < 0)
        return SocketError;
    *size = static_cast<std::uint32_t>(n);
    return 0;
}

void requestReceiveBuffer(SOCKET s, int bytes)
{
    // The forced variant may pass the system's limit but needs a privilege (CAP_NET_ADMIN).
    // Without it the call fails, and the plain option below is cut to the limit instead.
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int receiveBufferBytes(SOCKET s)
{
    int bytes = 0;
    socklen_t size = sizeof bytes;
    // Linux doubles the size requested to cover its own overhead, so the answer can be larger than
    // what requestReceiveBuffer was given.
    return ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : 0;
}

bool peerHungUp(SOCKET s)
{
    // POLLRDHUP has to be asked for, whereas POLLHUP and POLLERR are reported regardless. If the
    // poll itself fails the answer is false, and the last error stays as it was.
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
        // MSG_NOSIGNAL turns the SIGPIPE that would end the process into EPIPE, which the table
        // reports as ConnectionReset. The result may be less than size, and the caller has to send
        // the rest.
        n = ::send(s, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : static_cast<int>(n);
}

// On a stream, 0 for a non-zero size means the peer has finished sending; it is not an error and
// leaves the last error alone.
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
        // A null from is allowed: the sender's address then goes to the scratch variable and is
        // dropped.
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
    // A null protocol matches an entry for any protocol. The result points into the local entry
    // and buffer, so the port is copied out before returning; s_port is already in network order
    // and must not be swapped again.
    if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &result) != 0 ||
        !result) {
        lastError = error::NoData;
        return false;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(result->s_port);
    return true;
}

// inet_aton also takes shortened forms, so "127.1" gives 127.0.0.1. A failure here does not set
// the last error.
bool parseDotted(const std::string &text, in_addr *address)
{
    return ::inet_aton(text.c_str(), address) != 0;
}

} // namespace winsock
