#include "winsock/WinSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace winsock {

namespace {

thread_local int lastError = 0;
thread_local SOCKET interruptFd = -1;

int fail()
{
    lastError = errorFromErrno(errno);
    return SocketError;
}

// Appends the interrupt descriptor after the caller's entries; returns whether it fired.
int pollWithInterrupt(std::vector<pollfd> &fds, long microseconds, bool &interrupted)
{
    const std::size_t own = fds.size();
    if (interruptFd >= 0)
        fds.push_back({interruptFd, POLLIN, 0});
    // Round up so that 10 microseconds still gives the kernel one chance to say "ready".
    const int ms = microseconds <= 0 ? 0 : static_cast<int>((microseconds + 999) / 1000);
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), ms);
    } while (n < 0 && errno == EINTR);
    interrupted = false;
    if (n < 0)
        return fail();
    if (fds.size() > own && fds[own].revents != 0) {
        interrupted = true;
        return 0;
    }
    return n;
}

int waitOne(SOCKET s, short events, long microseconds)
{
    if (s < 0) {
        lastError = 10038;
        return SocketError;
    }
    std::vector<pollfd> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    if (fds[0].revents & POLLNVAL) {
        lastError = 10038;
        return SocketError;
    }
    return 1;
}

} // namespace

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
        return 0;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
    case EPERM:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    case EWOULDBLOCK:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    // Writing to a connection the peer has dropped: WinSock calls that a reset.
    case ECONNRESET:
    case EPIPE:
        return 10054;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case ENOTEMPTY:
        return 10066;
    case EUSERS:
        return 10068;
    case EDQUOT:
        return 10069;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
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
        lastError = 10047;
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

int waitReadable(SOCKET s, long microseconds)
{
    return waitOne(s, POLLIN, microseconds);
}

int waitReadableAny(const SOCKET *handles, bool *ready, int count, long microseconds)
{
    return waitReadableAnyOrWritable(handles, ready, count, nullptr, nullptr, 0, microseconds);
}

int waitReadableAnyOrWritable(const SOCKET *handles, bool *ready, int count, const SOCKET *writing,
                              bool *writable, int writeCount, long microseconds)
{
    std::vector<pollfd> fds;
    fds.reserve(static_cast<std::size_t>(count) + static_cast<std::size_t>(writeCount) + 1);
    for (int i = 0; i < count; ++i) {
        fds.push_back({handles[i], POLLIN, 0});
        ready[i] = false;
    }
    for (int i = 0; i < writeCount; ++i) {
        fds.push_back({writing[i], POLLOUT, 0});
        writable[i] = false;
    }
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    int marked = 0;
    for (int i = 0; i < count; ++i) {
        // A closed descriptor is not "readable"; its socket is being torn down elsewhere.
        if (fds[static_cast<std::size_t>(i)].revents & ~POLLNVAL) {
            ready[i] = true;
            ++marked;
        }
    }
    for (int i = 0; i < writeCount; ++i)
        writable[i] = (fds[static_cast<std::size_t>(count + i)].revents & ~POLLNVAL) != 0;
    return marked;
}

int waitReadableOrWritable(SOCKET s, bool forReading, bool forWriting, bool *readable,
                           bool *writable, long microseconds)
{
    *readable = false;
    *writable = false;
    if (s < 0) {
        lastError = 10038;
        return SocketError;
    }
    const short events = static_cast<short>((forReading ? POLLIN : 0) | (forWriting ? POLLOUT : 0));
    std::vector<pollfd> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    const short got = fds[0].revents;
    if (got & POLLNVAL) {
        lastError = 10038;
        return SocketError;
    }
    // A hang-up or an error wakes both: the read sees the end, the write its reason.
    const bool failed = (got & (POLLERR | POLLHUP)) != 0;
    *readable = forReading && ((got & POLLIN) || failed);
    *writable = forWriting && ((got & POLLOUT) || failed);
    return 1;
}

void setInterruptHandle(SOCKET handle)
{
    interruptFd = handle;
}

bool resolveHost(const std::string &name, in_addr *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (r != 0 || !found) {
        lastError = (r == EAI_AGAIN) ? 11002 : (r == EAI_FAIL ? 11003 : 11001);
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

bool servicePort(const std::string &name, std::uint16_t *portNetworkOrder)
{
    servent entry{};
    servent *result = nullptr;
    char buffer[1024];
    if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &result) != 0 ||
        !result) {
        lastError = 11004;
        return false;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(result->s_port);
    return true;
}

bool parseDotted(const std::string &text, in_addr *address)
{
    return ::inet_aton(text.c_str(), address) != 0;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace winsock
