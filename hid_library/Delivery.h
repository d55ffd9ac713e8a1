// Hands input reports, the library's notices and USB events from the library's threads to the
// threads that registered the handlers.
#pragma once

#include "HID_Intf.h"

#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hidlib {

// A report that is the library's word for the program's log, not the device's: Count 0, the
// reserved bytes behind Data reading "LOG", and the line in Data (control characters as '?', cut at
// 64 characters, zero-filled).
TInputReport logNotice(const std::string &line);

// Everything waits in one queue, in the order it arose, so that a loss or a failure is told after
// the reports that came before it and a USB event after the reports of the device it concerns.
//
// What waits is bounded by memory, not by a count: a window busy for a few seconds must not lose
// a device's reports, but a thread that has an event loop and never turns it must not make the
// queue grow for as long as the device talks. Reports that find the queue full are counted, and
// the count is told as a notice in their place once there is room again or the queue has run dry.
// Nothing waits for a thread without an event dispatcher, which would never take it. A USB event
// waits at most once, since one pending rescan says all that several would.
class Delivery {
public:
    static constexpr size_t defaultMaxWaitingBytes = size_t(64) << 20;

    explicit Delivery(size_t maxWaitingBytes = defaultMaxWaitingBytes);
    ~Delivery();
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;

    // Calls go to the thread that registered last; a null handler takes no calls.
    void setReportHandler(THIDEventHandler handler);
    void setUsbHandler(TUSBEventHandler handler);

    void postReport(const TInputReport &report);
    void postNotice(const std::string &line);
    void postUsbEvent();

    size_t waitingBytes() const;
    uint32_t droppedUntold() const; // reports dropped whose count has not been queued yet

    // What one waiting item costs; a report, a notice and a USB event take the same room.
    struct Item {
        bool usbEvent = false;
        TInputReport report{};
    };
    static constexpr size_t itemBytes = sizeof(Item);

private:
    struct Target {
        QObject *context = nullptr;                     // lives in the registering thread
        std::vector<std::unique_ptr<QObject>> contexts; // older ones may still have calls coming
    };
    template <typename Handler>
    void setHandler(std::atomic<Handler> &handler, Target &target, Handler value);
    // These are called with m_mutex held.
    static bool takesCalls(const Target &target);
    const Target &targetOf(const Item &item) const;
    void enqueue(const Item &item);
    void postDrain();
    void discardUntakable();
    void drain();

    std::atomic<THIDEventHandler> m_reportHandler{nullptr};
    std::atomic<TUSBEventHandler> m_usbHandler{nullptr};
    const size_t m_maxWaitingBytes;
    mutable std::mutex m_mutex;
    std::deque<Item> m_items;
    uint32_t m_dropped = 0;
    bool m_usbWaiting = false;
    bool m_drainPosted = false;
    // Last: drains still pending are discarded while the contexts go, before the queue goes.
    Target m_reports;
    Target m_usb;
};

} // namespace hidlib
