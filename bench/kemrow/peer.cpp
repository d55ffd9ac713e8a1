// The other process of Kemrow's benchmark.
//   bench_kemrow_peer send RATE SECONDS PORT...   numbered datagrams ("datagram 000001" and its
//                                                 zero, as the window's own texts go out) to each
//                                                 port, paced to RATE per second; prints when the
//                                                 schedule started (steady clock, ns) and the
//                                                 count sent
//   bench_kemrow_peer receive PORT                 the yardstick: a bare blocking receiver that
//                                                 counts until "end" arrives, then prints the
//                                                 count and its own processor time in seconds

#include "ProcessorTime.h"
#include "winsock/testing/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int send(int rate, int seconds, const std::vector<int> &ports)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<sockaddr_in> targets;
    for (int port : ports)
        targets.push_back(platform::testing::loopbackAddress(port));
    const long total = long(rate) * seconds;
    const auto start = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(start.time_since_epoch().count()));
    const auto period = std::chrono::nanoseconds(1'000'000'000L / rate);
    char text[32];
    long sent = 0;
    for (long i = 1; i <= total; ++i) {
        // On an absolute schedule, so a late wake-up is made up for, never carried forward.
        std::this_thread::sleep_until(start + period * (i - 1));
        const int n = std::snprintf(text, sizeof text, "datagram %06ld", i) + 1;
        for (const sockaddr_in &to : targets)
            ::sendto(fd, text, std::size_t(n), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
        ++sent;
    }
    const sockaddr_in yardstick = targets.back();
    ::sendto(fd, "end", 4, 0, reinterpret_cast<const sockaddr *>(&yardstick), sizeof yardstick);
    ::close(fd);
    std::printf("%ld\n", sent);
    return 0;
}

int receive(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = platform::testing::loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("bench_kemrow_peer: bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const double cpuBefore = bench::processSeconds();
    long count = 0;
    char buffer[256];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 4 && std::memcmp(buffer, "end", 4) == 0)
            break;
        if (n > 0)
            ++count;
    }
    std::printf("%ld %.3f\n", count, bench::processSeconds() - cpuBefore);
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 5 && std::strcmp(argv[1], "send") == 0) {
        std::vector<int> ports;
        for (int i = 4; i < argc; ++i)
            ports.push_back(std::atoi(argv[i]));
        return send(std::atoi(argv[2]), std::atoi(argv[3]), ports);
    }
    if (argc == 3 && std::strcmp(argv[1], "receive") == 0)
        return receive(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: bench_kemrow_peer send RATE SECONDS PORT... | receive PORT\n");
    return 2;
}
