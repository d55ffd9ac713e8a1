// IPC framing and handshake, checked byte for byte against peers that speak the wire by hand.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace nqtest;

namespace {

const std::string serverHello = ipcHeader("TNqIPC_Server", "v 1.0", 0);
const std::string clientHello = ipcHeader("TNqIPC_Client", "v 1.0", 0);

std::string text0(const std::string &text)
{
    return text + std::string(1, '\0');
}

// An IPC server run by hand: accepts one client, checks its hello and answers with `answer`.
std::future<RawPeer> handServer(const RawListener &listener, std::string answer = serverHello)
{
    return std::async(std::launch::async, [&listener, answer] {
        RawPeer peer = listener.accept();
        EXPECT_EQ(peer.receive(24), clientHello);
        peer.send(answer);
        return peer;
    });
}

struct IpcServerFixture : ::testing::Test {
    EventLog log;
    TNqIpcServer server;
    int port = 0;
    void SetUp() override
    {
        wire(server, log);
        port = startOnFreePort(server);
    }
    RawPeer handClient()
    {
        RawPeer peer = RawPeer::connectTo(port);
        peer.send(clientHello);
        EXPECT_EQ(peer.receive(24), serverHello);
        return peer;
    }
};

struct IpcClientFixture : ::testing::Test {
    EventLog log;
    TNqIpcClient client;
    RawListener listener;
    RawPeer server;
    void SetUp() override
    {
        wire(client, log);
        client.SetServerAddress("localhost");
        client.SetServerPort(std::to_string(listener.port()));
        auto accepted = handServer(listener);
        ASSERT_TRUE(client.Connect());
        server = accepted.get();
    }
};

} // namespace

TEST_F(IpcServerFixture, HelloBothWaysThenFramedTextsEachWay)
{
    RawPeer peer = handClient();
    ASSERT_TRUE(log.waitFor("new 0"));
    peer.send(ipcFrame("TNqIPC_Client", text0("Send this by IPC")));
    EXPECT_TRUE(log.waitFor("data 0 " + text0("Send this by IPC")));

    EXPECT_TRUE(server.SendToClient("hi", 0));
    EXPECT_EQ(peer.receive(27), ipcFrame("TNqIPC_Server", text0("hi")));
    EXPECT_TRUE(server.SendToClient("", 0));
    EXPECT_EQ(peer.receive(25), ipcFrame("TNqIPC_Server", text0("")));
}

TEST_F(IpcServerFixture, HelloArrivingInPiecesIsWaitedFor)
{
    RawPeer peer = RawPeer::connectTo(port);
    peer.send(clientHello.substr(0, 10));
    std::this_thread::sleep_for(50ms);
    peer.send(clientHello.substr(10));
    EXPECT_EQ(peer.receive(24), serverHello);
    EXPECT_TRUE(log.waitFor("new 0"));
}

TEST_F(IpcServerFixture, BadHellosAreReportedAndRefused)
{
    const std::pair<std::string, std::string> cases[] = {
        {ipcHeader("TNqIPC_Server", "v 1.0", 0), "Not connected to an IPC-client"},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", "Not connected to an IPC-client"},
        {ipcHeader("TNqIPC_Client", "v 1.1", 0), "IPC-server has wrong version number"},
        {ipcHeader("TNqIPC_Client", "v 1.0", 5), "IPC-server sent an illegal message"},
    };
    for (const auto &[hello, report] : cases) {
        log.lines.clear();
        RawPeer peer = RawPeer::connectTo(port);
        peer.send(hello);
        EXPECT_TRUE(log.waitFor("notify " + report)) << report;
        EXPECT_TRUE(peer.closedByPeer()) << report;
        serveFor(20ms);
        EXPECT_EQ(log.lines, std::vector<std::string>{"notify " + report});
    }
    // The refused connections left closed slots; a real client takes the first.
    RawPeer good = handClient();
    EXPECT_TRUE(log.waitFor("new 0"));
}

TEST_F(IpcServerFixture, SilentPlainPeerIsDroppedAfterFiveSecondsAndItsSlotReused)
{
    RawPeer silent = RawPeer::connectTo(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedByPeer(7000ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 6500ms);
    serveFor(20ms);
    EXPECT_TRUE(log.lines.empty());
    RawPeer good = handClient();
    EXPECT_TRUE(log.waitFor("new 0"));
}

TEST_F(IpcServerFixture, OversizedOrNegativeSizeClosesTheConnection)
{
    for (std::int32_t size : {IpcMaxMessageSize + 1, -1}) {
        log.lines.clear();
        RawPeer peer = handClient();
        ASSERT_TRUE(serveUntil([&] { return !log.lines.empty(); }));
        const std::string n = log.lines[0].substr(4);
        peer.send(ipcHeader("TNqIPC_Client", "v 1.0", size));
        EXPECT_TRUE(log.waitFor("notify IPC-server sent an illegal message, iSize 24, iMessSize: " +
                                std::to_string(size)));
        EXPECT_TRUE(log.waitFor("aborted " + n));
        EXPECT_TRUE(peer.closedByPeer());
    }
}

TEST_F(IpcClientFixture, StreamIsCutIntoWholeMessagesWhateverTheBlocks)
{
    const std::string a = ipcFrame("TNqIPC_Server", "first");
    const std::string b = ipcFrame("TNqIPC_Server", text0("second"));
    server.send(a + b); // two messages in one block
    ASSERT_TRUE(log.waitFor("data " + text0("second")));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"data first", "data " + text0("second")}));

    // One message over three blocks: header, rest of header with some payload, the rest.
    log.lines.clear();
    const std::string c = ipcFrame("TNqIPC_Server", "split message");
    for (const auto &piece : {c.substr(0, 10), c.substr(10, 20), c.substr(30)}) {
        server.send(piece);
        serveFor(30ms);
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{"data split message"});

    // An empty message followed by the start of the next header: nothing handed out until the
    // next block completes that header.
    log.lines.clear();
    const std::string d = ipcFrame("TNqIPC_Server", "after empty");
    server.send(ipcHeader("TNqIPC_Server", "v 1.0", 0) + d.substr(0, 6));
    serveFor(50ms);
    EXPECT_TRUE(log.lines.empty());
    server.send(d.substr(6));
    EXPECT_TRUE(log.waitFor("data after empty"));
}

TEST_F(IpcClientFixture, WrongIdentityInTheStreamIsReportedAndTheBlockDropped)
{
    server.send(ipcFrame("TNqIPC_Server", "abc"));
    ASSERT_TRUE(log.waitFor("data abc"));
    serveFor(30ms);
    server.send(ipcFrame("TNqIPC_Client", "xyz123"));
    EXPECT_TRUE(log.waitFor("notify IPC-server sent an illegal message, iSize 30, iMessSize: 3"));
    server.send(ipcFrame("TNqIPC_Server", "still open"));
    EXPECT_TRUE(log.waitFor("data still open"));
    EXPECT_TRUE(client.Send("x"));
    EXPECT_EQ(server.receive(26), ipcFrame("TNqIPC_Client", text0("x")));
}

TEST(IpcClient, WrongServerHelloFailsTheConnect)
{
    const std::pair<std::string, std::string> cases[] = {
        {ipcHeader("TNqIPC_Server", "v 1.1", 0), "IPC-server has wrong version number"},
        {ipcHeader("TNqIPC_Client", "v 1.0", 0), "Not connected to an IPC-server"},
    };
    for (const auto &[answer, report] : cases) {
        RawListener listener;
        TNqIpcClient client;
        EventLog log;
        wire(client, log);
        client.SetServerAddress("127.0.0.1");
        client.SetServerPort(std::to_string(listener.port()));
        auto accepted = handServer(listener, answer);
        EXPECT_FALSE(client.Connect());
        RawPeer server = accepted.get();
        EXPECT_FALSE(client.IsConnected());
        EXPECT_TRUE(server.closedByPeer());
        EXPECT_EQ(log.lines, std::vector<std::string>{"notify " + report});
    }
}

TEST(IpcClient, AgainstAPlainTcpServerGivesUpAfterFiveSeconds)
{
    EventLog serverLog, clientLog;
    TNqTcpServer server;
    wire(server, serverLog);
    const int port = startOnFreePort(server);
    TNqIpcClient client;
    wire(client, clientLog);
    aim(client, port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_TRUE(serverLog.waitFor("aborted 0"));
    EXPECT_EQ(serverLog.lines,
              (std::vector<std::string>{"new 0", "data 0 " + clientHello, "aborted 0"}));
    EXPECT_TRUE(clientLog.lines.empty());
}

TEST(Ipc, ClientAndServerOfTheLibraryTalk)
{
    EventLog serverLog, clientLog;
    auto owned = std::make_unique<TNqIpcServer>();
    TNqIpcServer &server = *owned;
    wire(server, serverLog);
    const int port = freePort();
    server.SetListenPort(std::to_string(port));
    server.Start();
    auto client = std::make_unique<TNqIpcClient>();
    wire(*client, clientLog);
    client->SetServerAddress("localhost");
    client->SetServerPort(std::to_string(port));
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(serverLog.waitFor("new 0"));
    for (int i = 0; i < 3; ++i)
        client->Send("Send this by IPC");
    EXPECT_TRUE(
        serveUntil([&] { return serverLog.count("data 0 " + text0("Send this by IPC")) == 3; }));
    server.SendToClient("reply", 0);
    EXPECT_TRUE(clientLog.waitFor("data " + text0("reply")));

    serveFor(20ms);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(serverLog.waitFor("aborted 0"));
    EXPECT_TRUE(clientLog.lines.size() == 1u);

    RawPeer other = RawPeer::connectTo(port);
    other.send(clientHello);
    ASSERT_EQ(other.receive(24), serverHello);
    ASSERT_TRUE(serverLog.waitFor("new 0") &&
                serveUntil([&] { return serverLog.count("new 0") == 2; }));
    serveFor(20ms);
    const auto stop = std::chrono::steady_clock::now();
    owned.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 200ms);
    EXPECT_TRUE(other.closedByPeer());
}
