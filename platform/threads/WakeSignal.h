#pragma once

// A signal that socket waits can watch beside their sockets: its handle reads as readable from
// the moment the signal is raised until it is cleared, however often it was raised meanwhile.
// On Linux an eventfd; on Windows, where WSAPoll and select watch sockets only, the receiving end
// of a connected loopback socket pair.

#include "winsock/SocketHandle.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class WakeSignal {
public:
    // A socket handle on either system, so that socket waits can watch it.
    using Handle = SocketHandle;

    // Throws std::runtime_error when the system gives no handle.
    WakeSignal();
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;
    ~WakeSignal();

    void raise();
    // Takes back every raise that came before; a raise racing with it may stay pending.
    void clear();
    // Until raised or the time is up; true when raised. Does not clear.
    bool wait(std::chrono::milliseconds timeout) const { return waitOn(read_, timeout); }
    // The same for a signal known by its handle only.
    static bool waitOn(Handle handle, std::chrono::milliseconds timeout);

    Handle handle() const { return read_; }

private:
    Handle read_;
    Handle write_;
#ifdef _WIN32
    // Bytes sent and not yet taken back: a byte still on its way must not outlive the clear.
    std::atomic<std::int64_t> inFlight_{0};
#endif
};

} // namespace platform
