/*
 * One eventfd serves as both ends: raising adds to its counter, and waits poll for it being
 * nonzero.
 */
#include "threads/WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace platform {

WakeSignal::WakeSignal()
{
    read_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read_ < 0)
        throw std::runtime_error("Cannot create a wake signal");
    write_ = read_;
}

WakeSignal::~WakeSignal()
{
    ::close(read_);
}

void WakeSignal::raise()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(write_, &one, sizeof one);
}

void WakeSignal::clear()
{
    std::uint64_t value = 0;
    // One read takes the whole counter, so three raises need one clear; with none pending, the
    // non-blocking read fails at once.
    [[maybe_unused]] auto n = ::read(read_, &value, sizeof value);
}

bool WakeSignal::waitOn(Handle handle, std::chrono::milliseconds timeout)
{
    pollfd p{handle, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

} // namespace platform
