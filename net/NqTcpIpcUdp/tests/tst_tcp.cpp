// TCP server and client against raw peers and against each other.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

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
