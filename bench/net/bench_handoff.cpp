// Event delivery as a user's program sees it: a separate process (nqcat, or a Qt event loop with
// the GUI-call pump) serves an IPC server or a UDP endpoint, and this process feeds it as a raw
// peer and counts what comes out. Each rate is divided by the condition-variable yardstick of
// the same round. Afterwards the receiver is left idle and its processor time is read.
//
//     bench_handoff [--rounds N] [--messages N] [--hog] [--no-idle] [--only TEXT] [--bin DIR]
//
// --hog keeps both cores busy with two spinning processes during the whole run; --no-idle
// skips the idle measurement; --only runs the receivers whose row name contains TEXT; --bin takes
// nqcat and handoff_target from another build (an older one, to compare), instead of the folder
// this program lies in.

#include "Yardstick.h"
#include "winsock/testing/LoopbackPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::testing::freePort;

namespace {

using Clock = std::chrono::steady_clock;

std::string binDir;
bool measureIdle = true;

// A receiver process whose standard output we read.
class Child {
public:
    explicit Child(const std::vector<std::string> &args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::perror(argv[0]);
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }

    int out() const { return out_; }
    pid_t pid() const { return pid_; }

    // Reads what is there (waiting up to the time-out); returns the number of complete lines
    // it held and keeps the last line seen.
    long readLines(int timeoutMs)
    {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return 0;
        char buffer[65536];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0)
            throw std::runtime_error("receiver ended");
        long lines = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                ++lines;
                last_ = partial_;
                partial_.clear();
            } else {
                partial_ += buffer[i];
            }
        }
        return lines;
    }
    // Waits for a line that contains the text.
    void expect(const std::string &text)
    {
        const auto deadline = Clock::now() + 5s;
        while (last_.find(text) == std::string::npos) {
            if (Clock::now() > deadline)
                throw std::runtime_error("no \"" + text + "\" from the receiver");
            readLines(100);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::string last_;
};

// Processor time of every thread of a process, in seconds.
double cpuSeconds(pid_t pid)
{
    double total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (stat >> ns)
                total += ns / 1e9;
        }
        ::closedir(d);
    }
    return total;
}

// Milliseconds of processor time per second while the receiver has no traffic.
double idleCost(pid_t pid)
{
    if (!measureIdle)
        return 0;
    std::this_thread::sleep_for(200ms);
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(2s);
    return (cpuSeconds(pid) - before) * 1000 / 2;
}

int connectWithRetry(int port)
{
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = platform::testing::loopbackAddress(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        ::close(fd);
        if (Clock::now() > deadline)
            throw std::runtime_error("cannot connect to the receiver");
        std::this_thread::sleep_for(10ms);
    }
}

std::string ipcHeader(std::int32_t size)
{
    std::string header(24, '\0');
    std::memcpy(header.data(), "TNqIPC_Client", 13);
    std::memcpy(header.data() + 14, "v 1.0", 5);
    std::memcpy(header.data() + 20, &size, 4);
    return header;
}

struct Result {
    double rate = 0;
    double idleMs = 0;
};

// IPC: the whole batch is written as fast as the connection takes it; every `every` messages
// the receiver prints a line.
Result feedIpc(Child &child, int port, long messages, long every)
{
    const int fd = connectWithRetry(port);
    const std::string hello = ipcHeader(0);
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char answer[24];
    ::recv(fd, answer, sizeof answer, MSG_WAITALL);
    child.expect("lient");
    const std::string payload = "0123456789abcdef" + std::string(1, '\0');
    std::string stream;
    for (long i = 0; i < messages; ++i)
        stream += ipcHeader(static_cast<std::int32_t>(payload.size())) + payload;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    long lines = 0;
    const long expected = messages / every;
    const auto start = Clock::now();
    while (lines < expected) {
        std::vector<pollfd> fds{{child.out(), POLLIN, 0}};
        if (written < stream.size())
            fds.push_back({fd, POLLOUT, 0});
        if (::poll(fds.data(), fds.size(), 10000) <= 0)
            throw std::runtime_error("IPC delivery stalled");
        if (fds[0].revents)
            lines += child.readLines(0);
        if (fds.size() > 1 && fds[1].revents) {
            const ssize_t n =
                ::send(fd, stream.data() + written,
                       std::min<std::size_t>(stream.size() - written, 65536), MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<std::size_t>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Result r{static_cast<double>(messages) / seconds, idleCost(child.pid())};
    ::close(fd);
    return r;
}

// UDP: at most `window` datagrams unacknowledged, since the kernel drops what does not fit.
Result feedUdp(Child &child, int port, int sender, long messages, long every, long window)
{
    const sockaddr_in to = platform::testing::loopbackAddress(port);
    const std::string datagram = "0123456789abcdef" + std::string(1, '\0');
    auto sendOne = [&] {
        return ::sendto(sender, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0;
    };
    long sent = 0;
    long acked = 0;
    const auto start = Clock::now();
    auto lastProgress = start;
    while (acked < messages) {
        while (sent < messages && sent - acked < window && sendOne())
            ++sent;
        const long lines = child.readLines(50);
        if (lines > 0) {
            acked += lines * every;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 1s) {
            std::fprintf(stderr, "UDP: %ld of %ld acknowledged, datagrams lost\n", acked, messages);
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(lastProgress - start).count();
    return {static_cast<double>(acked) / seconds, idleCost(child.pid())};
}

// nqcat's UDP mode says nothing until a datagram arrives: probe until it answers, then let the
// stragglers out.
void awaitUdp(Child &child, int port, int sender)
{
    const sockaddr_in to = platform::testing::loopbackAddress(port);
    const auto deadline = Clock::now() + 5s;
    while (child.readLines(20) == 0) {
        if (Clock::now() > deadline)
            throw std::runtime_error("nqcat udp does not answer");
        ::sendto(sender, "probe", 6, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    while (child.readLines(100) > 0) {
    }
}

struct Hogs {
    std::vector<pid_t> pids;
    explicit Hogs(int n)
    {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::atomic<unsigned long> spin{0};
                for (;;)
                    spin.fetch_add(1, std::memory_order_relaxed);
            }
            pids.push_back(pid);
        }
    }
    ~Hogs()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    long messages = 20000;
    bool hog = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoi(argv[++i]);
        else if (a == "--messages" && i + 1 < argc)
            messages = std::stol(argv[++i]);
        else if (a == "--hog")
            hog = true;
        else if (a == "--no-idle")
            measureIdle = false;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--bin" && i + 1 < argc)
            binDir = std::string(argv[++i]) + "/";
        else {
            std::fputs("usage: bench_handoff [--rounds N] [--messages N] [--hog] [--no-idle] "
                       "[--bin DIR]\n",
                       stderr);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string self = argv[0];
    if (binDir.empty())
        binDir = self.substr(0, self.rfind('/') + 1);
    const std::string nqcat = binDir + "nqcat";
    const std::string target = binDir + "handoff_target";
    Hogs hogs(hog ? 2 : 0);

    // name -> per-round rates, ratios and idle costs
    std::map<std::string, std::vector<double>> rates, ratios, idle;
    std::vector<double> yardsticks;
    const std::vector<std::string> order{"nqcat ipc 17 B", "nqcat udp 17 B", "Qt pump ipc 17 B",
                                         "Qt pump udp 17 B"};
    auto wanted = [&](const std::string &name) { return name.find(only) != std::string::npos; };
    for (int round = 0; round < rounds; ++round) {
        const double yardstick = bench::condVarRoundTrips();
        yardsticks.push_back(yardstick);
        auto record = [&](const std::string &name, const Result &r) {
            rates[name].push_back(r.rate);
            ratios[name].push_back(r.rate / yardstick);
            idle[name].push_back(r.idleMs);
            std::printf("round %d  %-18s %8.0f/s  %5.2fx  idle %.2f ms/s\n", round, name.c_str(),
                        r.rate, r.rate / yardstick, r.idleMs);
            std::fflush(stdout);
        };
        std::printf("round %d  %-18s %8.0f/s\n", round, "yardstick", yardstick);
        if (wanted(order[0])) {
            const int port = freePort(SOCK_STREAM);
            Child child({nqcat, "ipc-server", std::to_string(port)});
            record(order[0], feedIpc(child, port, messages, 1));
        }
        if (wanted(order[1])) {
            const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int back = platform::testing::bindLoopback(sender);
            const int port = freePort(SOCK_DGRAM);
            Child child({nqcat, "udp", std::to_string(port), "127.0.0.1", std::to_string(back)});
            awaitUdp(child, port, sender);
            record(order[1], feedUdp(child, port, sender, messages, 1, 32));
            ::close(sender);
        }
        if (wanted(order[2])) {
            const int port = freePort(SOCK_STREAM);
            Child child({target, "ipc", std::to_string(port), "16"});
            child.expect("ready");
            record(order[2], feedIpc(child, port, messages, 16));
        }
        if (wanted(order[3])) {
            const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            platform::testing::bindLoopback(sender);
            const int port = freePort(SOCK_DGRAM);
            Child child({target, "udp", std::to_string(port), "8"});
            child.expect("ready");
            record(order[3], feedUdp(child, port, sender, messages, 8, 32));
            ::close(sender);
        }
    }
    std::printf("\nmedians of %d rounds%s; yardstick %.0f round trips/s\n", rounds,
                hog ? ", two cores hogged" : "", median(yardsticks));
    std::printf("| delivery | rate | of yardstick | idle cost (ms/s) |\n|---|---|---|---|\n");
    for (const auto &name : order)
        if (wanted(name))
            std::printf("| %s | %.1fk/s | %.2f | %.2f |\n", name.c_str(),
                        median(rates[name]) / 1000, median(ratios[name]), median(idle[name]));
    return 0;
}
