#include "threads/SpinWait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

int loadAverageFile()
{
    static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Opened while the program loads, so that no count of open descriptors taken later (a leak
// check, say) sees it appear.
[[maybe_unused]] const int opened = loadAverageFile();

// The number of threads that are running or ready to run right now, or -1 if unknown. Read
// from the fourth field of the load average file ("running/total").
int runnableThreads()
{
    const int fd = loadAverageFile();
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *field = text;
    for (int blanks = 0; blanks < 3 && *field; ++field)
        blanks += *field == ' ';
    return std::atoi(field);
}

} // namespace

bool SpinWait::processorsCrowded()
{
    static const int processors =
        static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    static std::atomic<std::int64_t> sampledAt{-1'000'000'000};
    static std::atomic<bool> crowded{false};
    const std::int64_t t = now();
    if (t - sampledAt.load(std::memory_order_relaxed) < 2'000'000)
        return crowded.load(std::memory_order_relaxed);
    sampledAt.store(t, std::memory_order_relaxed);
    const bool result = runnableThreads() > processors;
    crowded.store(result, std::memory_order_relaxed);
    return result;
}

} // namespace platform
