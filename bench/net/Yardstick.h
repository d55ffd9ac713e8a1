#pragma once

// The fixed yardstick every hand-off figure is divided by: two plain threads passing a turn back
// and forth through one mutex and two condition variables. It uses nothing of ours, so it only
// moves with the machine, never with the library.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

// Round trips per second.
inline double condVarRoundTrips(int count = 20000)
{
    std::mutex mutex;
    std::condition_variable asked, answered;
    bool pending = false;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            asked.wait(lock, [&] { return pending || stop; });
            if (stop)
                return;
            pending = false;
            // Notified outside the lock, so the woken thread does not run into it at once.
            lock.unlock();
            answered.notify_one();
            lock.lock();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        asked.notify_one();
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return !pending; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    asked.notify_one();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peer.join();
    return count / seconds;
}

} // namespace bench
