// Watches udev for hidraw nodes coming and going, on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct udev;
struct udev_monitor;

namespace hidlib {

class UdevMonitor {
public:
    using EventSink = std::function<void()>; // called on the monitor thread

    // Null when there is nothing to watch (no udev daemon, no netlink), so that the caller
    // knows no plug events will come.
    static std::unique_ptr<UdevMonitor> start(EventSink onEvent);

    ~UdevMonitor(); // stops and joins the thread

    // False once the thread gave up on a broken socket.
    bool listening() const { return m_listening.load(); }
    UdevMonitor(const UdevMonitor &) = delete;
    UdevMonitor &operator=(const UdevMonitor &) = delete;

private:
    UdevMonitor(udev *context, udev_monitor *monitor, int wakeFd, EventSink onEvent);
    void run();

    udev *m_udev;
    udev_monitor *m_monitor;
    int m_wakeFd;
    EventSink m_onEvent;
    std::atomic<bool> m_listening{true};
    std::thread m_thread;
};

} // namespace hidlib
