/*
 * Compares the system's runnable threads with its processors and shares the answer across the
 * process for two milliseconds.
 */
#include "threads/SpinWait.h"

#include "threads/Host.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace platform {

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
    // A count of -1, where the system gives none, never exceeds the processors, so spinning stays
    // allowed.
    const bool result = host::runnableThreads() > processors;
    crowded.store(result, std::memory_order_relaxed);
    return result;
}

} // namespace platform
