#include "threads/Host.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::host {

namespace {

int loadAverageFile()
{
    static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Opened while the program loads, so that no count of open descriptors taken later (a leak
// check, say) sees it appear.
[[maybe_unused]] const int opened = loadAverageFile();

} // namespace

// Read from the fourth field of the load average file ("running/total").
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

void releaseFreeMemory()
{
    malloc_trim(0);
}

} // namespace platform::host
