// TCP server and client against raw peers and against each other.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace nqtest;

namespace {

struct ServerFixture : ::testing::Test {
    EventLog log;
    TNqTcpServer server;
    int port = 0;
    void SetUp() override
    {
        wire(server, log);
        port = startOnFreePort(server);
    }
};

} // namespace

TEST_F(ServerFixture, NumbersClientsAndHandsAClosedSlotToTheNextClient)
{
    RawPeer a = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    RawPeer b = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 1"));
    EXPECT_EQ(server.GetClientPort(0), std::to_string(a.localPort()));
    EXPECT_EQ(server.GetClientAddress(1), "127.0.0.1");

    a.close();
    ASSERT_TRUE(log.waitFor("aborted 0"));
    EXPECT_EQ(errorOf([&] { server.GetClientPort(0); }), "Connection is closed for descr: 0");
    EXPECT_EQ(errorOf([&] { server.SendToClient("x", 0); }), "Connection is closed for descr: 0");

    RawPeer c = RawPeer::connectTo(port);
    ASSERT_TRUE(serveUntil([&] { return log.count("new 0") == 2; }));
    EXPECT_EQ(server.GetClientPort(0), std::to_string(c.localPort()));
    EXPECT_EQ(server.GetClientPort(1), std::to_string(b.localPort()));
    b.send("from b");
    EXPECT_TRUE(log.waitFor("data 1 from b"));
}

TEST_F(ServerFixture, SendToClientAddsTheZeroByteAndChecksTheNumber)
{
    RawPeer peer = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    EXPECT_TRUE(server.SendToClient("", 0));
    EXPECT_EQ(peer.receive(1), std::string(1, '\0'));
    EXPECT_TRUE(server.SendToClient("abc", 0));
    EXPECT_EQ(peer.receive(4), std::string("abc\0", 4));
    for (int bad : {5, 1, -1})
        EXPECT_EQ(errorOf([&] { server.SendToClient("x", bad); }),
                  "Invalid descriptor (out of bounds)")
            << bad;
}

TEST_F(ServerFixture, DepartingClientIsClosedBeforeItsAbortEvent)
{
    std::string portSeenInHandler;
    server.OnClientAborted = [&](std::int32_t n) {
        portSeenInHandler = errorOf([&] { server.GetClientPort(n); });
        log.add("aborted " + std::to_string(n));
    };
    RawPeer peer = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    peer.close();
    ASSERT_TRUE(log.waitFor("aborted 0"));
    EXPECT_EQ(portSeenInHandler, "Connection is closed for descr: 0");
}

TEST_F(ServerFixture, PortChangeKeepsConnectedClients)
{
    RawPeer a = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    const int newPort = freePort();
    server.SetListenPort(std::to_string(newPort));
    EXPECT_FALSE(RawPeer::connectTo(port).valid());
    RawPeer b = RawPeer::connectTo(newPort);
    ASSERT_TRUE(log.waitFor("new 1"));
    a.send("still here");
    EXPECT_TRUE(log.waitFor("data 0 still here"));
    EXPECT_EQ(log.count("aborted 0"), 0u);
}

TEST(TcpServer, StartRules)
{
    TNqTcpServer server;
    EXPECT_EQ(errorOf([&] { server.Start(); }), "Server-port not set");
    const int port = freePort();
    server.SetListenPort(std::to_string(port)); // stores only
    EXPECT_FALSE(RawPeer::connectTo(port).valid());
    server.Start();
    server.Start(); // running already: nothing happens
    EXPECT_TRUE(RawPeer::connectTo(port).valid());

    RawListener holder;
    TNqTcpServer second;
    second.SetListenPort(std::to_string(holder.port()));
    EXPECT_EQ(errorOf([&] { second.Start(); }), "Address already in use");
    EXPECT_TRUE(second.Suspended());
}

TEST(TcpServer, DestructionClosesClientsWithoutAbortEventsAndPromptly)
{
    EventLog log;
    RawPeer peer;
    auto server = std::make_unique<TNqTcpServer>();
    wire(*server, log);
    const int port = freePort();
    server->SetListenPort(std::to_string(port));
    server->Start();
    peer = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    serveFor(20ms); // both workers are now inside their one-second waits
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_EQ(log.count("aborted 0"), 0u);
}

TEST(TcpClient, ConnectFailures)
{
    TNqTcpClient client;
    EXPECT_EQ(errorOf([&] { client.Send("x"); }), "No connection established");
    client.SetServerAddress("localhost");
    EXPECT_EQ(errorOf([&] { client.Connect(); }), "Server-port not set");

    TNqTcpClient noAddress;
    noAddress.SetServerPort(std::to_string(freePort()));
    EXPECT_FALSE(noAddress.Connect());

    client.SetServerPort(std::to_string(freePort())); // nobody listens there
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.GetServerPort(), "<unset>");
    EXPECT_EQ(errorOf([&] { client.Connect(); }), "Server-port not set");
}

TEST(TcpClient, TalksToARawServerAndReconnectsAfterItLeaves)
{
    RawListener listener;
    TNqTcpClient client;
    EventLog log;
    wire(client, log);
    client.SetServerAddress("localhost");
    client.SetServerPort(std::to_string(listener.port()));
    const int descriptors = openDescriptors();
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.Connect()); // connected already: nothing changes
    RawPeer server = listener.accept();
    EXPECT_EQ(client.GetServerPort(), std::to_string(listener.port()));

    EXPECT_TRUE(client.Send("abc"));
    EXPECT_EQ(server.receive(4), std::string("abc\0", 4));
    EXPECT_TRUE(client.Send(""));
    EXPECT_EQ(server.receive(1), std::string(1, '\0'));
    server.send("hello");
    EXPECT_TRUE(log.waitFor("data hello"));

    server.close();
    ASSERT_TRUE(log.waitFor("gone"));
    serveFor(50ms);
    EXPECT_EQ(log.count("gone"), 1u);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetServerAddress(), "<unknown>");
    EXPECT_EQ(client.GetServerPort(), "<unset>");
    EXPECT_EQ(openDescriptors(), descriptors); // closed, not only shut down

    client.SetServerPort(std::to_string(listener.port()));
    ASSERT_TRUE(client.Connect());
    RawPeer again = listener.accept();
    again.send("again");
    EXPECT_TRUE(log.waitFor("data again"));

    client.SetServerPort(std::to_string(listener.port())); // drops the connection
    EXPECT_EQ(log.count("gone"), 2u);
    EXPECT_TRUE(again.closedByPeer());
}

TEST(TcpClient, DestructionClosesWithoutDisconnectEvent)
{
    RawListener listener;
    EventLog log;
    RawPeer server;
    auto client = std::make_unique<TNqTcpClient>();
    wire(*client, log);
    client->SetServerAddress("127.0.0.1");
    client->SetServerPort(std::to_string(listener.port()));
    ASSERT_TRUE(client->Connect());
    server = listener.accept();
    serveFor(20ms);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(server.closedByPeer());
    EXPECT_TRUE(log.lines.empty());
}

TEST(Tcp, ClientAndServerOfTheLibraryTalk)
{
    EventLog serverLog, clientLog;
    TNqTcpServer server;
    wire(server, serverLog);
    const int port = startOnFreePort(server);
    TNqTcpClient client;
    wire(client, clientLog);
    aim(client, port);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(serverLog.waitFor("new 0"));
    client.Send("Send this by TCP\r\n");
    EXPECT_TRUE(serverLog.waitFor("data 0 " + std::string("Send this by TCP\r\n\0", 19)));
    server.SendToClient("back", 0);
    EXPECT_TRUE(clientLog.waitFor("data " + std::string("back\0", 5)));
}

TEST_F(ServerFixture, ClientsBeyondTheSixtyFourthAreServedToo)
{
    std::vector<RawPeer> peers;
    for (int i = 0; i < 70; ++i) {
        peers.push_back(RawPeer::connectTo(port));
        ASSERT_TRUE(log.waitFor("new " + std::to_string(i)));
    }
    peers.back().send("last");
    EXPECT_TRUE(log.waitFor("data 69 last"));
}

// Both lean on POSIX: a descriptor limit the test can lower (Windows has none per process), and
// non-blocking connects made by hand. On Windows they say so rather than vanish from the list.
TEST_F(ServerFixture, OutOfDescriptorsIsReportedOnceWithoutSpinningAndAcceptingResumes)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Windows has no per-process descriptor limit to run out of";
#else
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        std::vector<int> fillers;
        ~Restore()
        {
            for (int fd : fillers)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } restore{saved, {}};
    // Every descriptor but one taken; the peer takes the last one, the server finds none.
    for (int fd; (fd = ::dup(0)) >= 0;)
        restore.fillers.push_back(fd);
    ::close(restore.fillers.back());
    restore.fillers.pop_back();
    RawPeer peer = RawPeer::connectTo(port);
    ASSERT_TRUE(peer.valid());

    ASSERT_TRUE(log.waitFor("notify Too many open files"));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    serveFor(1500ms);
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage &r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // A server retrying a readable listening socket would burn the whole 1.5 s.
    EXPECT_LT(cpu(after) - cpu(before), 0.3);
    EXPECT_EQ(log.lines, std::vector<std::string>{"notify Too many open files"});

    for (int fd : restore.fillers)
        ::close(fd);
    restore.fillers.clear();
    EXPECT_TRUE(log.waitFor("new 0"));
    peer.send("in at last");
    EXPECT_TRUE(log.waitFor("data 0 in at last"));
#endif
}

TEST_F(ServerFixture, HundredConnectsAtOnceAreAllTakenWithoutRetries)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the connects are made non-blocking with poll(), by hand";
#else
    // A short accept queue drops SYNs, which the kernel retries only a second later.
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
        fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fds.back(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    std::vector<pollfd> waiting;
    for (int fd : fds)
        waiting.push_back({fd, POLLOUT, 0});
    std::size_t connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + 700ms;
    while (connected < fds.size() && std::chrono::steady_clock::now() < deadline) {
        ::poll(waiting.data(), waiting.size(), 50);
        connected = 0;
        for (auto &p : waiting) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            connected += (p.revents & POLLOUT) && error == 0;
        }
    }
    EXPECT_EQ(connected, fds.size());
    EXPECT_TRUE(log.waitFor("new 99"));
    for (int fd : fds)
        ::close(fd);
#endif
}

TEST_F(ServerFixture, OneBufferBeyondTheQueueLimitIsTakenWholeAndHoldsUpNobody)
{
    RawPeer slow = RawPeer::connectTo(port);
    ASSERT_TRUE(log.waitFor("new 0"));
    std::string big(20 << 20, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('0' + (i / 4096) % 10);
    static_assert((20 << 20) > TNqBlockSocket::SendQueueLimit);
    EXPECT_TRUE(server.SendBufferToClient(big.data(), static_cast<std::int32_t>(big.size()), 0));
    // While the peer has taken next to nothing of it, another client is accepted and served.
    RawPeer other = RawPeer::connectTo(port);
    EXPECT_TRUE(log.waitFor("new 1", 2s));
    other.send("meanwhile");
    EXPECT_TRUE(log.waitFor("data 1 meanwhile", 2s));
    std::string got;
    while (got.size() < big.size()) {
        const std::string piece = slow.receive(big.size() - got.size(), 2000ms);
        if (piece.empty())
            break;
        got += piece;
        serveFor(0ms);
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_FALSE(log.has("aborted 0"));
}

namespace {
void departureOfTheServer(const std::function<void()> &fail, const std::string &notice);
} // namespace

// Also the library's own "No connection established" (a send to a client that has gone): the
// worker must not take it for its own read finding the socket closed, and go on.
TEST(Tcp, ExceptionsOfDepartureHandlersEndTheWorkerWithOneNotification)
{
    const std::function<void()> throwers[] = {[] { throw std::runtime_error("boom"); },
                                              [] { throw ENqNotConnected(); }};
    for (const auto &fail : throwers) {
        const std::string notice = "notify Exception: " + errorOf(fail);
        SCOPED_TRACE(notice);
        // The server's connection worker, when a client leaves.
        {
            EventLog log;
            TNqTcpServer server;
            wire(server, log);
            server.OnClientAborted = [&fail](std::int32_t) { fail(); };
            const int port = startOnFreePort(server);
            RawPeer a = RawPeer::connectTo(port);
            ASSERT_TRUE(log.waitFor("new 0"));
            a.close();
            EXPECT_TRUE(log.waitFor(notice));
            // The connection worker has ended: a new client is still accepted, its data not
            // read.
            RawPeer b = RawPeer::connectTo(port);
            EXPECT_TRUE(serveUntil([&] { return log.count("new 0") == 2; }));
            b.send("unheard");
            serveFor(300ms);
            EXPECT_EQ(log.lines, (std::vector<std::string>{"new 0", notice, "new 0"}));
        }
        departureOfTheServer(fail, notice);
    }
}

namespace {

// The client worker, when its server leaves; plain and IPC.
void departureOfTheServer(const std::function<void()> &fail, const std::string &notice)
{
    for (const bool ipc : {false, true}) {
        SCOPED_TRACE(ipc ? "ipc" : "tcp");
        EventLog log;
        std::unique_ptr<TNqTcpClient> client;
        if (ipc)
            client = std::make_unique<TNqIpcClient>();
        else
            client = std::make_unique<TNqTcpClient>();
        wire(*client, log);
        client->OnDisconnect = [&fail] { fail(); };
        RawListener listener;
        aim(*client, listener.port());
        auto accepted = std::async(std::launch::async, [&] {
            RawPeer peer = listener.accept();
            if (ipc && peer.receive(24).size() == 24)
                peer.send(ipcHeader("TNqIPC_Server", "v 1.0", 0));
            return peer;
        });
        ASSERT_TRUE(client->Connect());
        accepted.get().close();
        EXPECT_TRUE(log.waitFor(notice));
        serveFor(100ms);
        EXPECT_EQ(log.lines, std::vector<std::string>{notice});
    }
}

} // namespace

// Dropping an object from one of its own handlers: the worker waited for that handler to
// return, and the destructor for the worker. A handler that destroys its object touches
// nothing of it afterwards, captures included: they went with it.
TEST(Tcp, ObjectsDestroyedInsideTheirOwnHandlersEndAtOnce)
{
    // The server, on its first client (the accept worker waits for this handler), and on its
    // first client leaving (the connection worker does).
    for (const bool onDeparture : {false, true}) {
        SCOPED_TRACE(onDeparture ? "on departure" : "on arrival");
        auto server = std::make_unique<TNqTcpServer>();
        bool arrived = false, dropped = false;
        const auto drop = [&server, &dropped](std::int32_t) {
            dropped = true;
            server.reset();
        };
        if (onDeparture) {
            server->OnNewClient = [&arrived](std::int32_t) { arrived = true; };
            server->OnClientAborted = drop;
        } else {
            server->OnNewClient = drop;
        }
        const int port = startOnFreePort(*server);
        RawPeer peer = RawPeer::connectTo(port);
        if (onDeparture) {
            ASSERT_TRUE(serveUntil([&] { return arrived; }));
            peer.close();
        }
        EXPECT_TRUE(serveUntil([&] { return dropped; }));
        EXPECT_EQ(server, nullptr);
        if (!onDeparture) { // the server's end closed its client too
            EXPECT_EQ(peer.receive(1), "");
        }
    }
    // The client, when its server leaves.
    auto client = std::make_unique<TNqTcpClient>();
    bool dropped = false;
    client->OnDisconnect = [&client, &dropped] {
        dropped = true;
        client.reset();
    };
    RawListener listener;
    aim(*client, listener.port());
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_TRUE(client->Connect());
    accepted.get().close();
    EXPECT_TRUE(serveUntil([&] { return dropped; }));
    EXPECT_EQ(client, nullptr);
}

// The same from a data handler, written as an application would: quit on one text, answer
// the others. More data is already waiting when it quits; the handler must not be entered
// again from inside the destructor, where its object is already gone. The peer sends that
// data from inside the handler: sent before, on a busy machine it could join the quit text in
// one read, whose handler would then see no quit at all.
TEST(Tcp, DataHandlersThatDestroyTheirObjectAreNotEnteredAgain)
{
    const std::string quit("quit", 5);
    {
        SCOPED_TRACE("server");
        auto server = std::make_unique<TNqTcpServer>();
        RawPeer peer;
        int entries = 0;
        server->OnClientData = [&](const char *d, std::int32_t size, std::int32_t n) {
            ++entries;
            if (bytes(d, static_cast<std::size_t>(size)) == quit) {
                // Waiting in the socket when the worker is let go.
                peer.send("more");
                std::this_thread::sleep_for(50ms);
                server.reset();
            } else {
                server->SendToClient("answer", n);
            }
        };
        peer = RawPeer::connectTo(startOnFreePort(*server));
        peer.send(quit);
        EXPECT_TRUE(serveUntil([&] { return server == nullptr; }));
        serveFor(100ms);
        EXPECT_EQ(entries, 1);
    }
    SCOPED_TRACE("client");
    auto client = std::make_unique<TNqTcpClient>();
    RawPeer server;
    int entries = 0;
    client->OnServerData = [&](const char *d, std::int32_t size) {
        ++entries;
        if (bytes(d, static_cast<std::size_t>(size)) == quit) {
            server.send("more");
            std::this_thread::sleep_for(50ms);
            client.reset();
        } else {
            client->Send("answer");
        }
    };
    RawListener listener;
    aim(*client, listener.port());
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_TRUE(client->Connect());
    server = accepted.get();
    server.send(quit);
    EXPECT_TRUE(serveUntil([&] { return client == nullptr; }));
    serveFor(100ms);
    EXPECT_EQ(entries, 1);
}
