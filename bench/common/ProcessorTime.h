#pragma once

// Processor time (user and system) spent so far, in seconds.

#include <sys/resource.h>

namespace bench {

inline double processorSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// All threads of this process.
inline double processSeconds()
{
    return processorSeconds(RUSAGE_SELF);
}

// The calling thread alone.
inline double threadSeconds()
{
    return processorSeconds(RUSAGE_THREAD);
}

} // namespace bench
