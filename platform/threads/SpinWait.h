#pragma once

// A short spin before sleeping, for waits that usually end within microseconds. Waking a thread
// on an idle processor costs tens of microseconds on a virtual machine; spinning on that idle
// processor instead costs nothing anyone else wanted. So it spins only while the processors are
// not crowded, and for as long as the last waits took: when they take longer than the bound
// (sparse traffic) or spins keep finding nothing (the other side is not running) it stops, so
// an idle program or a busy machine pays nothing for it.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform {

class SpinWait {
public:
    // Long enough to cover the other side's wake-up on an idle virtual machine: with a bound
    // below it (20 us was tried), neither side's spin ever caught the next call, both slept on
    // every event and delivery stayed at a third of a plain condition-variable round trip.
    static constexpr std::int64_t maxSpinNs = 100'000;

    // Spins until ready() holds or the budget is spent; true if it held. Each success is a
    // measured wait; after a failure, call waited() once the awaited thing has happened.
    template <typename Ready> bool spin(Ready &&ready)
    {
        start_ = now();
        if (skip_ > 0) {
            --skip_;
            return ready();
        }
        const std::int64_t budget = budget_ns();
        if (budget == 0) {
            if (!ready())
                return false;
            record(now() - start_);
            return true;
        }
        for (;;) {
            for (int i = 0; i < 16; ++i) {
                if (ready()) {
                    record(now() - start_);
                    penalty_ = 0;
                    return true;
                }
                relax();
            }
            if (now() - start_ >= budget) {
                // A spin that found nothing most often means the other side is not running
                // (the cores are shared): sit out a growing number of waits before trying again.
                penalty_ = std::min(2 * penalty_ + 1, 63);
                skip_ = penalty_;
                return false;
            }
        }
    }

    // The wait that the last failed spin began has ended.
    void waited() { record(now() - start_); }

    // The load is only looked at when there is a spin to allow: sparse waits pay nothing.
    std::int64_t budget_ns() const
    {
        const std::int64_t learned = learnedBudget_ns();
        return learned == 0 || processorsCrowded() ? 0 : learned;
    }
    // What the last waits suggest, whatever the load.
    std::int64_t learnedBudget_ns() const
    {
        return estimate_ > maxSpinNs ? 0 : std::min(maxSpinNs, 2 * estimate_ + 1'000);
    }

    // More threads want to run than there are processors: a spinner would only take time from
    // the thread it waits for. Sampled every few milliseconds, for the whole process.
    static bool processorsCrowded();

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
    int penalty_ = 0;
    int skip_ = 0;
};

} // namespace platform
