// IPC framing and handshake, checked byte for byte against peers that speak the wire by hand.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace nqtest;

namespace {

const std::string serverHello = ipcHeader("TNqIPC_Server", "v 1.0", 0);
const std::string clientHello = ipcHeader("TNqIPC_Client", "v 1.0", 0);

std::string text0(const std::string &text)
{
    return text + std::string(1, '\0');
}

// Zero-ended texts of different lengths, each telling its place.
std::vector<std::string> numberedTexts(int count)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= count; ++i)
        texts.push_back(
            text0("message " + std::string(std::size_t(i % 7), '.') + std::to_string(i)));
    return texts;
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

// The connection worker reads on while a handler runs: each handler still gets its whole
// message, in order, and a client that leaves right after its last message is reported after it.
TEST_F(IpcServerFixture, SlowHandlersGetEachMessageWholeAndInOrderAndTheDepartureLast)
{
    server.OnClientData = [this](const char *d, std::int32_t size, std::int32_t n) {
        std::this_thread::sleep_for(1ms); // slower than the messages come
        log.add("data " + std::to_string(n) + " " + bytes(d, static_cast<std::size_t>(size)));
    };
    std::vector<std::string> expected{"new 0"};
    {
        RawPeer peer = handClient();
        std::string stream;
        for (const std::string &text : numberedTexts(40)) {
            stream += ipcFrame("TNqIPC_Client", text);
            expected.push_back("data 0 " + text);
        }
        peer.send(stream);
    } // and gone
    expected.push_back("aborted 0");
    ASSERT_TRUE(log.waitFor("aborted 0"));
    EXPECT_EQ(log.lines, expected);
}

TEST_F(IpcServerFixture, FailingDataHandlerEndsTheConnectionWorkerAfterOneNotification)
{
    server.OnClientData = [this](const char *d, std::int32_t size, std::int32_t) {
        const std::string text = bytes(d, static_cast<std::size_t>(size));
        if (text == text0("two"))
            throw std::runtime_error("bad message");
        log.add(text);
    };
    RawPeer peer = handClient();
    ASSERT_TRUE(log.waitFor("new 0"));
    // Nothing follows "two" for a while: the failure itself has to end the worker's wait.
    peer.send(ipcFrame("TNqIPC_Client", text0("one")) + ipcFrame("TNqIPC_Client", text0("two")));
    ASSERT_TRUE(log.waitFor("notify Exception: bad message"));
    peer.send(ipcFrame("TNqIPC_Client", text0("three")));
    serveFor(100ms);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"new 0", text0("one"), "notify Exception: bad message"}));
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

// As on the server: the worker reads on while a handler runs.
TEST_F(IpcClientFixture, SlowHandlersGetEachMessageWholeAndInOrderAndTheDepartureLast)
{
    client.OnServerData = [this](const char *d, std::int32_t size) {
        std::this_thread::sleep_for(1ms); // slower than the messages come
        log.add("data " + bytes(d, static_cast<std::size_t>(size)));
    };
    std::vector<std::string> expected;
    std::string stream;
    for (const std::string &text : numberedTexts(40)) {
        stream += ipcFrame("TNqIPC_Server", text);
        expected.push_back("data " + text);
    }
    server.send(stream);
    server.close();
    expected.push_back("gone");
    ASSERT_TRUE(log.waitFor("gone"));
    EXPECT_EQ(log.lines, expected);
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
    const auto sent = [&] { return serverLog.count("data 0 " + text0("Send this by IPC")); };
    for (int i = 0; i < 4; ++i)
        client->Send("Send this by IPC");
    // Messages that came in together are handed out in one go, between two looks of the
    // condition: the count may step past any number on the way, never past the total.
    EXPECT_TRUE(serveUntil([&] { return sent() == 4; })) << sent() << " arrived";
    server.SendToClient("reply", 0);
    EXPECT_TRUE(clientLog.waitFor("data " + text0("reply")));

    serveFor(20ms);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(serverLog.waitFor("aborted 0"));
    // The departure comes behind every message: none came twice.
    EXPECT_EQ(sent(), 4u);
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

TEST(IpcServer, FramingOfOneConnection)
{
    const std::string a = ipcFrame("TNqIPC_Client", "a");
    const std::string m = ipcFrame("TNqIPC_Client", text0("split message"));
    struct Case {
        const char *name;
        std::vector<std::string> pieces; // sent one after the other, the hello first
        std::vector<std::string> events;
        bool closed;
    };
    const Case cases[] = {
        {"message right behind the hello", {clientHello + a}, {"new 0", "data 0 a"}, false},
        {"two messages and half a third behind the hello",
         {clientHello + a + a + m.substr(0, 30), m.substr(30)},
         {"new 0", "data 0 a", "data 0 a", "data 0 " + text0("split message")},
         false},
        {"header and payload in pieces",
         {clientHello, m.substr(0, 5), m.substr(5, 19), m.substr(24, 3), m.substr(27)},
         {"new 0", "data 0 " + text0("split message")},
         false},
        // Nothing may follow the stray byte: a busy server reads whatever has arrived in one
        // go, and a later message joined to the byte would start a chunk without an identity,
        // which is dropped with a report instead of ending the stream.
        {"stray byte behind a message",
         {clientHello, a + "x"},
         {"new 0", "data 0 a", "notify IPC-server sent an illegal message, iSize 1, iMessSize: 1",
          "aborted 0"},
         true},
        {"bytes that start no header",
         {clientHello, "TNqIPC_Serv"},
         {"new 0", "notify IPC-server sent an illegal message, iSize 11, iMessSize: 0",
          "aborted 0"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        TNqIpcServer server;
        wire(server, log);
        RawPeer peer = RawPeer::connectTo(startOnFreePort(server));
        for (const std::string &piece : c.pieces) {
            peer.send(piece);
            serveFor(30ms);
        }
        EXPECT_EQ(peer.receive(24), serverHello);
        EXPECT_TRUE(serveUntil([&] { return log.lines.size() >= c.events.size(); }));
        serveFor(50ms);
        EXPECT_EQ(log.lines, c.events);
        EXPECT_EQ(peer.closedByPeer(c.closed ? 2000ms : 50ms), c.closed);
    }
}

TEST(IpcServer, SilentConnectionsHoldUpNeitherAcceptsNorOtherHandshakes)
{
    EventLog log;
    TNqIpcServer server;
    wire(server, log);
    const int port = startOnFreePort(server);
    RawPeer silent1 = RawPeer::connectTo(port);
    RawPeer silent2 = RawPeer::connectTo(port);
    serveFor(50ms);
    TNqIpcClient client;
    aim(client, port);
    // Its own handshake gives up after five seconds; two silent peers ahead of it in a
    // one-at-a-time accept loop would take ten.
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(log.waitFor("new 0"));
    EXPECT_TRUE(silent1.closedByPeer(7000ms));
    EXPECT_TRUE(silent2.closedByPeer(1000ms));
    EXPECT_EQ(log.lines, std::vector<std::string>{"new 0"});
}

TEST(IpcClient, ReconnectStartsCleanAndKeepsWhatCameBehindTheHello)
{
    EventLog log;
    TNqIpcClient client;
    wire(client, log);
    RawListener listener;
    aim(client, listener.port());
    auto first = handServer(listener);
    ASSERT_TRUE(client.Connect());
    RawPeer server = first.get();
    // Half a message, then the server goes.
    server.send(ipcFrame("TNqIPC_Server", "never completed").substr(0, 30));
    serveFor(50ms);
    server.close();
    ASSERT_TRUE(log.waitFor("gone"));

    client.SetServerPort(std::to_string(listener.port()));
    auto second = handServer(listener, serverHello + ipcFrame("TNqIPC_Server", "fresh"));
    ASSERT_TRUE(client.Connect());
    server = second.get();
    EXPECT_TRUE(log.waitFor("data fresh"));
    server.send(ipcFrame("TNqIPC_Server", "next"));
    EXPECT_TRUE(log.waitFor("data next"));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"gone", "data fresh", "data next"}));
}

TEST(IpcServer, PartialMessagesHoldOnlyWhatArrivedWithinOneBudget)
{
    EventLog log;
    TNqIpcServer server;
    wire(server, log);
    const int port = startOnFreePort(server);
    const std::int32_t announced = IpcMaxMessageSize;
    const std::size_t sent = 15u << 20;
    std::vector<RawPeer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(RawPeer::connectTo(port));
        peers.back().send(clientHello + ipcHeader("TNqIPC_Client", "v 1.0", announced));
    }
    ASSERT_TRUE(log.waitFor("new 3"));
    serveFor(50ms);
    // A header alone reserves nothing.
    EXPECT_EQ(TNqIpcSocket::PartialBytesHeld(), 0);

    // Each peer sends most of its payload; the server takes no more than its budget (the
    // rest waits in the kernel), and a small message of another client still gets through.
    std::vector<std::future<void>> senders;
    for (RawPeer &peer : peers)
        senders.push_back(std::async(std::launch::async, [&peer, sent] {
            const std::string chunk(1 << 20, 'p');
            for (std::size_t n = 0; n < sent; n += chunk.size())
                if (peer.sendSome(chunk.data(), chunk.size()) <= 0)
                    return;
        }));
    const std::int64_t limit = TNqIpcSocket::PartialBudget + 4 * TNqIpcSocket::ReadChunk;
    std::int64_t most = 0;
    const std::int64_t nearlyAll = TNqIpcSocket::PartialBudget - 4 * TNqIpcSocket::ReadChunk;
    serveUntil(
        [&] {
            most = std::max(most, TNqIpcSocket::PartialBytesHeld());
            return most >= nearlyAll;
        },
        30s);
    RawPeer small = RawPeer::connectTo(port);
    small.send(clientHello + ipcFrame("TNqIPC_Client", "small"));
    EXPECT_TRUE(log.waitFor("data 4 small"));
    serveFor(200ms);
    most = std::max(most, TNqIpcSocket::PartialBytesHeld());
    EXPECT_GE(most, nearlyAll);
    EXPECT_LE(most, limit);

    // Peers that leave take their partial messages with them.
    for (RawPeer &peer : peers)
        peer.shutdownBoth();
    for (auto &s : senders)
        s.get();
    peers.clear();
    EXPECT_TRUE(serveUntil([] { return TNqIpcSocket::PartialBytesHeld() == 0; }));
    EXPECT_TRUE(serveUntil([&] { return log.count("aborted 3") == 1; }));
}

TEST(IpcServer, LargeMessageGrowsAsItArrivesAndComesOutWhole)
{
    EventLog log;
    TNqIpcServer server;
    server.OnNotify = [&log](const std::string &t) { log.add("notify " + t); };
    std::string received;
    server.OnClientData = [&](const char *d, std::int32_t size, std::int32_t) {
        received.assign(d, static_cast<std::size_t>(size));
    };
    RawPeer peer = RawPeer::connectTo(startOnFreePort(server));
    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string frame = ipcFrame("TNqIPC_Client", payload);
    peer.send(clientHello + frame.substr(0, 1000));
    serveFor(50ms);
    EXPECT_LT(TNqIpcSocket::PartialBytesHeld(), 64 * 1024);
    auto rest = std::async(std::launch::async, [&] { peer.send(frame.substr(1000)); });
    EXPECT_TRUE(serveUntil([&] { return received.size() == payload.size(); }));
    rest.get();
    EXPECT_TRUE(received == payload);
    EXPECT_EQ(TNqIpcSocket::PartialBytesHeld(), 0);
    EXPECT_TRUE(log.lines.empty());
}

namespace {

// A client's payload of `size` bytes: its sender's letter, and every 4 KiB the offset.
std::string patterned(std::size_t size, int sender)
{
    std::string payload(size, static_cast<char>('a' + sender));
    for (std::size_t i = 0; i + 4 <= size; i += 4096)
        std::memcpy(payload.data() + i, &i, 4);
    return payload;
}

} // namespace

// Ordinary senders of the largest messages, whose half messages together fill the budget for
// partial messages (four of them, at 8 MiB each, fill it whatever the order their bytes come
// in): the oldest always goes on, completes and frees its share for the next.
TEST(IpcServer, LargestMessagesSentInTwoPartsAllComplete)
{
    constexpr int senders = 4;
    TNqIpcServer server;
    std::vector<std::string> lines;
    std::map<int, bool> whole;
    std::vector<std::string> payloads;
    for (int i = 0; i < senders; ++i)
        payloads.push_back(patterned(IpcMaxMessageSize, i));
    server.OnNotify = [&](const std::string &t) { lines.push_back("notify " + t); };
    server.OnClientData = [&](const char *d, std::int32_t size, std::int32_t) {
        const auto sender = static_cast<std::size_t>(size > 4 ? d[4] - 'a' : 0) % payloads.size();
        whole[static_cast<int>(sender)] =
            static_cast<std::size_t>(size) == payloads[sender].size() &&
            std::memcmp(d, payloads[sender].data(), payloads[sender].size()) == 0;
    };
    const int port = startOnFreePort(server);
    std::vector<RawPeer> peers;
    for (int i = 0; i < senders; ++i) {
        peers.push_back(RawPeer::connectTo(port));
        peers.back().send(clientHello);
    }
    // Each sends 12 MiB, pauses, then sends the rest; all at once.
    const std::size_t firstPart = 12u << 20;
    std::vector<std::future<void>> sending;
    for (int i = 0; i < senders; ++i)
        sending.push_back(std::async(std::launch::async, [&, i] {
            const auto k = static_cast<std::size_t>(i);
            const std::string &payload = payloads[k];
            peers[k].send(ipcHeader("TNqIPC_Client", "v 1.0", IpcMaxMessageSize));
            peers[k].send(payload.data(), firstPart);
            std::this_thread::sleep_for(300ms);
            peers[k].send(payload.data() + firstPart, payload.size() - firstPart);
        }));
    // The senders are held back by TCP meanwhile; the handlers run as messages complete.
    const bool allArrived = serveUntil([&] { return whole.size() == senders; }, 60s);
    EXPECT_TRUE(allArrived);
    if (!allArrived)
        for (const RawPeer &peer : peers) // so that the blocked senders give up
            peer.shutdownBoth();
    for (auto &s : sending)
        s.get();
    EXPECT_EQ(whole, (std::map<int, bool>{{0, true}, {1, true}, {2, true}, {3, true}}));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(serveUntil([] { return TNqIpcSocket::PartialBytesHeld() == 0; }));
}

// A client whose messages keep coming does not keep the others waiting: once the messages of
// one read are out, every client found ready has its turn, whatever its number.
TEST_F(IpcServerFixture, ClientsTakeTurnsWhileOneFloods)
{
    std::vector<std::int32_t> order; // the client of each message, in order
    server.OnClientData = [&order](const char *, std::int32_t, std::int32_t n) {
        order.push_back(n);
    };
    RawPeer flooder = handClient();
    ASSERT_TRUE(log.waitFor("new 0"));
    RawPeer single = handClient();
    ASSERT_TRUE(log.waitFor("new 1"));
    constexpr std::size_t floods = 8000;
    const std::string flood = ipcFrame("TNqIPC_Client", text0("flood"));
    std::string backlog;
    for (std::size_t i = 0; i < floods; ++i)
        backlog += flood;
    // Sent while nothing is served, so client 0 stays readable throughout (the kernel holds
    // what the server has not taken yet); the sender blocks until it has.
    auto sender = std::async(std::launch::async, [&] { flooder.send(backlog); });
    std::this_thread::sleep_for(100ms);
    single.send(ipcFrame("TNqIPC_Client", text0("single")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(serveUntil([&] { return order.size() == floods + 1; }, 60s));
    sender.get();
    const auto at = std::find(order.begin(), order.end(), 1) - order.begin();
    // At most what the reads before it brought of client 0 (a read is at most 64 KiB).
    const auto perRead = static_cast<std::ptrdiff_t>(TNqIpcSocket::ReadChunk / flood.size() + 1);
    EXPECT_LE(at, 2 * perRead);
}

// Half messages whose peers fall silent hold memory that others need: after the time a hello
// may take they are reported and closed. A message held back meanwhile by the budget is not
// the peer's delay, and goes on once memory is free. Both ends, at once to keep it short.
TEST(Ipc, SilentHalfMessagesAreReportedAndClosed)
{
    EventLog serverLog;
    TNqIpcServer server;
    wire(server, serverLog);
    server.OnClientData = [&serverLog](const char *, std::int32_t size, std::int32_t n) {
        serverLog.add("data " + std::to_string(n) + " size " + std::to_string(size));
    };
    const int port = startOnFreePort(server);
    // Two peers announce the largest message and send all of it but one byte.
    const std::string parked = ipcHeader("TNqIPC_Client", "v 1.0", IpcMaxMessageSize) +
                               std::string(static_cast<std::size_t>(IpcMaxMessageSize) - 1, 'p');
    std::vector<RawPeer> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(RawPeer::connectTo(port));
        peers.back().send(clientHello);
        ASSERT_EQ(peers.back().receive(24), serverHello);
        ASSERT_TRUE(serverLog.waitFor("new " + std::to_string(i)));
    }
    std::vector<std::future<void>> senders;
    for (const RawPeer &peer : peers)
        senders.push_back(std::async(std::launch::async, [&] { peer.send(parked); }));
    ASSERT_TRUE(serveUntil(
        [] { return TNqIpcSocket::PartialBytesHeld() >= 2 * (IpcMaxMessageSize - 1); }, 20s));
    for (auto &s : senders)
        s.get();
    // The honest 1 MiB message waits for the memory they hold.
    RawPeer honest = RawPeer::connectTo(port);
    honest.send(clientHello);
    ASSERT_TRUE(serverLog.waitFor("new 2"));
    auto honestSender = std::async(std::launch::async, [&] {
        honest.send(ipcFrame("TNqIPC_Client", std::string(1 << 20, 'h')));
    });

    // The client's side: its server falls silent within a message.
    EventLog clientLog;
    TNqIpcClient client;
    wire(client, clientLog);
    RawListener listener;
    aim(client, listener.port());
    auto accepted = handServer(listener);
    ASSERT_TRUE(client.Connect());
    RawPeer silentServer = accepted.get();
    silentServer.send(ipcFrame("TNqIPC_Server", text0("whole")) +
                      ipcFrame("TNqIPC_Server", std::string(100, 's')).substr(0, 60));

    const std::string report = "notify IPC message incomplete after 5 seconds, iSize " +
                               std::to_string(IpcMaxMessageSize - 1) +
                               ", iMessSize: " + std::to_string(IpcMaxMessageSize);
    EXPECT_TRUE(serveUntil(
        [&] { return serverLog.has("data 2 size 1048576") && clientLog.has("gone"); }, 12s));
    honestSender.get();
    const std::vector<std::string> departures{report, "aborted 0", report, "aborted 1"};
    ASSERT_EQ(serverLog.lines.size(), 3 + departures.size() + 1);
    // Which of the two is found stalled first is a matter of timing; each report precedes
    // its own departure.
    std::vector<std::string> middle(serverLog.lines.begin() + 3, serverLog.lines.end() - 1);
    if (middle[1] == "aborted 1")
        std::swap(middle[1], middle[3]);
    EXPECT_EQ(middle, departures);
    EXPECT_EQ(serverLog.lines.back(), "data 2 size 1048576");
    for (const RawPeer &peer : peers)
        EXPECT_TRUE(peer.closedByPeer(100ms));
    EXPECT_FALSE(honest.closedByPeer(10ms));
    EXPECT_EQ(clientLog.lines,
              (std::vector<std::string>{"data " + text0("whole"),
                                        "notify IPC message incomplete after 5 seconds, iSize 36, "
                                        "iMessSize: 100",
                                        "gone"}));
    EXPECT_TRUE(silentServer.closedByPeer(100ms));
    EXPECT_TRUE(serveUntil([] { return TNqIpcSocket::PartialBytesHeld() == 0; }));
}

// A data handler that destroys its object (quit on one message, answer the others) while
// more messages of the same read wait: not entered again from inside the destructor.
TEST(Ipc, DataHandlersThatDestroyTheirObjectAreNotEnteredAgain)
{
    const std::string quit = text0("quit");
    const auto three = [&quit](const char *identity) {
        return ipcFrame(identity, quit) + ipcFrame(identity, text0("two")) +
               ipcFrame(identity, text0("three"));
    };
    {
        SCOPED_TRACE("server");
        auto server = std::make_unique<TNqIpcServer>();
        int entries = 0;
        server->OnClientData = [&](const char *d, std::int32_t size, std::int32_t n) {
            ++entries;
            if (bytes(d, static_cast<std::size_t>(size)) == quit)
                server.reset();
            else
                server->SendToClient("answer", n);
        };
        RawPeer peer = RawPeer::connectTo(startOnFreePort(*server));
        peer.send(clientHello + three("TNqIPC_Client"));
        EXPECT_TRUE(serveUntil([&] { return server == nullptr; }));
        serveFor(100ms);
        EXPECT_EQ(entries, 1);
    }
    SCOPED_TRACE("client");
    auto client = std::make_unique<TNqIpcClient>();
    int entries = 0;
    client->OnServerData = [&](const char *d, std::int32_t size) {
        ++entries;
        if (bytes(d, static_cast<std::size_t>(size)) == quit)
            client.reset();
        else
            client->Send("answer");
    };
    RawListener listener;
    aim(*client, listener.port());
    auto accepted = handServer(listener);
    ASSERT_TRUE(client->Connect());
    RawPeer server = accepted.get();
    server.send(three("TNqIPC_Server"));
    EXPECT_TRUE(serveUntil([&] { return client == nullptr; }));
    serveFor(100ms);
    EXPECT_EQ(entries, 1);
}
