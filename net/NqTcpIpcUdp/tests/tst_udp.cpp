// The UDP endpoint: its own datagrams, replies to the last sender, and its errors.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace nqtest;

namespace {

struct Endpoint {
    EventLog log;
    TNqUdp udp;
    int port = freePort(SOCK_DGRAM);
    Endpoint()
    {
        udp.OnNotify = [this](const std::string &t) { log.add("notify " + t); };
        udp.OnData = [this](const char *d, std::int32_t size, const std::string &address,
                            const std::string &port) {
            log.add(bytes(d, static_cast<std::size_t>(size)) + " from " + address + ":" + port);
        };
    }
    void listen() { udp.SetListenPort(std::to_string(port)); }
    std::string from(const Endpoint &other) const
    {
        return " from 127.0.0.1:" + std::to_string(other.port);
    }
};

// A plain datagram socket on a kernel-chosen port.
struct RawUdp {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    RawUdp() : port(bindLoopback(fd)) {}
    ~RawUdp() { ::close(fd); }
    std::string receive() const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return "(nothing)";
        char buffer[256];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    void sendTo(int toPort, const std::string &data) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(toPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
};

} // namespace

TEST(Udp, EndpointHearsItsOwnDatagram)
{
    Endpoint e;
    e.udp.SetDestAddress("localhost");
    e.udp.SetDestPort(std::to_string(e.port));
    e.listen();
    EXPECT_EQ(e.udp.GetDestAddress(), "127.0.0.1");
    EXPECT_TRUE(e.udp.Send("Send this by UDP\r\n"));
    EXPECT_TRUE(e.log.waitFor(std::string("Send this by UDP\r\n\0", 19) + e.from(e)));
}

TEST(Udp, ReplyGoesToTheLastSenderAndSoDoLaterSends)
{
    RawUdp configured;
    Endpoint a, b;
    a.listen();
    b.listen();
    a.udp.SetDestAddress("127.0.0.1");
    a.udp.SetDestPort(std::to_string(configured.port));
    EXPECT_TRUE(a.udp.Reply("before")); // nothing received yet: the configured destination
    EXPECT_EQ(configured.receive(), std::string("before\0", 7));

    b.udp.SetDestAddress("localhost");
    b.udp.SetDestPort(std::to_string(a.port));
    b.udp.Send("ping");
    ASSERT_TRUE(a.log.waitFor(std::string("ping\0", 5) + a.from(b)));
    EXPECT_EQ(a.udp.GetRemotePort(), std::to_string(b.port));
    a.udp.Reply("pong");
    EXPECT_TRUE(b.log.waitFor(std::string("pong\0", 5) + b.from(a)));
    a.udp.Send("later");
    EXPECT_TRUE(b.log.waitFor(std::string("later\0", 6) + b.from(a)));
    EXPECT_EQ(a.udp.GetDestPort(), std::to_string(configured.port));
}

TEST(Udp, SendNeedsADestination)
{
    TNqUdp udp;
    EXPECT_EQ(errorOf([&] { udp.Send("x"); }), "Destination-address not set.");
    udp.SetDestAddress("127.0.0.1");
    EXPECT_EQ(errorOf([&] { udp.Reply("x"); }), "Destination-port not set");
    EXPECT_EQ(errorOf([&] { udp.SetDestAddress("no-such-host.invalid"); }),
              "Invalid address: no-such-host.invalid");
    EXPECT_EQ(errorOf([&] { udp.SetDestPort(" 1-5 "); }), "Invalid port: 1-5");
}

TEST(Udp, DestinationPortAbove65535UsesItsLow16Bits)
{
    RawUdp target;
    TNqUdp udp;
    udp.SetDestAddress("127.0.0.1");
    const std::string text = std::to_string(target.port + 65536);
    udp.SetDestPort(text);
    EXPECT_EQ(udp.GetDestPort(), text);
    udp.Send("wrapped");
    EXPECT_EQ(target.receive(), std::string("wrapped\0", 8));
}

TEST(Udp, PortInUseIsReportedAndAFreePortRecovers)
{
    RawUdp holder;
    Endpoint e;
    e.udp.SetListenPort(std::to_string(holder.port));
    EXPECT_TRUE(e.log.waitFor("notify Address already in use"));
    EXPECT_TRUE(e.udp.Suspended());

    EXPECT_EQ(errorOf([&] { e.udp.SetListenPort("   "); }), "UDP Server-port not set");
    EXPECT_TRUE(e.udp.Suspended());

    e.listen();
    RawUdp sender;
    sender.sendTo(e.port, ""); // a datagram of 0 bytes raises nothing
    sender.sendTo(e.port, "hello");
    EXPECT_TRUE(e.log.waitFor("hello from 127.0.0.1:" + std::to_string(sender.port)));
    EXPECT_EQ(e.log.lines.size(), 2u);
}

TEST(Udp, ListenPortChangesWhileRunningAndDestructionIsPrompt)
{
    auto e = std::make_unique<Endpoint>();
    e->listen();
    RawUdp sender;
    sender.sendTo(e->port, "one");
    ASSERT_TRUE(e->log.waitFor("one from 127.0.0.1:" + std::to_string(sender.port)));
    const int oldPort = e->port;
    e->port = freePort(SOCK_DGRAM);
    e->listen();
    sender.sendTo(oldPort, "lost");
    sender.sendTo(e->port, "two");
    ASSERT_TRUE(e->log.waitFor("two from 127.0.0.1:" + std::to_string(sender.port)));
    EXPECT_EQ(e->log.lines.size(), 2u);

    serveFor(20ms);
    const auto start = std::chrono::steady_clock::now();
    e.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Udp, SlowHandlersGetEachDatagramWholeAndInOrder)
{
    Endpoint e;
    std::vector<std::string> got;
    e.udp.OnData = [&](const char *d, std::int32_t size, const std::string &, const std::string &) {
        // Slower than the datagrams come: the next one is waiting while this handler reads.
        std::this_thread::sleep_for(1ms);
        got.push_back(bytes(d, static_cast<std::size_t>(size)));
    };
    e.listen();
    RawUdp sender;
    std::vector<std::string> sent;
    for (int i = 1; i <= 40; ++i) {
        sent.push_back("datagram " + std::string(std::size_t(i % 7), '.') + std::to_string(i));
        sender.sendTo(e.port, sent.back());
    }
    ASSERT_TRUE(serveUntil([&] { return got.size() >= sent.size(); }));
    EXPECT_EQ(got, sent);
}

TEST(Udp, FailingDataHandlerEndsTheWorkerAfterOneNotification)
{
    Endpoint e;
    e.udp.OnData = [&](const char *d, std::int32_t size, const std::string &, const std::string &) {
        const std::string text = bytes(d, static_cast<std::size_t>(size));
        if (text == "two")
            throw std::runtime_error("bad datagram");
        e.log.add(text);
    };
    e.listen();
    RawUdp sender;
    for (const char *text : {"one", "two", "three"})
        sender.sendTo(e.port, text);
    ASSERT_TRUE(e.log.waitFor("notify Exception: bad datagram"));
    serveFor(50ms);
    EXPECT_EQ(e.log.lines, (std::vector<std::string>{"one", "notify Exception: bad datagram"}));
}

// The worker waited for the handler to return, and the destructor for the worker.
TEST(Udp, EndpointDestroyedInsideItsOwnHandlerEndsAtOnce)
{
    auto udp = std::make_unique<TNqUdp>();
    bool dropped = false;
    udp->OnData = [&udp, &dropped](const char *, std::int32_t, const std::string &,
                                   const std::string &) {
        dropped = true;
        udp.reset();
    };
    const int port = freePort(SOCK_DGRAM);
    udp->SetListenPort(std::to_string(port));
    RawUdp sender;
    sender.sendTo(port, "bye");
    sender.sendTo(port, "unheard");
    EXPECT_TRUE(serveUntil([&] { return dropped; }));
    EXPECT_EQ(udp, nullptr);
}
