#pragma once

// What the workers ask of the operating system beyond threads and sockets.

namespace platform::host {

// The number of threads that are running or ready to run right now, or -1 where the system does
// not say (Windows keeps no such count).
int runnableThreads();

// Hands memory the allocator keeps of freed large blocks back to the system.
void releaseFreeMemory();

} // namespace platform::host
