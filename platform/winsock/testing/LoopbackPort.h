#pragma once

// Loopback ports for tests and benchmarks, chosen so that programs running side by side never
// collide.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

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

// A port nobody uses right now, for a test that binds it later (or hands it to another process).
// It lies below the range the system hands out for binds to port 0 and for outgoing
// connections: a port from that range, let go, can be taken by any other test's socket or
// connection before it is bound again ("Address already in use"), and a client retrying a
// connection to such a port may even connect to itself. Below that range only a program that
// names the port can take it.
inline int freePort(int type = SOCK_STREAM)
{
    // Linux's automatic range starts at 32768 unless configured otherwise (Wine's sockets are
    // Linux's); Windows' own starts at 49152.
    int first = 20000;
    int end = 32768;
#ifndef _WIN32
    if (std::FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0;
        if (std::fscanf(range, "%d", &low) == 1 && low > 1024)
            end = low;
        std::fclose(range);
    }
#endif
    if (end - first < 1000)
        first = std::max(1024, end - 10000);
    static std::minstd_rand pick(std::random_device{}());
    const int span = end - first;
    const int start = static_cast<int>(pick() % static_cast<unsigned>(std::max(span, 1)));
    for (int i = 0; i < span; ++i) {
        const int port = first + (start + i) % span;
        const auto fd = ::socket(AF_INET, type, 0);
        sockaddr_in addr = loopbackAddress(port);
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0;
#ifdef _WIN32
        ::closesocket(fd);
#else
        ::close(fd);
#endif
        if (!taken)
            return port;
    }
    // Every port below the range in use: let the system choose, as a last resort.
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
