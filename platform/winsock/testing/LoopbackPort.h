#pragma once

// Loopback ports chosen by the system, so tests and benchmarks running side by side never collide.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace platform::testing {

// 127.0.0.1 at the port (0: the system chooses when binding).
inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds the socket (a descriptor, or a SOCKET on Windows) to a system-chosen loopback port;
// returns that port.
template <typename Socket> int bindLoopback(Socket fd)
{
    sockaddr_in addr = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A port nobody listens on right now: the system picks it, we let it go again.
inline int freePort(int type = SOCK_STREAM)
{
    const auto fd = ::socket(AF_INET, type, 0);
    const int port = bindLoopback(fd);
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return port;
}

} // namespace platform::testing
