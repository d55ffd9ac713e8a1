// The floor under Kemrow's hand-off: the same chain of wake-ups between bare threads, with
// nothing of Qt or the socket library. A pacer thread wakes a "worker" through a pipe (the
// datagram), the worker wakes a "GUI" thread through an eventfd and sleeps on a condition
// variable, and the GUI thread wakes it again when its "handler" has run. Prints the processor
// time of the worker and the GUI thread per event.
//
//   bench_wake_chain [RATE [SECONDS]]      defaults 1000 and 10

#include "ProcessorTime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

int main(int argc, char *argv[])
{
    const long rate = argc > 1 ? std::atol(argv[1]) : 1000;
    const long seconds = argc > 2 ? std::atol(argv[2]) : 10;
    const long events = rate * seconds;
    int datagram[2];
    if (::pipe(datagram) != 0)
        return 1;
    const int wake = ::eventfd(0, 0);
    std::mutex mutex;
    std::condition_variable done;
    bool handled = false;
    double guiCpu = 0;

    std::thread gui([&] {
        for (long i = 0; i < events; ++i) {
            pollfd fd{wake, POLLIN, 0};
            ::poll(&fd, 1, 100); // an event loop's wait has a timeout
            std::uint64_t count = 0;
            if (::read(wake, &count, sizeof count) != sizeof count)
                return;
            {
                std::lock_guard lock(mutex);
                handled = true;
            }
            done.notify_all();
        }
        guiCpu = bench::threadSeconds();
    });
    std::thread pacer([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds(1'000'000'000L / rate);
        for (long i = 0; i < events; ++i) {
            std::this_thread::sleep_until(start + period * i);
            const char byte = 0;
            if (::write(datagram[1], &byte, 1) != 1)
                return;
        }
    });

    for (long i = 0; i < events; ++i) {
        pollfd fd{datagram[0], POLLIN, 0};
        ::poll(&fd, 1, 1000); // the worker's wait for data has a timeout too
        char byte = 0;
        if (::read(datagram[0], &byte, 1) != 1)
            return 1;
        const std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) != sizeof one)
            return 1;
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return handled; });
        handled = false;
    }
    const double workerCpu = bench::threadSeconds();
    pacer.join();
    gui.join();
    std::printf("%ld events at %ld/s: worker %.1f us, GUI thread %.1f us, together %.1f us "
                "of processor time per event (%.1f %% of one core)\n",
                events, rate, workerCpu / double(events) * 1e6, guiCpu / double(events) * 1e6,
                (workerCpu + guiCpu) / double(events) * 1e6,
                (workerCpu + guiCpu) / double(seconds) * 100);
    return 0;
}
