// The UDP endpoint: its own datagrams, replies to the last sender, its errors, and bursts that
// arrive while the GUI thread is busy.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace nqtest;

#ifndef _WIN32
namespace {
// The most receive buffer this process's sockets are granted, whatever they ask for; 0 leaves it
// to the system. A system that grants little, made at the lowest level.
std::atomic<int> receiveBufferGranted{0};
} // namespace

// Every setsockopt of this program comes here first, the library's included.
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    using Real = int (*)(int, int, int, const void *, socklen_t);
    static const Real real = [] {
        Real f = nullptr;
        void *symbol = ::dlsym(RTLD_NEXT, "setsockopt");
        std::memcpy(&f, &symbol, sizeof f);
        return f;
    }();
    const int granted = receiveBufferGranted.load();
    if (granted > 0 && level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE) &&
        length == sizeof(int)) {
        const int bytes = std::min(*static_cast<const int *>(value), granted);
        return real(fd, level, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return real(fd, level, name, value, length);
}
#endif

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
    Socket fd = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    RawUdp() : port(bindLoopback(fd)) {}
    ~RawUdp() { winsock::closesocket(fd); }
    std::string receive(int timeoutMs = 5000) const
    {
        if (!readableWithin(fd, std::chrono::milliseconds(timeoutMs)))
            return "(nothing)";
        char buffer[256];
        const int n = winsock::recv(fd, buffer, sizeof buffer, 0);
        return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
    void sendTo(int toPort, const std::string &data) const
    {
        winsock::sendto(fd, data.data(), static_cast<int>(data.size()), 0,
                        platform::testing::loopbackAddress(toPort));
    }
};

// An endpoint whose GUI thread is busy elsewhere: the test thread serves no handler until it
// says so, and watches the endpoint's socket meanwhile.
struct BusyEndpoint {
    struct Udp : TNqUdp {
        // Stopped before this class is gone, as every worker: its loop calls our virtuals.
        ~Udp() override { Stop(); }
        TNqSocketHandle handle() { return SocketIntf->GetHandle(); }
    };
    struct Got {
        std::string data, address, port, portInsideHandler;
    };

    std::unique_ptr<Udp> udp = std::make_unique<Udp>();
    int port = freePort(SOCK_DGRAM);
    std::vector<Got> got;
    EventLog notes;
    // Each handler answers its datagram with "r" and the datagram's first word.
    bool reply = false;

    BusyEndpoint()
    {
        udp->OnNotify = [this](const std::string &t) { notes.add(t); };
        // The endpoint itself, also while its destructor serves the last handler.
        udp->OnData = [this, self = udp.get()](const char *d, std::int32_t size,
                                               const std::string &address,
                                               const std::string &port) {
            got.push_back(
                {bytes(d, static_cast<std::size_t>(size)), address, port, self->GetRemotePort()});
            if (reply)
                self->Reply(std::string("r").append(got.back().data, 0, got.back().data.find(' ')));
        };
        udp->SetListenPort(std::to_string(port));
    }
    // Bytes the socket still holds (we send no datagram empty).
    int waitingInSocket() const
    {
        std::uint32_t n = 0;
        winsock::pendingBytes(udp->handle(), &n);
        return static_cast<int>(n);
    }
    // Without serving a handler: until the worker has taken every datagram off the socket, or
    // `enough` holds.
    bool awaitTaken(
        const std::function<bool()> &enough = [] { return false; },
        std::chrono::steady_clock::duration timeout = 5s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (waitingInSocket() > 0 && !enough()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(100us);
        }
        return true;
    }
};

// Floods a busy endpoint whose socket holds little with 60,000-byte datagrams numbered from 0,
// more than its queue takes.
struct FloodedEndpoint : BusyEndpoint {
    static constexpr int datagramBytes = 60000;
    static constexpr std::int64_t cost = datagramBytes + TNqUdp::QueuedItemCost;
    // The first is being handed to its handler; the queue takes the next ones while they fit.
    static constexpr int fitting = 1 + static_cast<int>(TNqUdp::ReadAheadLimit / cost);
    static constexpr int sent = fitting + 8;

    RawUdp sender;
    std::int64_t mostQueued = 0;

    static std::string datagram(int number)
    {
        std::string text = std::to_string(number) + ' ';
        return text + std::string(std::size_t(datagramBytes) - text.size(), '#');
    }
    bool flood()
    {
        setIntOption(udp->handle(), SOL_SOCKET, SO_RCVBUF, 64 * 1024);
        auto full = [this] { return udp->QueuedBytes() + cost > TNqUdp::ReadAheadLimit; };
        for (int i = 0; i < sent; ++i) {
            sender.sendTo(port, datagram(i));
            // While the queue has room the worker takes each datagram at once; once it is
            // full, a moment shows whether it leaves them in the socket.
            if (!full()) {
                if (!awaitTaken(full))
                    return false;
            } else {
                awaitTaken([] { return false; }, 20ms);
            }
            mostQueued = std::max(mostQueued, udp->QueuedBytes());
        }
        return true;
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

TEST(Udp, WithABatchIntervalATrickleAndABurstStillArriveWholeAndInOrder)
{
    Endpoint e;
    e.udp.SetBatchInterval(1000);
    EXPECT_EQ(e.udp.GetBatchInterval(), TNqUdp::MaxBatchInterval);
    e.udp.SetBatchInterval(-1);
    EXPECT_EQ(e.udp.GetBatchInterval(), 0);
    e.udp.SetBatchInterval(TNqUdp::MaxBatchInterval);
    e.listen();
    RawUdp sender;
    std::vector<std::string> expected;
    const auto send = [&](int i) {
        const std::string text = "datagram " + std::to_string(i);
        sender.sendTo(e.port, text);
        expected.push_back(text + " from 127.0.0.1:" + std::to_string(sender.port));
    };
    // A few at a time, so that the worker pauses between passes, then more than a light pass
    // takes, which must be read on at once.
    for (int i = 0; i < 10; ++i) {
        send(i);
        serveFor(2ms);
    }
    for (int i = 10; i < 10 + 4 * static_cast<int>(TNqUdp::LightPassItems); ++i)
        send(i);
    ASSERT_TRUE(serveUntil([&] { return e.log.lines.size() >= expected.size(); }));
    EXPECT_EQ(e.log.lines, expected);
}

// A pause between light passes ends before the socket's receive buffer can fill: a steady
// stream that fills a small buffer well within the longest pause still arrives whole.
TEST(Udp, WithASmallReceiveBufferTheBatchPauseEndsBeforeTheBufferFills)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a system that grants a small receive buffer, made here on POSIX only "
                    "(by standing in for setsockopt)";
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a worker slowed down by a sanitizer misses the stream's pace on a busy "
                    "machine; the plain build runs it";
#else
    struct Grant {
        Grant() { receiveBufferGranted = 32 * 1024; }
        ~Grant() { receiveBufferGranted = 0; }
    } grant;
    constexpr std::size_t datagramBytes = 1000;
    const auto datagram = [](int number) {
        std::string text = std::to_string(number) + ' ';
        return text + std::string(datagramBytes - text.size(), '#');
    };
    RawUdp sender;
    // How many such datagrams a socket granted that little holds, as the system counts them.
    int holds = 0;
    {
        RawUdp probe;
        setIntOption(probe.fd, SOL_SOCKET, SO_RCVBUF, TNqUdpSocket::ReceiveBufferWanted);
        for (int i = 0; i < 1000; ++i)
            sender.sendTo(probe.port, datagram(i));
        while (readableWithin(probe.fd, 0ms) && probe.receive() != "(nothing)")
            ++holds;
    }
    ASSERT_GT(holds, 4);

    // A few datagrams at a time, each pass a light one, at a pace that fills the buffer in
    // three quarters of the longest pause: a worker pausing that long loses some every pause.
    const auto pace = std::chrono::microseconds(TNqUdp::MaxBatchInterval * 750) / holds;
    const int count = static_cast<int>(3 * TNqUdp::MaxBatchInterval * 1000 / pace.count());
    const auto lostOfAStream = [&] {
        BusyEndpoint e;
        EXPECT_LE(intOption(e.udp->handle(), SOL_SOCKET, SO_RCVBUF), 2 * receiveBufferGranted);
        e.udp->SetBatchInterval(TNqUdp::MaxBatchInterval);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + i * pace);
            sender.sendTo(e.port, datagram(i));
        }
        EXPECT_TRUE(e.awaitTaken());
        serveUntil([&] { return e.got.size() >= std::size_t(count); }, 1s);
        std::vector<int> lost;
        for (int i = 0, k = 0; i < count; ++i) {
            if (std::size_t(k) < e.got.size() && e.got[std::size_t(k)].data == datagram(i))
                ++k;
            else
                lost.push_back(i);
        }
        return lost;
    };
    // A machine busy elsewhere may keep the worker from the processor for as long as a pause
    // would have been, and the buffer overflows: a stream is tried again then. With the pauses
    // too long, every stream loses some, however often it is tried.
    std::vector<int> lost;
    for (int attempt = 0; attempt < 5 && (attempt == 0 || !lost.empty()); ++attempt)
        lost = lostOfAStream();
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << count << " lost, the first "
                              << lost.front() << "; the buffer holds " << holds;
#endif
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

TEST(Udp, BurstWhileTheGuiThreadIsBusyArrivesWholeAndInOrderEachWithItsSender)
{
    BusyEndpoint e;
    RawUdp configured; // where Reply would go without a sender: nothing may arrive there
    e.udp->SetDestAddress("127.0.0.1");
    e.udp->SetDestPort(std::to_string(configured.port));
    e.reply = true;
    RawUdp senders[3];
    std::vector<std::string> sent, expected;
    std::vector<std::vector<std::string>> repliesDue(3);
    for (int i = 0; i < 300; ++i) {
        const int k = (i + i / 4) % 3;
        sent.push_back(std::to_string(i) + ' ' +
                       std::string(std::size_t(i * 37 % 3000), char('a' + i % 26)));
        senders[k].sendTo(e.port, sent.back());
        const std::string port = std::to_string(senders[k].port);
        expected.push_back(std::to_string(i) + " whole from 127.0.0.1:" + port + ", " + port);
        repliesDue[std::size_t(k)].push_back(
            std::string("r").append(std::to_string(i)).append(1, '\0'));
        // In groups that fit in any system's receive buffer: what the socket drops is no fault
        // of the endpoint's.
        if (i % 16 == 15) {
            ASSERT_TRUE(e.awaitTaken()) << "the worker stopped reading at datagram " << i;
        }
    }
    ASSERT_TRUE(e.awaitTaken());
    ASSERT_TRUE(serveUntil([&] { return e.got.size() >= sent.size(); }))
        << e.got.size() << " arrived, " << e.udp->QueuedBytes() << " bytes queued "
        << testing::PrintToString(e.notes.lines) << " last " << e.got.back().data.substr(0, 8)
        << " waiting " << e.waitingInSocket();

    std::vector<std::string> seen;
    for (const auto &g : e.got) {
        const std::string number = g.data.substr(0, g.data.find(' '));
        const bool whole = std::to_string(seen.size()) == number && g.data == sent[seen.size()];
        seen.push_back(number + (whole ? " whole" : " damaged") + " from " + g.address + ":" +
                       g.port + ", " + g.portInsideHandler);
    }
    EXPECT_EQ(seen, expected);
    // Each reply, made inside the handler, went to that datagram's sender.
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::string> replies;
        // Once one is missing the rest are not waited for at length.
        while (replies.size() < repliesDue[k].size() &&
               (replies.empty() || replies.back() != "(nothing)"))
            replies.push_back(senders[k].receive(replies.empty() ? 5000 : 200));
        EXPECT_EQ(replies, repliesDue[k]) << "sender " << k;
    }
    char stray;
    EXPECT_LT(winsock::recv(configured.fd, &stray, 1, winsock::DontWait), 0);
}

TEST(Udp, ReadAheadStaysWithinItsBoundAndWhatOverflowsIsLostNotReordered)
{
    FloodedEndpoint e;
    ASSERT_TRUE(e.flood());
    EXPECT_LE(e.mostQueued, TNqUdp::ReadAheadLimit);
    EXPECT_GT(e.mostQueued, TNqUdp::ReadAheadLimit - e.cost);

    // The busy spell is over. A last datagram is resent until it gets through the overflow.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        e.sender.sendTo(e.port, "end");
        ended = serveUntil([&] { return !e.got.empty() && e.got.back().data == "end"; }, 50ms);
    }
    ASSERT_TRUE(ended);
    while (!e.got.empty() && e.got.back().data == "end")
        e.got.pop_back();
    std::vector<int> numbers;
    for (const auto &g : e.got) {
        numbers.push_back(std::stoi(g.data));
        EXPECT_EQ(g.data, e.datagram(numbers.back()));
        if (numbers.size() > 1) {
            ASSERT_LT(numbers[numbers.size() - 2], numbers.back()) << "out of order";
        }
    }
    ASSERT_GE(numbers.size(), std::size_t(e.fitting));
    EXPECT_EQ(numbers[std::size_t(e.fitting) - 1], e.fitting - 1) << "the queue lost some";
    EXPECT_LT(numbers.size(), std::size_t(e.sent)) << "nothing overflowed: the test shows nothing";
}

TEST(Udp, EndpointWithAFullQueueIsDestroyedPromptlyAndRaisesNothingMore)
{
    FloodedEndpoint e;
    ASSERT_TRUE(e.flood());
    const auto start = std::chrono::steady_clock::now();
    e.udp.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // At most the handler handed over before the stop.
    serveFor(50ms);
    EXPECT_LE(e.got.size(), 1u);
}

TEST(Udp, EndpointAsksForALargerReceiveBufferForEverySocket)
{
    auto receiveBuffer = [](Socket fd) { return intOption(fd, SOL_SOCKET, SO_RCVBUF); };
    RawUdp plain;
    BusyEndpoint e;
    EXPECT_GT(receiveBuffer(e.udp->handle()), receiveBuffer(plain.fd));
    e.udp->SetListenPort(std::to_string(freePort(SOCK_DGRAM)));
    EXPECT_GT(receiveBuffer(e.udp->handle()), receiveBuffer(plain.fd));
}
