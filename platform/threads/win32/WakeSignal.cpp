#include "threads/WakeSignal.h"

#include <winsock2.h>

#include <stdexcept>

namespace platform {

namespace {

[[noreturn]] void refuse()
{
    throw std::runtime_error("Cannot create a wake signal");
}

void startSockets()
{
    // Counted by WinSock and never undone: the pair may be made before the socket library has
    // started, and lives until the process ends.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        refuse();
}

struct Closer {
    SOCKET s = INVALID_SOCKET;
    ~Closer()
    {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
    }
    SOCKET release()
    {
        const SOCKET kept = s;
        s = INVALID_SOCKET;
        return kept;
    }
};

sockaddr_in localAddress(SOCKET s)
{
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    return addr;
}

bool sameEndpoint(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void prepare(SOCKET s)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long one = 1;
    ::ioctlsocket(s, FIONBIO, &one);
    // Each raise is one byte that must leave at once, not wait for the last one's acknowledgement.
    const BOOL noDelay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
                 sizeof noDelay);
}

} // namespace

WakeSignal::WakeSignal()
{
    startSockets();
    Closer listener{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (listener.s == INVALID_SOCKET)
        refuse();
    const BOOL exclusive = TRUE;
    ::setsockopt(listener.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.s, 1) != 0)
        refuse();
    addr = localAddress(listener.s);
    Closer writer{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (writer.s == INVALID_SOCKET ||
        ::connect(writer.s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        refuse();
    const sockaddr_in writerAddress = localAddress(writer.s);
    // Another local program may connect to the port in the meantime: only our own end will do.
    Closer reader;
    for (int attempt = 0; attempt < 8 && reader.s == INVALID_SOCKET; ++attempt) {
        sockaddr_in peer{};
        int len = sizeof peer;
        Closer accepted{::accept(listener.s, reinterpret_cast<sockaddr *>(&peer), &len)};
        if (accepted.s == INVALID_SOCKET)
            refuse();
        if (sameEndpoint(peer, writerAddress))
            reader.s = accepted.release();
    }
    if (reader.s == INVALID_SOCKET)
        refuse();
    prepare(reader.s);
    prepare(writer.s);
    read_ = static_cast<Handle>(reader.release());
    write_ = static_cast<Handle>(writer.release());
}

WakeSignal::~WakeSignal()
{
    ::closesocket(static_cast<SOCKET>(write_));
    ::closesocket(static_cast<SOCKET>(read_));
}

void WakeSignal::raise()
{
    ++inFlight_;
    const char one = 1;
    // A full buffer means the signal is raised already.
    if (::send(static_cast<SOCKET>(write_), &one, 1, 0) != 1)
        --inFlight_;
}

void WakeSignal::clear()
{
    // Loopback delivery need not be done when send returns: a byte that arrives after we looked
    // would keep the handle readable for good, and every later wait would end at once. So take
    // back exactly what was sent, waiting a little for stragglers.
    char chunk[256];
    for (int idle = 0; inFlight_.load() > 0 && idle < 100;) {
        const int n = ::recv(static_cast<SOCKET>(read_), chunk, sizeof chunk, 0);
        if (n > 0) {
            inFlight_ -= n;
            idle = 0;
            continue;
        }
        if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK)
            return;
        WSAPOLLFD p{static_cast<SOCKET>(read_), POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, 10) == 0)
            ++idle;
    }
}

bool WakeSignal::waitOn(Handle handle, std::chrono::milliseconds timeout)
{
    WSAPOLLFD p{static_cast<SOCKET>(handle), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

} // namespace platform
