#pragma once

#include <chrono>

namespace nqcat {

// How long a client that has not found its server, or lost it, waits before it tries again:
// 1 s, then twice as long after every attempt that fails, never more than 30 s. A server away
// for the night is asked twice a minute, not hammered; one back after a restart is found within
// a second or two. A connection made starts the count again.
class RetrySchedule {
public:
    static constexpr std::chrono::seconds first{1};
    static constexpr std::chrono::seconds longest{30};

    // The wait before the next attempt; the wait after that one is twice as long.
    std::chrono::seconds next()
    {
        const std::chrono::seconds wait = wait_;
        wait_ = wait_ * 2 < longest ? wait_ * 2 : longest;
        return wait;
    }
    void connected() { wait_ = first; }

private:
    std::chrono::seconds wait_ = first;
};

} // namespace nqcat
