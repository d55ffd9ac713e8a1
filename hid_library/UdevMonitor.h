// Watches udev for hidraw nodes coming and going, on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace hidlib {

// What the monitor does after its socket reported an error. A netlink overrun (ENOBUFS) drops
// events but leaves the socket working: one rescan makes up for what was missed. Errors that
// repeat with no event in between get no further rescans and a growing pause, so a socket that
// stays broken cannot make the thread spin.
class MonitorRecovery {
public:
    struct Step {
        bool rescan = false;
        int pauseMs = 0;
    };
    Step afterError();
    void afterEvent(); // the socket delivered again: a later error is news

private:
    int m_errorsInARow = 0;
};

class UdevMonitor {
public:
    struct Event {
        std::string action;  // "add", "remove", ...
        std::string devnode; // "/dev/hidraw0", as hidapi names the device's path
    };

    // What the monitor listens to: udev's netlink socket, or a stand-in in tests.
    class Source {
    public:
        virtual ~Source() = default;
        virtual int fd() const = 0;
        virtual std::optional<Event> receive() = 0; // nothing when no device could be read
        virtual void clearError() = 0;              // reads and so resets the socket's error
    };

    using EventSink = std::function<void(const Event &)>; // called on the monitor thread
    using RescanSink = std::function<void()>;             // likewise: events may have been missed

    // Null when there is nothing to watch (no udev daemon, no netlink), so that the caller
    // knows no plug events will come.
    static std::unique_ptr<UdevMonitor> start(EventSink onEvent, RescanSink onRescan);
    UdevMonitor(std::unique_ptr<Source> source, EventSink onEvent, RescanSink onRescan);
    ~UdevMonitor(); // stops and joins the thread

    // False once the thread gave up: its descriptor is no longer valid.
    bool listening() const { return m_listening.load(); }
    UdevMonitor(const UdevMonitor &) = delete;
    UdevMonitor &operator=(const UdevMonitor &) = delete;

private:
    void run();
    bool pause(int ms); // false when asked to stop meanwhile

    std::unique_ptr<Source> m_source;
    int m_wakeFd;
    EventSink m_onEvent;
    RescanSink m_onRescan;
    std::atomic<bool> m_listening{true};
    std::thread m_thread;
};

} // namespace hidlib
