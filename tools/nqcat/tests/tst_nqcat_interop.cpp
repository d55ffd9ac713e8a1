// The Windows nqcat.exe, run by Wine: the behaviour tests of this build's nqcat (tst_nqcat.cpp)
// run against it, and it talks to this build's nqcat over TCP, IPC and UDP, with either of them
// serving: the same arguments, output and exit statuses on both systems, and one protocol.
//
//     tst_nqcat_interop x64|x86 NQCAT_EXE WINEPREFIX
//
// NQCAT_WINDOWS_X64 / NQCAT_WINDOWS_X86 in the environment name another nqcat.exe. Without the
// program or a Wine that runs it, the test is skipped with exit status 77.

#include "NqcatProcess.h"
#include "winsock/testing/LoopbackPort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

using platform::testing::freePort;

namespace {

enum class Side { Linux, Windows };

// Wine's loader and nqcat.exe; set by main.
std::vector<std::string> windowsCommand;

std::vector<std::string> commandOf(Side side)
{
    return side == Side::Linux ? std::vector<std::string>{NQCAT_PATH} : windowsCommand;
}

Side other(Side side)
{
    return side == Side::Linux ? Side::Windows : Side::Linux;
}

// A program under Wine takes longer to start and to answer.
constexpr auto patience = 20s;

struct Case {
    std::string kind;
    Side serving; // the server, or the UDP endpoint that is sent to first and replies
};

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.kind +
           (info.param.serving == Side::Windows ? "_WindowsServes" : "_LinuxServes");
}

class StreamInterop : public ::testing::TestWithParam<Case> {};

TEST_P(StreamInterop, ServerAndClientTalkBothWaysAndTheClientEndsOnceAllIsTaken)
{
    const Case c = GetParam();
    const std::string port = std::to_string(freePort(SOCK_STREAM));
    NqcatProcess server(commandOf(c.serving), {c.kind + "-server", port});
    ASSERT_TRUE(waitUntilBound(std::stoi(port), SOCK_STREAM, patience));
    NqcatProcess client(commandOf(other(c.serving)), {c.kind + "-client", "localhost", port});
    EXPECT_EQ(client.readLine(patience), c.kind == "ipc" ? "connected" : "Tcp connected");
    const std::string announced = server.readLine(patience);
    EXPECT_TRUE(std::regex_match(announced, std::regex("New Client: 0, Client-Port: [0-9]+")))
        << announced;

    // Bytes cross unchanged and the receiver escapes them; a CR LF ends a line as LF does.
    client.write("tab\there \xe9\\n\r\n");
    EXPECT_EQ(server.readLine(patience),
              "Data from client: 0, message: tab\\x09here \xe9\\\\n, size: 13");
    server.writeLine("0 back to you");
    EXPECT_EQ(client.readLine(patience), "Data from server, message: back to you, size: 12");

    // More than the connection holds at once: the client's end of input waits for all of it.
    // A TCP server sees the stream in chunks of its own, so count bytes, not lines.
    const std::string line(1000, 'w');
    constexpr int lines = 300;
    for (int i = 0; i < lines; ++i)
        client.writeLine(line);
    client.closeInput();
    const std::regex data("Data from client: 0, message: w*, size: ([0-9]+)");
    std::size_t got = 0;
    while (got < lines * (line.size() + 1)) {
        const std::string event = server.readLine(patience);
        std::smatch size;
        if (!std::regex_match(event, size, data)) {
            ADD_FAILURE() << "after " << got << " bytes: " << event.substr(0, 200);
            break;
        }
        got += std::stoul(size[1]);
    }
    EXPECT_EQ(got, lines * (line.size() + 1));
    EXPECT_EQ(client.exitStatus(patience), 0);
    EXPECT_EQ(server.readLine(patience), "Client: 0 aborted");

    server.signal(SIGINT);
    EXPECT_EQ(server.exitStatus(patience), 0);
}

INSTANTIATE_TEST_SUITE_P(Interop, StreamInterop,
                         ::testing::Values(Case{"tcp", Side::Linux}, Case{"tcp", Side::Windows},
                                           Case{"ipc", Side::Linux}, Case{"ipc", Side::Windows}),
                         caseName);

class UdpInterop : public ::testing::TestWithParam<Case> {};

TEST_P(UdpInterop, EndpointsSendAndReply)
{
    const Side replier = GetParam().serving;
    const std::string a = std::to_string(freePort(SOCK_DGRAM));
    const std::string b = std::to_string(freePort(SOCK_DGRAM));
    NqcatProcess sender(commandOf(other(replier)), {"udp", a, "localhost", b});
    NqcatProcess answerer(commandOf(replier), {"udp", b, "localhost", "9"});
    ASSERT_TRUE(waitUntilBound(std::stoi(a), SOCK_DGRAM, patience));
    ASSERT_TRUE(waitUntilBound(std::stoi(b), SOCK_DGRAM, patience));
    sender.writeLine("hi there");
    EXPECT_EQ(answerer.readLine(patience),
              "Data by UDP, message: hi there, size: 9, remoteIp: 127.0.0.1, Port: " + a);
    answerer.writeLine("reply got it");
    EXPECT_EQ(sender.readLine(patience),
              "Data by UDP, message: got it, size: 7, remoteIp: 127.0.0.1, Port: " + b);

    // Ctrl+C on Windows: Wine hands SIGINT to the program's console handlers.
    sender.closeInput();
    sender.signal(SIGINT);
    answerer.signal(SIGINT);
    EXPECT_EQ(sender.exitStatus(patience), 0);
    EXPECT_EQ(answerer.exitStatus(patience), 0);
}

INSTANTIATE_TEST_SUITE_P(Interop, UdpInterop,
                         ::testing::Values(Case{"udp", Side::Linux}, Case{"udp", Side::Windows}),
                         caseName);

// The machine a PE program was built for: 0x14c for x86, 0x8664 for x64; 0 if not a program.
unsigned peMachine(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char header[0x40] = {};
    if (!file.read(reinterpret_cast<char *>(header), sizeof header) || header[0] != 'M' ||
        header[1] != 'Z')
        return 0;
    const std::uint32_t peOffset = header[0x3c] | header[0x3d] << 8 | header[0x3e] << 16 |
                                   static_cast<std::uint32_t>(header[0x3f]) << 24;
    unsigned char pe[6] = {};
    if (!file.seekg(peOffset) || !file.read(reinterpret_cast<char *>(pe), sizeof pe) ||
        std::string(reinterpret_cast<char *>(pe), 4) != std::string("PE\0\0", 4))
        return 0;
    return pe[4] | pe[5] << 8;
}

std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int skip(const std::string &why)
{
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 4 || (std::string(argv[1]) != "x64" && std::string(argv[1]) != "x86")) {
        std::fprintf(stderr, "usage: %s x64|x86 NQCAT_EXE WINEPREFIX\n", argv[0]);
        return 2;
    }
    const bool x64 = std::string(argv[1]) == "x64";
    const char *const variable = x64 ? "NQCAT_WINDOWS_X64" : "NQCAT_WINDOWS_X86";
    const char *const fromEnvironment = std::getenv(variable);
    const std::string exe = fromEnvironment && *fromEnvironment ? fromEnvironment : argv[2];
    const std::string prefix = argv[3];
    if (exe.empty() || !std::filesystem::is_regular_file(exe))
        return skip(std::string("no Windows nqcat.exe at '") + exe +
                    "': tools/windows/setup.sh, then cmake --preset windows-" + argv[1] +
                    " && cmake --build --preset windows-" + argv[1] + " (or name one in " +
                    variable + ") lets it run");
    // Debian's "wine" picks the 32-bit loader whenever it is installed: name the right one.
    const std::string loader = x64 ? "/usr/lib/wine/wine64" : "/usr/lib/wine/wine";
    if (::access(loader.c_str(), X_OK) != 0)
        return skip("no Wine loader " + loader + ": tools/windows/setup.sh installs it");
    if (std::system((quoted(loader) + " --version >/dev/null 2>&1").c_str()) != 0)
        return skip(loader + " does not run on this machine (a kernel without 32-bit programs?)");
    // A 32-bit program under a Wine without 32-bit support ends at once, saying nothing.
    const unsigned machine = peMachine(exe);
    if (machine != (x64 ? 0x8664u : 0x14cu)) {
        std::fprintf(stderr, "FAIL: %s is not an %s Windows program (machine 0x%x)\n", exe.c_str(),
                     argv[1], machine);
        return 1;
    }

    // The prefix folder is made here, before the server: a server for a folder that does not
    // exist yet does not start, and each program would then start one of its own that ends a
    // few seconds after its last program; a program starting while it ends loses it ("wine
    // client error: recvmsg: Connection reset by peer") and fails. Wine fills an empty folder.
    std::filesystem::create_directories(prefix);
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEARCH", x64 ? "win64" : "win32", 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // One server for all the runs, or each would wait for Wine's services to start; it goes
    // by itself a minute after the last program should this test die.
    const std::string server = "/usr/lib/wine/wineserver";
    [[maybe_unused]] const int started = std::system((quoted(server) + " -p60").c_str());
    windowsCommand = {loader, exe};
    nqcatUnderTest() = {windowsCommand, SIGINT, true, patience};

    // The first run also creates the prefix, which takes a while.
    int status = 1;
    {
        NqcatProcess help(windowsCommand, {"--help"});
        const std::string first = help.readLine(300s);
        const int exitStatus = help.exitStatus(30s);
        if (first != "usage: nqcat udp LISTEN_PORT DEST_HOST DEST_PORT" || exitStatus != 0)
            std::fprintf(stderr, "FAIL: %s --help under Wine printed \"%s\", status %d\n",
                         exe.c_str(), first.c_str(), exitStatus);
        else
            status = RUN_ALL_TESTS();
    }
    [[maybe_unused]] const int killed = std::system((quoted(server) + " -k").c_str());
    return status;
}
