#pragma once

// Shared by the library's tests: the test thread is the GUI thread and drains the calls the
// workers hand over; raw peers speak plain sockets (through the library's own WinSock layer, so
// the same tests run on POSIX and on Windows) and the wire bytes can be checked.

#include "NqTcpIpcUdp.h"
#include "threads/GuiCalls.h"
#include "winsock/WinSock.h"
#include "winsock/testing/LoopbackPort.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nqtest {

using namespace std::chrono_literals;
using Socket = winsock::SOCKET;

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

// The descriptors (on Windows: the handles) this process holds open.
inline int openDescriptors()
{
#ifdef _WIN32
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return static_cast<int>(count);
#else
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
#endif
}

// A socket option whose value is an int (SO_RCVBUF, say).
inline void setIntOption(Socket s, int level, int name, int value)
{
    ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

inline int intOption(Socket s, int level, int name)
{
    int value = 0;
#ifdef _WIN32
    int len = sizeof value;
#else
    socklen_t len = sizeof value;
#endif
    ::getsockopt(s, level, name, reinterpret_cast<char *>(&value), &len);
    return value;
}

// Readable within the time.
inline bool readableWithin(Socket s, std::chrono::milliseconds timeout)
{
    return winsock::waitReadable(s, static_cast<long>(timeout.count()) * 1000L) > 0;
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
    explicit RawPeer(Socket fd) : fd_(fd) {}
    RawPeer(RawPeer &&other) noexcept : fd_(other.fd_) { other.fd_ = winsock::InvalidSocket; }
    RawPeer &operator=(RawPeer &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawPeer() { close(); }

    static RawPeer connectTo(int port)
    {
        const Socket fd = winsock::socket(AF_INET, SOCK_STREAM, 0);
        if (winsock::connect(fd, platform::testing::loopbackAddress(port)) != 0) {
            winsock::closesocket(fd);
            return RawPeer();
        }
        return RawPeer(fd);
    }

    bool valid() const { return fd_ != winsock::InvalidSocket; }
    Socket fd() const { return fd_; }
    // Every byte, unless the connection fails: a blocking send may still take only part of a
    // large buffer (it does under the sanitizers), and the rest would be lost from the stream.
    void send(const std::string &data) const { send(data.data(), data.size()); }
    void send(const char *data, std::size_t size) const
    {
        std::size_t sent = 0;
        while (sent < size) {
            const int n = sendSome(data + sent, size - sent);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // One blocking send: what the connection took, or 0 or less when it failed.
    int sendSome(const char *data, std::size_t size) const
    {
        return winsock::send(fd_, data, static_cast<int>(size), 0);
    }
    // Exactly n bytes, or what arrived before the time-out or the peer's close.
    std::string receive(std::size_t n, std::chrono::milliseconds timeout = 5000ms) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readableWithin(fd_, left))
                break;
            char buffer[4096];
            const int r = winsock::recv(
                fd_, buffer, static_cast<int>(std::min(sizeof buffer, n - got.size())), 0);
            if (r <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(r));
        }
        return got;
    }
    // True once the other side has closed the connection.
    bool closedByPeer(std::chrono::milliseconds timeout = 5000ms) const
    {
        if (!readableWithin(fd_, timeout))
            return false;
        char c;
        return winsock::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }
    int localPort() const
    {
        sockaddr_in addr{};
        winsock::getsockname(fd_, &addr);
        return ntohs(addr.sin_port);
    }
    // Both directions at once; a sender blocked on this connection gives up.
    void shutdownBoth() const { winsock::shutdown(fd_, winsock::ShutdownBoth); }
    void close()
    {
        if (valid())
            winsock::closesocket(fd_);
        fd_ = winsock::InvalidSocket;
    }

private:
    Socket fd_ = winsock::InvalidSocket;
};

// A plain listening socket on a system-chosen port; receiveBuffer > 0 sets that option first.
class RawListener {
public:
    explicit RawListener(int receiveBuffer = 0)
    {
        fd_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setIntOption(fd_, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
        winsock::bind(fd_, platform::testing::loopbackAddress(0));
        winsock::listen(fd_, 5);
        sockaddr_in addr{};
        winsock::getsockname(fd_, &addr);
        port_ = ntohs(addr.sin_port);
    }
    ~RawListener() { winsock::closesocket(fd_); }
    int port() const { return port_; }
    RawPeer accept(std::chrono::milliseconds timeout = 5000ms) const
    {
        if (!readableWithin(fd_, timeout))
            return RawPeer();
        return RawPeer(winsock::accept(fd_, nullptr));
    }

private:
    Socket fd_ = winsock::InvalidSocket;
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
