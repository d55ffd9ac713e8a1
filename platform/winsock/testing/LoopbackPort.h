#pragma once

// Loopback ports chosen by the kernel, so tests and benchmarks running side by side never collide.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::testing {

// 127.0.0.1 at the port (0: the kernel chooses when binding).
inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<in_port_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds the socket to a kernel-chosen loopback port; returns that port.
inline int bindLoopback(int fd)
{
    sockaddr_in addr = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A port nobody listens on right now: the kernel picks it, we let it go again.
inline int freePort(int type = SOCK_STREAM)
{
    const int fd = ::socket(AF_INET, type, 0);
    const int port = bindLoopback(fd);
    ::close(fd);
    return port;
}

} // namespace platform::testing
