#pragma once

// Shared by the library's tests: the test thread is the GUI thread and drains the calls the
// workers hand over; raw peers speak plain POSIX sockets so the wire bytes can be checked.

#include "NqTcpIpcUdp.h"
#include "threads/GuiCalls.h"
#include "winsock/testing/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nqtest {

using namespace std::chrono_literals;

// Serves the workers' calls until the condition holds; false after the time-out.
inline bool serveUntil(const std::function<bool()> &condition,
                       std::chrono::steady_clock::duration timeout = 5s)
{
    return platform::GuiCalls::waitUntil(condition, timeout);
}

// Serves the workers' calls for a while, for checks that something does NOT happen.
inline void serveFor(std::chrono::steady_clock::duration time)
{
    serveUntil([] { return false; }, time);
}

using platform::testing::bindLoopback;
using platform::testing::freePort;

// The descriptors this process holds open.
inline int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The message of the exception f throws.
inline std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

inline std::string bytes(const char *data, std::size_t size)
{
    return std::string(data, size);
}

// The 24-byte IPC header as a peer writes it by hand.
inline std::string ipcHeader(const std::string &identity, const std::string &version,
                             std::int32_t size)
{
    std::string header(24, '\0');
    std::memcpy(header.data(), identity.data(), std::min<std::size_t>(identity.size(), 14));
    std::memcpy(header.data() + 14, version.data(), std::min<std::size_t>(version.size(), 6));
    std::memcpy(header.data() + 20, &size, 4);
    return header;
}

inline std::string ipcFrame(const std::string &identity, const std::string &payload)
{
    return ipcHeader(identity, "v 1.0", static_cast<std::int32_t>(payload.size())) + payload;
}

// One end of a TCP connection, driven by hand.
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : fd_(fd) {}
    RawPeer(RawPeer &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawPeer &operator=(RawPeer &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawPeer() { close(); }

    static RawPeer connectTo(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return RawPeer();
        }
        return RawPeer(fd);
    }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Every byte, unless the connection fails: a blocking send may still take only part of a
    // large buffer (it does under the sanitizers), and the rest would be lost from the stream.
    void send(const std::string &data) const { send(data.data(), data.size()); }
    void send(const char *data, std::size_t size) const
    {
        std::size_t sent = 0;
        while (sent < size) {
            const auto n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or what arrived before the time-out or the peer's close.
    std::string receive(std::size_t n, std::chrono::milliseconds timeout = 5000ms) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            const auto r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(r));
        }
        return got;
    }
    // True once the other side has closed the connection.
    bool closedByPeer(std::chrono::milliseconds timeout = 5000ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }
    int localPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A plain listening socket on a kernel-chosen port.
class RawListener {
public:
    RawListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd_, 5);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    int port() const { return port_; }
    RawPeer accept(std::chrono::milliseconds timeout = 5000ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return RawPeer();
        return RawPeer(::accept(fd_, nullptr, nullptr));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Every event of one library object as a line, in the order the GUI thread saw them.
struct EventLog {
    std::vector<std::string> lines;
    bool has(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::size_t count(const std::string &line) const
    {
        std::size_t n = 0;
        for (const auto &l : lines)
            n += l == line;
        return n;
    }
    bool waitFor(const std::string &line, std::chrono::steady_clock::duration timeout = 5s)
    {
        return serveUntil([&] { return has(line); }, timeout);
    }
    void add(std::string line) { lines.push_back(std::move(line)); }
};

inline void wire(TNqTcpServer &server, EventLog &log)
{
    server.OnNotify = [&log](const std::string &t) { log.add("notify " + t); };
    server.OnNewClient = [&log](std::int32_t n) { log.add("new " + std::to_string(n)); };
    server.OnClientAborted = [&log](std::int32_t n) { log.add("aborted " + std::to_string(n)); };
    server.OnClientData = [&log](const char *d, std::int32_t size, std::int32_t n) {
        log.add("data " + std::to_string(n) + " " + bytes(d, static_cast<std::size_t>(size)));
    };
}

inline void wire(TNqTcpClient &client, EventLog &log)
{
    client.OnNotify = [&log](const std::string &t) { log.add("notify " + t); };
    client.OnServerData = [&log](const char *d, std::int32_t size) {
        log.add("data " + bytes(d, static_cast<std::size_t>(size)));
    };
    client.OnDisconnect = [&log] { log.add("gone"); };
}

// Starts a server of the library on a free port and returns the port.
template <typename Server> int startOnFreePort(Server &server)
{
    const int port = freePort();
    server.SetListenPort(std::to_string(port));
    server.Start();
    return port;
}

// Points a client of the library at localhost:port.
template <typename Client> void aim(Client &client, int port)
{
    client.SetServerAddress("localhost");
    client.SetServerPort(std::to_string(port));
}

} // namespace nqtest
