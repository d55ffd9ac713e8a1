// nqcat: the socket library's five objects from a terminal. Every library event becomes one
// line on standard output; every line of standard input is sent.

#include "EventLines.h"
#include "EventText.h"
#include "NqTcpIpcUdp.h"
#include "RetrySchedule.h"
#include "Terminal.h"
#include "threads/GuiCalls.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace terminal = nqcat::terminal;

const char *const usage =
    "usage: nqcat udp LISTEN_PORT DEST_HOST DEST_PORT\n"
    "       nqcat tcp-server PORT\n"
    "       nqcat ipc-server PORT\n"
    "       nqcat tcp-client HOST PORT\n"
    "       nqcat ipc-client HOST PORT\n"
    "Every event is one line; in received texts CR, LF and backslash\n"
    "are shown as \\r, \\n and \\\\, every other byte below 0x20 and\n"
    "0x7F as \\xNN (\\x1b for ESC).\n"
    "Options, anywhere among the arguments:\n"
    "  --time   start each line with the time it came, hh:mm:ss.zzz\n"
    "  --hex    show each received payload in hex, every byte (\"48 69 00\")\n"
    "  --retry  (clients only) connect again while the server is away:\n"
    "           after 1 s, doubling up to 30 s; lines meanwhile are refused\n";

struct Options {
    bool time = false;
    bool hex = false;
    bool retry = false;
};
Options options;

eventtext::Payload shown()
{
    return options.hex ? eventtext::Payload::Hex : eventtext::Payload::Text;
}

// The local time of day now, as a line's prefix shows it.
std::string timeOfDay()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millisecond =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return eventtext::clockTime(local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<int>(millisecond));
}

// Lines of the events served in one run of the loop go out in groups: one write for several
// events instead of one each, and a reader woken once per group. A group is small, so that a
// reader pacing itself on the lines keeps a steady flow, and the rest goes out when the run
// ends (within milliseconds: the call queue hands control back), before anything waits.
bool collectLines = false;
std::string collectedLines;
int collectedCount = 0;

void flushLines()
{
    if (!collectedLines.empty())
        terminal::write(terminal::Stream::Out, collectedLines);
    collectedLines.clear();
    collectedCount = 0;
}

// Called as an event is handed over, so a line's time is when its bytes came, even when the line
// itself waits for a reader of a full output.
void print(const std::string &event)
{
    const std::string line = options.time ? timeOfDay() + " " + event : event;
    if (!collectLines) {
        terminal::write(terminal::Stream::Out, line + "\n");
        return;
    }
    collectedLines += line;
    collectedLines += '\n';
    if (++collectedCount == 16)
        flushLines();
}

void complain(const std::string &text)
{
    terminal::write(terminal::Stream::Err, "nqcat: " + text + "\n");
}

struct Peer {
    std::function<void(const std::string &)> onLine;
    bool endsWithInput = false;
    // What a client has accepted to send and the server has not taken yet.
    std::function<std::int64_t()> unsent = [] { return std::int64_t{0}; };
};

Peer makeServer(std::unique_ptr<TNqTcpServer> &server, const std::string &port)
{
    TNqTcpServer &s = *server;
    s.OnNotify = [](const std::string &t) { print(eventtext::notifyLine(t)); };
    s.OnNewClient = [&s](std::int32_t n) {
        std::string clientPort = "??????";
        try {
            clientPort = s.GetClientPort(n);
        } catch (const std::exception &) {
            // Gone again before we could ask; the line still announces the number.
        }
        print(eventtext::newClientLine(n, clientPort));
    };
    s.OnClientAborted = [](std::int32_t n) { print(eventtext::clientAbortedLine(n)); };
    s.OnClientData = [](const char *d, std::int32_t size, std::int32_t n) {
        print(eventtext::clientDataLine(d, size, n, shown()));
    };
    s.SetListenPort(port);
    s.Start();
    return {[&s](const std::string &line) {
                std::int32_t n = 0;
                std::string text;
                if (!nqcat::parseServerLine(line, n, text))
                    complain("expected \"N text\": " + line);
                else if (!s.SendToClient(text, n))
                    complain("send refused");
            },
            false};
}

// A client's way back to its server (--retry): the attempt, and when the next one is due while
// one is waited for.
struct Reconnect {
    nqcat::RetrySchedule schedule;
    std::optional<std::chrono::steady_clock::time_point> due;
    std::function<bool()> attempt;

    void later()
    {
        const std::chrono::seconds wait = schedule.next();
        due = std::chrono::steady_clock::now() + wait;
        print("connecting again in " + std::to_string(wait.count()) + " s");
    }
    // Makes the attempt that is due, if one is.
    void whenDue()
    {
        if (!due || std::chrono::steady_clock::now() < *due)
            return;
        due.reset();
        if (attempt())
            schedule.connected();
        else
            later();
    }
    // Milliseconds until the next attempt, -1 for none.
    int msToGo() const
    {
        if (!due)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *due - std::chrono::steady_clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
};
Reconnect reconnect;

Peer makeClient(std::unique_ptr<TNqTcpClient> &client, bool ipc, const std::string &host,
                const std::string &port, bool &connected)
{
    TNqTcpClient &c = *client;
    c.OnNotify = [](const std::string &t) { print(eventtext::notifyLine(t)); };
    c.OnServerData = [](const char *d, std::int32_t size) {
        print(eventtext::serverDataLine(d, size, shown()));
    };
    c.OnDisconnect = [] {
        print(eventtext::serverLoggedOffLine());
        if (options.retry)
            reconnect.later();
    };
    if (!options.retry) {
        c.SetServerAddress(host);
        c.SetServerPort(port);
        connected = c.Connect();
        print(nqcat::connectResult(ipc, connected));
    } else {
        c.SetServerPort(port); // a port that is no port is a usage error, not one to retry
        // Every attempt looks the name up again (it may be the name service that was away) and
        // sets the port again: a closed connection forgets it.
        reconnect.attempt = [&c, ipc, host, port] {
            bool made = false;
            try {
                c.SetServerAddress(host);
                c.SetServerPort(port);
                made = c.Connect();
            } catch (const std::exception &e) {
                complain(e.what());
            }
            print(nqcat::connectResult(ipc, made));
            return made;
        };
        connected = reconnect.attempt();
        if (!connected)
            reconnect.later();
    }
    return {[&c](const std::string &line) {
                // Nothing waits for the connection to come back: a line sent minutes later,
                // to a server that may have restarted, could surprise both ends.
                if (options.retry && (reconnect.due || !c.IsConnected()))
                    complain("not connected, line not sent");
                else if (!c.Send(line))
                    complain("send refused");
            },
            true, [&c] { return c.QueuedOutput(); }};
}

Peer makeUdp(std::unique_ptr<TNqUdp> &udp, const std::string &listenPort, const std::string &host,
             const std::string &destPort)
{
    TNqUdp &u = *udp;
    u.OnNotify = [](const std::string &t) { print(eventtext::notifyLine(t)); };
    u.OnData = [](const char *d, std::int32_t size, const std::string &ip,
                  const std::string &port) {
        print(eventtext::udpDataLine(d, size, ip, port, shown()));
    };
    u.SetDestAddress(host);
    u.SetDestPort(destPort);
    u.SetListenPort(listenPort);
    return {[&u](const std::string &line) {
                const bool sent =
                    line.rfind("reply ", 0) == 0 ? u.Reply(line.substr(6)) : u.Send(line);
                if (!sent)
                    complain("send refused");
            },
            false};
}

// Splits what arrives on standard input into lines without their CR LF / LF ends.
class LineSplitter {
public:
    template <typename F> void feed(const char *data, std::size_t size, F &&onLine)
    {
        // Only the new bytes are searched: a long line comes in many pieces.
        std::size_t from = pending_.size();
        pending_.append(data, size);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos;
             start = from = nl + 1) {
            std::string line = pending_.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            onLine(line);
        }
        pending_.erase(0, start);
    }
    template <typename F> void finish(F &&onLine)
    {
        if (!pending_.empty())
            onLine(pending_);
        pending_.clear();
    }

private:
    std::string pending_;
};

int runLoop(Peer &peer)
{
    LineSplitter lines;
    bool inputOpen = true;
    auto handle = [&](const std::string &line) {
        try {
            peer.onLine(line);
        } catch (const std::exception &e) {
            complain(e.what());
        }
    };
    // A client ends with its input, but not before the server has taken what was sent: sends do
    // not wait for it. A server that takes nothing for this long gets no more chances.
    constexpr auto patience = std::chrono::seconds(5);
    bool draining = false;
    std::int64_t unsent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        reconnect.whenDue();
        if (draining) {
            const std::int64_t now = peer.unsent();
            if (now == 0)
                return 0;
            if (now < unsent)
                lastProgress = std::chrono::steady_clock::now();
            unsent = now;
            if (std::chrono::steady_clock::now() - lastProgress >= patience) {
                complain(std::to_string(now) + " bytes not sent: the server takes nothing");
                return 1;
            }
        }
        // The worker that writes tells us nothing when it makes progress: look now and then.
        int timeout = draining ? 50 : -1;
        if (const int toGo = reconnect.msToGo(); toGo >= 0)
            timeout = timeout < 0 ? toGo : std::min(timeout, toGo);
        const terminal::Events events = terminal::wait(inputOpen, timeout);
        if (events.stop)
            return 0;
        if (events.woken) {
            collectLines = true;
            platform::GuiCalls::drain();
            collectLines = false;
            flushLines();
        }
        if (!events.input.empty())
            lines.feed(events.input.data(), events.input.size(), handle);
        if (events.inputEnded) {
            lines.finish(handle);
            inputOpen = false;
            if (peer.endsWithInput) {
                unsent = peer.unsent();
                if (unsent == 0)
                    return 0;
                draining = true;
                lastProgress = std::chrono::steady_clock::now();
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    terminal::prepareStreams();
    // The options may stand anywhere: no host, port or mode begins with "--".
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--time")
            options.time = true;
        else if (arg == "--hex")
            options.hex = true;
        else if (arg == "--retry")
            options.retry = true;
        else
            args.push_back(arg);
    }
    const std::string mode = args.empty() ? "" : args[0];
    if (args.size() == 1 && (mode == "--help" || mode == "-h")) {
        const bool written = std::fputs(usage, stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    const bool known = (mode == "udp" && args.size() == 4) ||
                       ((mode == "tcp-server" || mode == "ipc-server") && args.size() == 2) ||
                       ((mode == "tcp-client" || mode == "ipc-client") && args.size() == 3);
    if (!known) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (options.retry && !mode.ends_with("-client")) {
        complain("--retry is for tcp-client and ipc-client: only a client connects");
        std::fputs(usage, stderr);
        return 2;
    }
    // The library takes a port number modulo 65536, as the window's port fields do; typed on
    // a command line, 99999 is a mistake rather than port 34463.
    const std::vector<std::string> ports = mode == "udp"
                                               ? std::vector<std::string>{args[1], args[3]}
                                               : std::vector<std::string>{args.back()};
    for (const std::string &port : ports) {
        unsigned long value = 0;
        const char *last = port.data() + port.size();
        const auto [end, error] = std::from_chars(port.data(), last, value);
        // All digits, and too many for a port: also those too many for any integer.
        const bool tooLarge = end == last && (error == std::errc::result_out_of_range ||
                                              (error == std::errc() && value > 65535));
        if (port.empty()) {
            complain("Invalid port: none given");
            std::fputs(usage, stderr);
            return 2;
        }
        if (tooLarge) {
            complain("Invalid port: " + port + " (the highest is 65535)");
            std::fputs(usage, stderr);
            return 2;
        }
    }
    // Port 0 would have the system pick one that no client knows of. A UDP endpoint may take it:
    // what it sends still gets its answers.
    if (mode.ends_with("-server") && args[1].find_first_not_of('0') == std::string::npos) {
        complain("Invalid port: " + args[1] + " (a server needs a port its clients know)");
        std::fputs(usage, stderr);
        return 2;
    }

    std::string failure;
    if (!terminal::start(failure)) {
        complain(failure);
        return 1;
    }
    // This program's main thread is the library's GUI thread; one wake-up serves every call
    // queued by then.
    platform::GuiCalls::adoptCurrentThread();
    platform::GuiCalls::setWakeHook(terminal::wake);

    // Declared before the peer so that they outlive its handlers; destroyed in reverse order.
    std::unique_ptr<TNqTcpServer> server;
    std::unique_ptr<TNqTcpClient> client;
    std::unique_ptr<TNqUdp> udp;
    Peer peer;
    try {
        if (mode == "tcp-server" || mode == "ipc-server") {
            if (mode == "tcp-server")
                server = std::make_unique<TNqTcpServer>();
            else
                server = std::make_unique<TNqIpcServer>();
            peer = makeServer(server, args[1]);
        } else if (mode == "tcp-client" || mode == "ipc-client") {
            const bool ipc = mode == "ipc-client";
            if (ipc)
                client = std::make_unique<TNqIpcClient>();
            else
                client = std::make_unique<TNqTcpClient>();
            bool connected = false;
            peer = makeClient(client, ipc, args[1], args[2], connected);
            if (!connected && !options.retry)
                return 1;
        } else {
            udp = std::make_unique<TNqUdp>();
            peer = makeUdp(udp, args[1], args[2], args[3]);
            if (udp->Suspended()) // the bind failed; its reason has been printed
                return 1;
        }
    } catch (const std::exception &e) {
        complain(e.what());
        const std::string text = e.what();
        // A host name that does not resolve is a failure like a refused connect: the name may
        // well be right and its server or the name service away.
        const bool badArgument = text.rfind("Invalid port: ", 0) == 0 ||
                                 text.find("not a valid integer") != std::string::npos;
        if (badArgument)
            std::fputs(usage, stderr);
        return badArgument ? 2 : 1;
    }
    const int status = runLoop(peer);
    // Lines raised while the objects are torn down go out only if the output takes them at once.
    terminal::ending(status);
    return status;
}
