#pragma once

// A short spin before sleeping, for waits that usually end within microseconds. Its length
// follows how long the last waits took: when they end quickly the spin catches them without a
// sleep and a wake-up; when they take longer than the bound (sparse traffic, or cores busy with
// other processes) it stops spinning altogether, so an idle or crowded machine pays nothing.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform {

class SpinWait {
public:
    static constexpr std::int64_t maxSpinNs = 50'000;

    // Spins until ready() holds or the budget is spent; true if it held. Each success is a
    // measured wait; after a failure, call waited() once the awaited thing has happened.
    template <typename Ready> bool spin(Ready &&ready)
    {
        start_ = now();
        const std::int64_t budget = budget_ns();
        for (;;) {
            for (int i = 0; i < 16; ++i) {
                if (ready()) {
                    record(now() - start_);
                    return true;
                }
                relax();
            }
            if (now() - start_ >= budget)
                return false;
        }
    }

    // The wait that the last failed spin began has ended.
    void waited() { record(now() - start_); }

    std::int64_t budget_ns() const
    {
        return estimate_ > maxSpinNs ? 0 : std::min(maxSpinNs, 2 * estimate_ + 1'000);
    }

private:
    static std::int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    void record(std::int64_t ns)
    {
        // One long pause (the end of a burst) must not switch spinning off; a run of them does.
        ns = std::min(ns, 2 * maxSpinNs);
        estimate_ += (ns - estimate_) / 4;
    }

    std::int64_t estimate_ = 0;
    std::int64_t start_ = 0;
};

} // namespace platform
