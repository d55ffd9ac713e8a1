#include "threads/Host.h"

#include <malloc.h>

namespace platform::host {

// Windows counts no runnable threads that a program can read cheaply; unknown means "not
// crowded", and the spin's own back-off still stops spins that keep finding nothing.
int runnableThreads()
{
    return -1;
}

void releaseFreeMemory()
{
    _heapmin();
}

} // namespace platform::host
