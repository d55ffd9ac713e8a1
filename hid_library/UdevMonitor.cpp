/*
 * Runs one thread that sleeps in poll on two descriptors, the source's and an eventfd, and hands
 * what the source reads to a callback. start wires udev into a source, the constructor launches
 * the thread, and the destructor signals the eventfd and joins. Socket errors pass through
 * MonitorRecovery, which chooses between a rescan and a pause and starts over once an event
 * arrives. Both callbacks run on that thread, so neither may destroy the monitor: the thread
 * cannot join itself.
 */
#include "UdevMonitor.h"

#include <libudev.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace hidlib {

namespace {

constexpr int firstPauseMs = 10;
constexpr int longestPauseMs = 1000;

// Owns one reference to the context and one to the monitor and gives both up when destroyed.
class UdevSource final : public UdevMonitor::Source {
public:
    UdevSource(udev *context, udev_monitor *monitor) : m_udev(context), m_monitor(monitor) {}
    ~UdevSource() override
    {
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }

    int fd() const override { return udev_monitor_get_fd(m_monitor); }

    std::optional<UdevMonitor::Event> receive() override
    {
        udev_device *device = udev_monitor_receive_device(m_monitor);
        if (device == nullptr)
            return std::nullopt;
        const char *action = udev_device_get_action(device);
        const char *devnode = udev_device_get_devnode(device);
        // The strings belong to the device, so they are copied before the unref; a null becomes
        // empty text because std::string cannot be built from null.
        UdevMonitor::Event event{action != nullptr ? action : "",
                                 devnode != nullptr ? devnode : ""};
        udev_device_unref(device);
        return event;
    }

    void clearError() override
    {
        int error = 0;
        socklen_t size = sizeof error;
        // The value read is discarded, since recovery treats every error alike; left pending, it
        // would make the next poll return at once.
        getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &size);
    }

private:
    udev *m_udev;
    udev_monitor *m_monitor;
};

} // namespace

MonitorRecovery::Step MonitorRecovery::afterError()
{
    ++m_errorsInARow;
    if (m_errorsInARow == 1)
        return {true, 0};
    // The second error in a row waits 10 ms, the third 20, the eighth 640; the ninth would give
    // 1280 and is cut to 1000. Capping the shift at 8 keeps it in range however long the errors go
    // on.
    const int doublings = std::min(m_errorsInARow - 2, 8);
    return {false, std::min(firstPauseMs << doublings, longestPauseMs)};
}

void MonitorRecovery::afterEvent()
{
    m_errorsInARow = 0;
}

std::unique_ptr<UdevMonitor> UdevMonitor::start(EventSink onEvent, RescanSink onRescan)
{
    // The "udev" source carries events only once udevd has applied its rules (and so the access
    // rights of the node); without a running udevd it would never say anything.
    if (access("/run/udev/control", F_OK) != 0)
        return nullptr;
    udev *context = udev_new();
    if (context == nullptr)
        return nullptr;
    udev_monitor *monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    try {
        return std::make_unique<UdevMonitor>(std::make_unique<UdevSource>(context, monitor),
                                             std::move(onEvent), std::move(onRescan));
    } catch (const std::runtime_error &) {
        // When no eventfd can be made, the source already owns both udev references and releases
        // them during unwinding, so nothing is unreferenced here.
        return nullptr;
    }
}

UdevMonitor::UdevMonitor(std::unique_ptr<Source> source, EventSink onEvent, RescanSink onRescan)
    : m_source(std::move(source)), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_onEvent(std::move(onEvent)), m_onRescan(std::move(onRescan))
{
    if (m_wakeFd < 0)
        throw std::runtime_error("no eventfd for the udev monitor");
    // Started last, because run uses the source, the eventfd and both callbacks straight away.
    m_thread = std::thread([this] { run(); });
}

UdevMonitor::~UdevMonitor()
{
    const uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and ends whichever poll the thread reaches
    // next, the main one or the one in pause.
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_wakeFd);
}

bool UdevMonitor::pause(int ms)
{
    if (ms <= 0)
        return true;
    pollfd wake{m_wakeFd, POLLIN, 0};
    while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
    }
    return wake.revents == 0;
}

void UdevMonitor::run()
{
    // Clears the listening flag on every return path of run.
    struct Farewell {
        std::atomic<bool> &listening;
        ~Farewell() { listening = false; }
    } farewell{m_listening};
    MonitorRecovery recovery;
    const auto recover = [&] {
        const MonitorRecovery::Step step = recovery.afterError();
        if (step.rescan)
            m_onRescan();
        return pause(step.pauseMs);
    };
    pollfd fds[2] = {{m_source->fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            if (!recover())
                return;
            continue;
        }
        // Checked before the source, so a stop request wins over events still waiting.
        if (fds[1].revents != 0)
            return;
        // Nothing will ever come through a descriptor that is not open.
        if ((fds[0].revents & POLLNVAL) != 0)
            return;
        // What already arrived is read before an error is dealt with.
        if ((fds[0].revents & POLLIN) != 0) {
            // An empty result leaves the error count alone; only a real event proves that the
            // socket delivers again.
            if (std::optional<Event> event = m_source->receive()) {
                recovery.afterEvent();
                m_onEvent(*event);
            }
        }
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            // Cleared before the rescan, so an error raised while the rescan runs stays pending
            // and is noticed by the next poll.
            m_source->clearError();
            if (!recover())
                return;
        }
    }
}

} // namespace hidlib
