// Peers that read nothing: a send never waits for them, everyone else goes on being served, what
// they cannot take yet waits and arrives whole and in order once they read, and one that lets too
// much pile up is reported and dropped. TCP and IPC, servers and clients, against raw peers.

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace nqtest;

namespace {

enum class Kind { Tcp, Ipc };

const std::string serverHello = ipcHeader("TNqIPC_Server", "v 1.0", 0);
const std::string clientHello = ipcHeader("TNqIPC_Client", "v 1.0", 0);

// A small receive buffer, so that the connection holds little and the rest must wait with us.
void shrinkReceiveBuffer(Socket fd)
{
    setIntOption(fd, SOL_SOCKET, SO_RCVBUF, 64 * 1024);
}

// A client that is slow to read: connects, passes the handshake of IPC, then reads only when
// told to.
RawPeer slowClient(Kind kind, int port)
{
    const Socket fd = winsock::socket(AF_INET, SOCK_STREAM, 0);
    shrinkReceiveBuffer(fd);
    if (winsock::connect(fd, platform::testing::loopbackAddress(port)) != 0) {
        winsock::closesocket(fd);
        return RawPeer();
    }
    RawPeer peer(fd);
    if (kind == Kind::Ipc) {
        peer.send(clientHello);
        EXPECT_EQ(peer.receive(24), serverHello);
    }
    return peer;
}

// A server that is slow to read, for the library's clients.
class SlowServer : public RawListener {
public:
    SlowServer() : RawListener(64 * 1024) {}
};

// Payloads whose bytes tell their buffer and place, so a lost, doubled or reordered piece shows:
// a cycle of 251 bytes that starts where the buffer's number says, and every 64 KiB the number
// and the offset. Built by copies, which the sanitizers check as whole ranges.
std::string payload(int index, std::size_t size)
{
    char cycle[251];
    for (int i = 0; i < 251; ++i)
        cycle[i] = static_cast<char>((index * 131 + i * 7) % 251);
    std::string bytes;
    bytes.reserve(size + sizeof cycle);
    while (bytes.size() < size)
        bytes.append(cycle, sizeof cycle);
    bytes.resize(size);
    for (std::size_t at = 0; at + 8 <= size; at += 64 * 1024) {
        const std::uint32_t mark[2] = {static_cast<std::uint32_t>(index),
                                       static_cast<std::uint32_t>(at)};
        std::memcpy(bytes.data() + at, mark, sizeof mark);
    }
    return bytes;
}

// Reads n bytes, or what came before the peer went quiet for two seconds; serves the workers'
// calls meanwhile.
std::string readAll(const RawPeer &peer, std::size_t n)
{
    std::string got;
    std::vector<char> buffer(256 * 1024);
    while (got.size() < n) {
        if (!readableWithin(peer.fd(), 2000ms))
            break;
        const int r = winsock::recv(peer.fd(), buffer.data(),
                                    static_cast<int>(std::min(buffer.size(), n - got.size())), 0);
        if (r <= 0)
            break;
        got.append(buffer.data(), static_cast<std::size_t>(r));
        serveFor(0ms);
    }
    return got;
}

// What the peer must read for the payloads: the bytes themselves, or one frame each.
std::string onTheWire(Kind kind, const std::string &identity, const std::vector<std::string> &sent)
{
    std::string wire;
    for (const auto &p : sent)
        wire += kind == Kind::Ipc ? ipcFrame(identity, p) : p;
    return wire;
}

std::string kindName(const ::testing::TestParamInfo<Kind> &info)
{
    return info.param == Kind::Tcp ? "Tcp" : "Ipc";
}

constexpr std::size_t MiB = 1024 * 1024;

// More than twice what the connection holds (its send buffer grows to 4 MiB, the peer's receive
// buffer is small), far less than the queue's limit. The first buffer alone is more than the
// connection holds: a send that waited for room would wait there.
std::vector<std::string> backlog()
{
    std::vector<std::string> buffers{payload(0, 6 * MiB)};
    for (int i = 1; i <= 3; ++i)
        buffers.push_back(payload(i, MiB + static_cast<std::size_t>(i)));
    return buffers;
}

struct SlowClientOfServer : ::testing::TestWithParam<Kind> {
    EventLog log;
    std::unique_ptr<TNqTcpServer> server;
    int port = 0;
    void SetUp() override
    {
        if (GetParam() == Kind::Ipc)
            server = std::make_unique<TNqIpcServer>();
        else
            server = std::make_unique<TNqTcpServer>();
        wire(*server, log);
        port = startOnFreePort(*server);
    }
    // The longest a send to client n took; each must have been accepted.
    std::chrono::steady_clock::duration sendAll(const std::vector<std::string> &buffers, int n)
    {
        std::chrono::steady_clock::duration longest{};
        for (const auto &b : buffers) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(
                server->SendBufferToClient(b.data(), static_cast<std::int32_t>(b.size()), n));
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        }
        return longest;
    }
};

struct SlowServerOfClient : ::testing::TestWithParam<Kind> {
    EventLog log;
    std::unique_ptr<TNqTcpClient> client;
    SlowServer listener;
    RawPeer server;
    void SetUp() override
    {
        if (GetParam() == Kind::Ipc)
            client = std::make_unique<TNqIpcClient>();
        else
            client = std::make_unique<TNqTcpClient>();
        wire(*client, log);
        aim(*client, listener.port());
        // The IPC client's Connect waits for the server's hello, so the hand server answers it
        // from another thread.
        std::thread accepting([this] {
            server = listener.accept();
            if (GetParam() == Kind::Ipc) {
                EXPECT_EQ(server.receive(24), clientHello);
                server.send(serverHello);
            }
        });
        const bool connected = client->Connect();
        accepting.join();
        ASSERT_TRUE(connected);
    }
};

} // namespace

TEST_P(SlowClientOfServer, OthersAreServedMeanwhileAndTheBacklogArrivesWholeOnceItReads)
{
    RawPeer slow = slowClient(GetParam(), port);
    ASSERT_TRUE(log.waitFor("new 0"));
    std::vector<std::string> sent = backlog();
    // The largest message IPC allows still goes, behind a backlog.
    if (GetParam() == Kind::Ipc)
        sent.push_back(payload(99, static_cast<std::size_t>(IpcMaxMessageSize)));
    // A send does not wait for the peer to make room: before, one held the caller (and with it
    // every other client's events) for five seconds, then dropped the peer.
    EXPECT_LT(sendAll(sent, 0), 2s);

    // While client 0 reads nothing, a new client is announced and served both ways at once.
    RawPeer other = slowClient(GetParam(), port);
    EXPECT_TRUE(log.waitFor("new 1", 2s));
    const std::string ping = GetParam() == Kind::Ipc ? ipcFrame("TNqIPC_Client", "ping") : "ping";
    other.send(ping);
    EXPECT_TRUE(log.waitFor("data 1 ping", 2s));
    EXPECT_TRUE(server->SendToClient("pong", 1));
    const std::string pong = onTheWire(GetParam(), "TNqIPC_Server", {std::string("pong\0", 5)});
    EXPECT_EQ(other.receive(pong.size(), 2000ms), pong);

    // Now it reads: everything, whole and in order, without a departure.
    const std::string expected = onTheWire(GetParam(), "TNqIPC_Server", sent);
    const std::string got = readAll(slow, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the backlog arrived changed";
    EXPECT_FALSE(log.has("aborted 0"));
    // And the queue is empty again: more goes straight through.
    EXPECT_TRUE(server->SendToClient("after", 0));
    const std::string after = onTheWire(GetParam(), "TNqIPC_Server", {std::string("after\0", 6)});
    EXPECT_EQ(slow.receive(after.size(), 2000ms), after);
}

TEST_P(SlowClientOfServer, ClientThatLetsTooMuchPileUpIsReportedThenDropped)
{
    RawPeer slow = slowClient(GetParam(), port);
    ASSERT_TRUE(log.waitFor("new 0"));
    RawPeer other = slowClient(GetParam(), port);
    ASSERT_TRUE(log.waitFor("new 1"));
    const std::string buffer = payload(1, MiB);
    bool refused = false;
    std::int64_t accepted = 0;
    // The limit and what the connection itself holds; no more than twice that is ever needed.
    while (!refused && accepted < 2 * TNqBlockSocket::SendQueueLimit) {
        if (server->SendBufferToClient(buffer.data(), static_cast<std::int32_t>(buffer.size()), 0))
            accepted += static_cast<std::int64_t>(buffer.size());
        else
            refused = true;
    }
    ASSERT_TRUE(refused);
    EXPECT_GE(accepted, TNqBlockSocket::SendQueueLimit);

    // The report first, with what is lost: at least what waited and the refused buffer. Then the
    // departure, as when a client leaves.
    const std::string prefix = "notify Send queue full, connection closed, bytes lost: ";
    std::int64_t lost = 0;
    std::size_t reportAt = log.lines.size();
    for (std::size_t i = 0; i < log.lines.size(); ++i)
        if (log.lines[i].rfind(prefix, 0) == 0) {
            reportAt = i;
            lost = std::stoll(log.lines[i].substr(prefix.size()));
        }
    ASSERT_LT(reportAt + 1, log.lines.size());
    EXPECT_EQ(log.lines[reportAt + 1], "aborted 0");
    EXPECT_GE(lost, TNqBlockSocket::SendQueueLimit + static_cast<std::int64_t>(buffer.size()));
    EXPECT_EQ(errorOf([&] { server->SendToClient("x", 0); }), "Connection is closed for descr: 0");

    // The others are not touched.
    EXPECT_TRUE(server->SendToClient("still here", 1));
    const std::string still =
        onTheWire(GetParam(), "TNqIPC_Server", {std::string("still here\0", 11)});
    EXPECT_EQ(other.receive(still.size(), 2000ms), still);
    EXPECT_FALSE(log.has("aborted 1"));
}

TEST_P(SlowServerOfClient, ServerDataArrivesMeanwhileAndTheBacklogArrivesWholeOnceItReads)
{
    std::vector<std::string> sent = backlog();
    std::chrono::steady_clock::duration longest{};
    for (const auto &b : sent) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client->SendBuffer(b.data(), static_cast<std::int32_t>(b.size())));
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(longest, 2s);

    // The worker that writes the backlog still reads.
    const std::string hi = GetParam() == Kind::Ipc ? ipcFrame("TNqIPC_Server", "hi") : "hi";
    server.send(hi);
    EXPECT_TRUE(log.waitFor("data hi", 2s));

    const std::string expected = onTheWire(GetParam(), "TNqIPC_Client", sent);
    const std::string got = readAll(server, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the backlog arrived changed";
    EXPECT_FALSE(log.has("gone"));
    EXPECT_TRUE(client->IsConnected());
}

TEST_P(SlowServerOfClient, TooMuchPiledUpIsReportedThenTheConnectionEnds)
{
    const std::string buffer = payload(2, MiB);
    bool refused = false;
    std::int64_t accepted = 0;
    while (!refused && accepted < 2 * TNqBlockSocket::SendQueueLimit) {
        if (client->SendBuffer(buffer.data(), static_cast<std::int32_t>(buffer.size())))
            accepted += static_cast<std::int64_t>(buffer.size());
        else
            refused = true;
    }
    ASSERT_TRUE(refused);
    EXPECT_GE(accepted, TNqBlockSocket::SendQueueLimit);
    ASSERT_TRUE(serveUntil([&] { return log.has("gone"); }));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("notify Send queue full, connection closed, bytes lost: ", 0), 0u)
        << log.lines[0];
    EXPECT_EQ(log.lines[1], "gone");
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(errorOf([&] { client->Send("x"); }), "No connection established");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowClientOfServer, ::testing::Values(Kind::Tcp, Kind::Ipc),
                         kindName);
INSTANTIATE_TEST_SUITE_P(Kinds, SlowServerOfClient, ::testing::Values(Kind::Tcp, Kind::Ipc),
                         kindName);
