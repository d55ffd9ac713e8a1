// UDP datagrams kept under a burst and under a steady stream: nqcat (a separate process, with
// its real event loop and its output read by us) against a bare receiver (a separate process
// that does nothing but recv, with the system's default receive buffer), fed the same
// datagrams in the same run. Each numbered datagram goes to both, one right after the other.
//
//     bench_udpburst [--rounds N] [--burst N] [--rate R] [--seconds S] [--only burst|steady]
//                    [--bin DIR]
//
// burst: N datagrams (default 10,000) as fast as the sender can; steady: R a second (default
// 5,000) for S seconds (default 10), on an absolute schedule. --bin takes nqcat from another
// build, to compare.

#include "UdpPeers.h"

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using bench::BareReceiver;
using bench::Kept;
using platform::testing::freePort;
using platform::testing::loopbackAddress;

namespace {

using Clock = std::chrono::steady_clock;

// nqcat in a process of its own; a thread of ours reads its output at once, so that a full
// pipe never holds its GUI thread up.
class Nqcat {
public:
    Nqcat(const std::string &program, int port, int back)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int nothing = ::open("/dev/null", O_RDONLY);
            ::dup2(nothing, STDIN_FILENO);
            const std::string p = std::to_string(port), b = std::to_string(back);
            ::execl(program.c_str(), program.c_str(), "udp", p.c_str(), "127.0.0.1", b.c_str(),
                    static_cast<char *>(nullptr));
            std::perror(program.c_str());
            ::_exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] { read(fd); });
    }
    ~Nqcat()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    long lines() const { return lines_.load(); }
    Kept kept() const
    {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    void read(int fd)
    {
        static const std::string marker = "message: datagram ";
        std::string partial;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::size_t at = partial.find(marker, start);
                if (at < end) {
                    std::lock_guard lock(mutex_);
                    kept_.add(std::atol(partial.c_str() + at + marker.size()));
                }
                lines_.fetch_add(1);
            }
            partial.erase(0, start);
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::atomic<long> lines_{0};
    mutable std::mutex mutex_;
    Kept kept_;
};

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " " + five;
}

struct Round {
    long sent = 0;
    double seconds = 0;
    Kept nqcat, bare;
};

// interval zero: as fast as the sender can.
Round run(const std::string &nqcatProgram, long count, Clock::duration interval)
{
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int back = platform::testing::bindLoopback(sender);
    const int nqPort = freePort(SOCK_DGRAM);
    const int barePort = freePort(SOCK_DGRAM);
    Nqcat nqcat(nqcatProgram, nqPort, back);
    BareReceiver bare(barePort);
    const sockaddr_in toNq = loopbackAddress(nqPort);
    const sockaddr_in toBare = loopbackAddress(barePort);

    // nqcat says nothing until a datagram arrives: probe until it answers, then let it settle.
    const auto deadline = Clock::now() + 5s;
    while (nqcat.lines() == 0) {
        if (Clock::now() > deadline)
            throw std::runtime_error("nqcat udp does not answer");
        ::sendto(sender, "probe", 6, 0, reinterpret_cast<const sockaddr *>(&toNq), sizeof toNq);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);

    Round r;
    r.seconds = bench::sendNumbered(sender, {toNq, toBare}, count, interval);
    r.sent = count;
    // Whatever waits in nqcat's queue or socket comes out within moments; done once its output
    // has stopped growing for a second.
    for (long lines = -1; nqcat.lines() != lines;) {
        lines = nqcat.lines();
        std::this_thread::sleep_for(1s);
    }
    r.bare = bare.finish();
    r.nqcat = nqcat.kept();
    ::close(sender);
    return r;
}

void print(const char *name, int round, const Round &r, const std::string &load)
{
    auto share = [&](long n) { return r.sent ? 100.0 * double(n) / double(r.sent) : 0.0; };
    std::printf("%-6s round %d: sent %ld in %.3f s (%.0f/s to each); nqcat kept %ld = %.1f %% "
                "(%ld out of order), bare receiver %ld = %.1f %% (%ld out of order); "
                "load %s\n",
                name, round, r.sent, r.seconds, double(r.sent) / r.seconds, r.nqcat.count,
                share(r.nqcat.count), r.nqcat.outOfOrder, r.bare.count, share(r.bare.count),
                r.bare.outOfOrder, load.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    long burst = 10000;
    long rate = 5000;
    long seconds = 10;
    std::string only;
    std::string binDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--burst" && i + 1 < argc)
            burst = std::atol(argv[++i]);
        else if (a == "--rate" && i + 1 < argc)
            rate = std::atol(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atol(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--bin" && i + 1 < argc)
            binDir = std::string(argv[++i]) + "/";
        else {
            std::fputs("usage: bench_udpburst [--rounds N] [--burst N] [--rate R] [--seconds S] "
                       "[--only burst|steady] [--bin DIR]\n",
                       stderr);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (binDir.empty()) {
        const std::string self = argv[0];
        binDir = self.substr(0, self.rfind('/') + 1);
    }
    const std::string nqcat = binDir + "nqcat";
    std::vector<Round> bursts, steadies;
    for (int round = 0; round < rounds; ++round) {
        if (only.empty() || only == "burst") {
            const std::string load = loadAverage();
            bursts.push_back(run(nqcat, burst, Clock::duration::zero()));
            print("burst", round, bursts.back(), load);
        }
        if (only.empty() || only == "steady") {
            const std::string load = loadAverage();
            steadies.push_back(
                run(nqcat, rate * seconds, std::chrono::nanoseconds(1'000'000'000L / rate)));
            print("steady", round, steadies.back(), load);
        }
    }
    // The goal: a burst keeps at least what the bare receiver keeps, a steady stream all.
    int missed = 0;
    for (const Round &r : bursts)
        missed += r.nqcat.count < r.bare.count || r.nqcat.outOfOrder > 0;
    for (const Round &r : steadies)
        missed += r.nqcat.count < r.sent || r.nqcat.outOfOrder > 0;
    std::printf("%d of %zu rounds miss the goal\n", missed, bursts.size() + steadies.size());
    return missed == 0 ? 0 : 1;
}
