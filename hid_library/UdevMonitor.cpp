#include "UdevMonitor.h"

#include <libudev.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hidlib {

std::unique_ptr<UdevMonitor> UdevMonitor::start(EventSink onEvent)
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
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::unique_ptr<UdevMonitor>(
        new UdevMonitor(context, monitor, wakeFd, std::move(onEvent)));
}

UdevMonitor::UdevMonitor(udev *context, udev_monitor *monitor, int wakeFd, EventSink onEvent)
    : m_udev(context), m_monitor(monitor), m_wakeFd(wakeFd), m_onEvent(std::move(onEvent))
{
    m_thread = std::thread([this] { run(); });
}

UdevMonitor::~UdevMonitor()
{
    const uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_wakeFd);
    udev_monitor_unref(m_monitor);
    udev_unref(m_udev);
}

void UdevMonitor::run()
{
    struct Farewell {
        std::atomic<bool> &listening;
        ~Farewell() { listening = false; }
    } farewell{m_listening};
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // A broken socket stays "ready" for ever; leaving beats spinning on it.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        if (udev_device *device = udev_monitor_receive_device(m_monitor)) {
            udev_device_unref(device);
            m_onEvent();
        }
    }
}

} // namespace hidlib
