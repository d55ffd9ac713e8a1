#pragma once

// The two plain ends of the UDP benchmarks: numbered datagrams sent to several receivers, and a
// bare receiver in a process of its own.

#include "winsock/testing/LoopbackPort.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

using platform::testing::loopbackAddress;

// What a receiver kept of the numbered datagrams.
struct Kept {
    long count = 0;
    long outOfOrder = 0; // numbers not above the one before
    long last = 0;
    void add(long number)
    {
        ++count;
        if (number <= last)
            ++outOfOrder;
        last = number;
    }
};

// "datagram 000123" and its zero byte: 16 characters, as the windows' own texts go out.
inline int numbered(char *text, std::size_t size, long number)
{
    return std::snprintf(text, size, "datagram %06ld", number) + 1;
}

// A plain blocking recv loop in a process of its own, with the default receive buffer. It
// reads until told to stop, then takes what its socket still holds and reports.
class BareReceiver {
public:
    explicit BareReceiver(int port)
    {
        int control[2], report[2];
        if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(report[0]);
            ::_exit(run(port, control[0], report[1]));
        }
        ::close(control[0]);
        ::close(report[1]);
        stop_ = control[1];
        report_ = report[0];
        char ready;
        if (::read(report_, &ready, 1) != 1)
            throw std::runtime_error("the bare receiver did not start");
    }
    ~BareReceiver()
    {
        if (stop_ >= 0)
            ::close(stop_);
        ::close(report_);
        ::waitpid(pid_, nullptr, 0);
    }
    Kept finish()
    {
        ::close(stop_);
        stop_ = -1;
        Kept k;
        if (::read(report_, &k, sizeof k) != sizeof k)
            throw std::runtime_error("the bare receiver did not report");
        return k;
    }

private:
    static int run(int port, int stop, int report)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in addr = loopbackAddress(port);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            return 1;
        if (::write(report, "r", 1) != 1)
            return 1;
        Kept kept;
        char buffer[2048];
        auto take = [&](int flags) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, flags);
            if (n > 9 && std::strncmp(buffer, "datagram ", 9) == 0)
                kept.add(std::atol(buffer + 9));
            return n >= 0;
        };
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents)
                break;
            take(0);
        }
        while (take(MSG_DONTWAIT)) {
        }
        return ::write(report, &kept, sizeof kept) == sizeof kept ? 0 : 1;
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

// Numbered datagrams 1..count, each to every target in turn; interval zero: as fast as the
// sender can, otherwise on an absolute schedule. Returns the seconds it took.
inline double sendNumbered(int sender, const std::vector<sockaddr_in> &targets, long count,
                           std::chrono::steady_clock::duration interval)
{
    char text[32];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= count; ++i) {
        if (interval != std::chrono::steady_clock::duration::zero())
            std::this_thread::sleep_until(start + interval * (i - 1));
        const int n = numbered(text, sizeof text, i);
        for (const sockaddr_in &to : targets)
            ::sendto(sender, text, std::size_t(n), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace bench
