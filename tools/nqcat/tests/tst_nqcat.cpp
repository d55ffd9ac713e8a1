// Two nqcat processes talking to each other, as a script would drive them. The interop test runs
// these against the Windows build too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "NqcatProcess.h"
#include "winsock/testing/LoopbackPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

using platform::testing::freePort;

namespace {

// The nqcat under test, started with these arguments.
class Nqcat : public NqcatProcess {
public:
    explicit Nqcat(std::vector<std::string> args, bool errorsToo = false)
        : NqcatProcess(nqcatUnderTest().command, std::move(args), errorsToo)
    {
    }
};

} // namespace

TEST(Nqcat, ServerAndClientTalkBothWaysOverTcpAndIpc)
{
    for (const std::string kind : {"tcp", "ipc"}) {
        SCOPED_TRACE(kind);
        const std::string port = std::to_string(freePort(SOCK_STREAM));
        Nqcat server({kind + "-server", port});
        ASSERT_TRUE(waitUntilBound(std::stoi(port), SOCK_STREAM));
        Nqcat client({kind + "-client", "localhost", port});
        EXPECT_EQ(client.readLine(), kind == "ipc" ? "connected" : "Tcp connected");
        const std::string announced = server.readLine();
        EXPECT_EQ(announced.rfind("New Client: 0, Client-Port: ", 0), 0u) << announced;

        client.writeLine("Send this by " + kind);
        EXPECT_EQ(server.readLine(),
                  "Data from client: 0, message: Send this by " + kind + ", size: 17");
        server.writeLine("0 back to you");
        EXPECT_EQ(client.readLine(), "Data from server, message: back to you, size: 12");

        client.closeInput();
        EXPECT_EQ(client.exitStatus(), 0);
        EXPECT_EQ(server.readLine(), "Client: 0 aborted");
        server.signal(nqcatUnderTest().stop);
        EXPECT_EQ(server.exitStatus(), 0);
    }
}

TEST(Nqcat, UdpEndpointsSendAndReply)
{
    const std::string a = std::to_string(freePort(SOCK_DGRAM));
    const std::string b = std::to_string(freePort(SOCK_DGRAM));
    Nqcat left({"udp", a, "localhost", b});
    Nqcat right({"udp", b, "localhost", "9"}); // answers only by reply
    ASSERT_TRUE(waitUntilBound(std::stoi(a)));
    ASSERT_TRUE(waitUntilBound(std::stoi(b)));
    left.writeLine("hi there");
    EXPECT_EQ(right.readLine(),
              "Data by UDP, message: hi there, size: 9, remoteIp: 127.0.0.1, Port: " + a);
    right.writeLine("reply got it");
    EXPECT_EQ(left.readLine(),
              "Data by UDP, message: got it, size: 7, remoteIp: 127.0.0.1, Port: " + b);
    left.closeInput(); // a UDP endpoint runs on until interrupted
    EXPECT_EQ(left.exitStatus(200ms), -1);
    left.signal(SIGINT);
    EXPECT_EQ(left.exitStatus(), 0);
}

TEST(Nqcat, ExitStatusTellsBadArgumentsFromFailedConnections)
{
    EXPECT_EQ(Nqcat({"tcp-server"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"chat", "1"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"tcp-client", "localhost", "no-such-service"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"tcp-server", "99999"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"tcp-server", "123456789012345678901234"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"udp", "0", "localhost", "65536"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"ipc-server", "0"}).exitStatus(), 2); // no client could find it
    EXPECT_EQ(Nqcat({"tcp-client", "localhost", ""}).exitStatus(), 2);
    // Only a client connects, so only a client can connect again.
    EXPECT_EQ(Nqcat({"--retry", "tcp-server", "1502"}).exitStatus(), 2);
    EXPECT_EQ(Nqcat({"udp", "0", "localhost", "9", "--retry"}).exitStatus(), 2);
    // A port that is no port stays a mistake to be told at once, not one to retry.
    EXPECT_EQ(Nqcat({"--retry", "tcp-client", "localhost", "no-such-service"}).exitStatus(), 2);
    Nqcat help({"--help"});
    EXPECT_EQ(help.readLine().rfind("usage: nqcat udp", 0), 0u);
    EXPECT_EQ(help.exitStatus(), 0);

    Nqcat unknownHost({"tcp-client", "nosuchhost.invalid", "80"});
    EXPECT_EQ(unknownHost.exitStatus(), 1);

    const std::string unused = std::to_string(freePort(SOCK_STREAM));
    Nqcat tcp({"tcp-client", "localhost", unused});
    EXPECT_EQ(tcp.readLine(), "Tcp Not connected");
    EXPECT_EQ(tcp.exitStatus(), 1);

    const std::string port = std::to_string(freePort(SOCK_DGRAM));
    Nqcat holder({"udp", port, "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(std::stoi(port)));
    Nqcat second({"udp", port, "localhost", "9"});
    EXPECT_EQ(second.readLine(), "Notify message: Address already in use");
    EXPECT_EQ(second.exitStatus(), 1);
}

namespace {

// Sends one datagram from a socket of our own to 127.0.0.1:port; returns the sender's port.
int sendDatagram(const std::string &payload, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
    ::close(fd);
    return ntohs(self.sin_port);
}

} // namespace

TEST(Nqcat, NoPayloadCanForgeALine)
{
    const int port = freePort(SOCK_DGRAM);
    Nqcat udp({"udp", std::to_string(port), "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(port));
    const std::string payload = "x\nNew Client: 99, Client-Port: 1\r\nback\\slash\\n";
    const int from = sendDatagram(payload + std::string(1, '\0'), port);
    EXPECT_EQ(udp.readLine(), "Data by UDP, message: x\\nNew Client: 99, Client-Port: 1\\r\\nback"
                              "\\\\slash\\\\n, size: " +
                                  std::to_string(payload.size() + 1) +
                                  ", remoteIp: 127.0.0.1, Port: " + std::to_string(from));
    sendDatagram("next", port);
    EXPECT_EQ(udp.readLine().rfind("Data by UDP, message: next, size: 4,", 0), 0u);
}

// A payload that would set the terminal's title, clear its screen, ring its bell and rub out
// what is shown reaches the terminal as text only.
TEST(Nqcat, NoPayloadReachesTheTerminalRaw)
{
    const int port = freePort(SOCK_DGRAM);
    Nqcat udp({"udp", std::to_string(port), "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(port));
    sendDatagram("\x1b]0;owned\x07\x1b[2J\x1b[H\b\b\x0b\x0c\x7fok\xe9", port);
    const std::string line = udp.readLine();
    EXPECT_EQ(line.rfind("Data by UDP, message: \\x1b]0;owned\\x07\\x1b[2J\\x1b[H\\x08\\x08"
                         "\\x0b\\x0c\\x7fok\xe9, size: 25,",
                         0),
              0u)
        << line;
    for (const char c : line)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
}

TEST(Nqcat, EndsWhenStoppedWhileItsOutputIsFull)
{
    const int port = freePort(SOCK_DGRAM);
    Nqcat udp({"udp", std::to_string(port), "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(port));
    // Nobody reads its output: after a pipe's worth of lines it sits in a write.
    const std::string payload(1000, 'z');
    for (int i = 0; i < 300; ++i)
        sendDatagram(payload, port);
    ::usleep(300000);
    udp.signal(nqcatUnderTest().stop);
    EXPECT_EQ(udp.exitStatus(), 0);
}

// A client's sends do not wait for the server; at the end of its input it still waits until the
// server has taken everything, so a script that pipes a file through it loses nothing.
TEST(Nqcat, ClientEndsOnlyOnceTheServerHasTakenEverything)
{
    for (const std::string kind : {"tcp", "ipc"}) {
        SCOPED_TRACE(kind);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = platform::testing::loopbackAddress(0);
        ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listener, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        Nqcat client({kind + "-client", "127.0.0.1", std::to_string(ntohs(addr.sin_port))});
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const int server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const std::string hello = std::string("TNqIPC_Server\0v 1.0\0\0\0\0\0", 24);
        if (kind == "ipc") {
            char theirs[24];
            ASSERT_EQ(::recv(server, theirs, sizeof theirs, MSG_WAITALL), 24);
            ASSERT_EQ(::send(server, hello.data(), hello.size(), 0), 24);
        }
        EXPECT_EQ(client.readLine(), kind == "ipc" ? "connected" : "Tcp connected");

        // Far more than the connection holds while the server reads nothing.
        const std::string line(9999, 'w');
        constexpr int lines = 800;
        for (int i = 0; i < lines; ++i)
            client.writeLine(line);
        client.closeInput();
        EXPECT_EQ(client.exitStatus(300ms), -1); // still delivering
        const std::size_t frame = kind == "ipc" ? 24 : 0;
        const std::size_t expected = lines * (frame + line.size() + 1);
        std::size_t got = 0;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            pollfd r{server, POLLIN, 0};
            if (::poll(&r, 1, 3000) <= 0)
                break;
            const auto n = ::recv(server, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(client.exitStatus(), 0);
        ::close(server);
    }
}

namespace {

// A client whose standard input and output are a terminal (under Wine, a console on it), typed
// at as a user would.
class AtATerminal {
public:
    explicit AtATerminal(std::vector<std::string> args)
    {
        std::vector<std::string> command = nqcatUnderTest().command;
        command.insert(command.end(), args.begin(), args.end());
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : command)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~AtATerminal()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(terminal_);
    }

    void type(const std::string &keys)
    {
        [[maybe_unused]] auto n = ::write(terminal_, keys.data(), keys.size());
    }
    // Whether the program is ready for keys within the time.
    bool readyForKeys(std::chrono::milliseconds timeout = 8000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        termios mode{};
        while (nqcatUnderTest().rawTerminal && ::tcgetattr(terminal_, &mode) == 0 &&
               (mode.c_lflag & ICANON)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            readScreen(10);
        }
        return true;
    }
    // Whether the screen showed the text within the time.
    bool shows(const std::string &text, std::chrono::milliseconds timeout = 8000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            readScreen(50);
        }
        return true;
    }
    // Exit status, or -1 when the process did not end in time.
    int exitStatus(std::chrono::milliseconds timeout = nqcatUnderTest().exitWithin)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            readScreen(5); // a program writing to a full terminal would never end
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    void readScreen(int waitMs)
    {
        pollfd p{terminal_, POLLIN, 0};
        char chunk[1024];
        if (::poll(&p, 1, waitMs) > 0) {
            const auto n = ::read(terminal_, chunk, sizeof chunk);
            if (n > 0)
                screen_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int terminal_ = -1;
    bool exited_ = false;
    std::string screen_;
};

} // namespace

// Ctrl+D at the start of a line ends the input, so the client ends (Enter after it is for a Windows
// console, which hands over nothing before it); Ctrl+C ends it at once.
TEST(Nqcat, AtATerminalTypedLinesGoOutAndCtrlDOrCtrlCEndsTheClient)
{
    for (const std::string end : {"\x04\r", "\x03"}) {
        SCOPED_TRACE(end == "\x03" ? "Ctrl+C" : "Ctrl+D");
        const std::string port = std::to_string(freePort(SOCK_STREAM));
        Nqcat server({"tcp-server", port});
        ASSERT_TRUE(waitUntilBound(std::stoi(port), SOCK_STREAM));
        AtATerminal client({"tcp-client", "localhost", port});
        ASSERT_TRUE(client.shows("Tcp connected"));
        ASSERT_TRUE(client.readyForKeys());
        EXPECT_EQ(server.readLine().rfind("New Client: 0, ", 0), 0u);
        client.type("typed at the terminal\r");
        EXPECT_EQ(server.readLine(),
                  "Data from client: 0, message: typed at the terminal, size: 22");
        client.type(end);
        EXPECT_EQ(client.exitStatus(), 0);
        EXPECT_EQ(server.readLine(), "Client: 0 aborted");
    }
}

namespace {

// Milliseconds since local midnight of a clock reading, as nqcat's --time shows it.
long msOfDay(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + ms.count() % 1000;
}

} // namespace

// The time is when the datagram came: between a clock read before it was sent and one after its
// line was read.
TEST(Nqcat, TimeOfArrivalStartsTheLine)
{
    const int port = freePort(SOCK_DGRAM);
    Nqcat udp({"--time", "udp", std::to_string(port), "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(port));
    const auto before = std::chrono::system_clock::now();
    const int from = sendDatagram(std::string("stamp\0", 6), port);
    const std::string line = udp.readLine();
    const auto after = std::chrono::system_clock::now();

    std::smatch time;
    ASSERT_TRUE(
        std::regex_search(line, time, std::regex("^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) ")))
        << line;
    EXPECT_EQ(line.substr(13), "Data by UDP, message: stamp, size: 6, remoteIp: "
                               "127.0.0.1, Port: " +
                                   std::to_string(from));
    const long shown =
        ((std::stol(time[1]) * 60 + std::stol(time[2])) * 60 + std::stol(time[3])) * 1000 +
        std::stol(time[4]);
    if (msOfDay(before) <= msOfDay(after)) { // not across midnight
        EXPECT_GE(shown, msOfDay(before));
        EXPECT_LE(shown, msOfDay(after));
    }
}

// With --hex every byte of a payload shows, the zeros and what follows them too, in each of the
// three kinds of data line.
TEST(Nqcat, HexShowsEveryByteOfThePayload)
{
    const int udpPort = freePort(SOCK_DGRAM);
    Nqcat udp({"--hex", "udp", std::to_string(udpPort), "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(udpPort));
    const int from = sendDatagram(std::string("a\0b\xff\0\x0d", 6), udpPort);
    EXPECT_EQ(udp.readLine(), "Data by UDP, message: 61 00 62 FF 00 0D, size: 6, remoteIp: "
                              "127.0.0.1, Port: " +
                                  std::to_string(from));

    const std::string port = std::to_string(freePort(SOCK_STREAM));
    Nqcat server({"tcp-server", port, "--hex"});
    ASSERT_TRUE(waitUntilBound(std::stoi(port), SOCK_STREAM));
    Nqcat client({"--hex", "tcp-client", "localhost", port});
    EXPECT_EQ(client.readLine(), "Tcp connected");
    EXPECT_EQ(server.readLine().rfind("New Client: 0, ", 0), 0u);
    client.writeLine("Hi");
    EXPECT_EQ(server.readLine(), "Data from client: 0, message: 48 69 00, size: 3");
    server.writeLine("0 ok");
    EXPECT_EQ(client.readLine(), "Data from server, message: 6F 6B 00, size: 3");
}

// A client that connects again: to a server that starts after it, and twice more after its
// server went away. Lines typed while it waits are refused, not kept: after every return the
// server's first line is the one sent then.
TEST(Nqcat, RetryingClientComesBackEachTimeItsServerDoes)
{
    for (const std::string kind : {"tcp", "ipc"}) {
        SCOPED_TRACE(kind);
        const std::string port = std::to_string(freePort(SOCK_STREAM));
        const std::string notConnected = kind == "ipc" ? "Not connected" : "Tcp Not connected";
        Nqcat client({"--retry", kind + "-client", "localhost", port}, true);
        EXPECT_EQ(client.readLine(), notConnected);
        EXPECT_EQ(client.readLine(), "connecting again in 1 s");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            client.writeLine("while away");
            // An attempt due meanwhile fails and tells so first.
            std::string line = client.readLine();
            while (line == notConnected || line.rfind("connecting again in ", 0) == 0)
                line = client.readLine();
            EXPECT_EQ(line, "nqcat: not connected, line not sent");

            Nqcat server({kind + "-server", port});
            ASSERT_TRUE(waitUntilBound(std::stoi(port), SOCK_STREAM));
            line = client.readLine();
            while (line == notConnected || line.rfind("connecting again in ", 0) == 0)
                line = client.readLine();
            EXPECT_EQ(line, kind == "ipc" ? "connected" : "Tcp connected");
            EXPECT_EQ(server.readLine().rfind("New Client: 0, ", 0), 0u);
            client.writeLine("back " + std::to_string(round));
            EXPECT_EQ(server.readLine(),
                      "Data from client: 0, message: back " + std::to_string(round) + ", size: 7");
            if (round == 2)
                break;
            server.signal(nqcatUnderTest().stop);
            EXPECT_EQ(server.exitStatus(), 0);
            EXPECT_EQ(client.readLine(), "Sever logged off");
            // A connection made starts the waits over.
            EXPECT_EQ(client.readLine(), "connecting again in 1 s");
        }
        client.closeInput();
        EXPECT_EQ(client.exitStatus(), 0);
    }
}
