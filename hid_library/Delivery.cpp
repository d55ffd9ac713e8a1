#include "Delivery.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace hidlib {

namespace {

// A backlog is handed over in slices, so that a window catching up on thousands of reports still
// paints and takes input in between.
constexpr auto drainSlice = std::chrono::milliseconds(20);

std::string lossLine(uint32_t count)
{
    return std::to_string(count) + " input report(s) lost while the program was busy";
}

} // namespace

TInputReport logNotice(const std::string &line)
{
    TInputReport report{};
    const size_t size = std::min(line.size(), sizeof report.Data);
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // A line end or a zero would cut the line short or start a row of its own in the log.
        report.Data[i] = (c < 0x20 || c == 0x7F) ? '?' : c;
    }
    std::memcpy(report.Reserved1, "LOG", sizeof report.Reserved1);
    report.Count = 0;
    return report;
}

Delivery::Delivery(size_t maxWaitingBytes) : m_maxWaitingBytes(maxWaitingBytes) {}

Delivery::~Delivery() = default;

template <typename Handler>
void Delivery::setHandler(std::atomic<Handler> &handler, Target &target, Handler value)
{
    std::lock_guard lock(m_mutex);
    if (target.context == nullptr || target.context->thread() != QThread::currentThread()) {
        target.contexts.push_back(std::make_unique<QObject>());
        target.context = target.contexts.back().get();
        // A drain posted to a thread that has since ended would never run.
        m_drainPosted = false;
        if (!m_items.empty())
            postDrain();
    }
    handler.store(value);
}

void Delivery::setReportHandler(THIDEventHandler handler)
{
    setHandler(m_reportHandler, m_reports, handler);
}

void Delivery::setUsbHandler(TUSBEventHandler handler)
{
    setHandler(m_usbHandler, m_usb, handler);
}

bool Delivery::takesCalls(const Target &target)
{
    return target.context != nullptr && target.context->thread()->eventDispatcher() != nullptr;
}

const Delivery::Target &Delivery::targetOf(const Item &item) const
{
    return item.usbEvent ? m_usb : m_reports;
}

void Delivery::postReport(const TInputReport &report)
{
    std::lock_guard lock(m_mutex);
    if (!takesCalls(m_reports))
        return;
    // Room is kept for the notice that will tell of the reports dropped from here on.
    if ((m_items.size() + 2) * itemBytes > m_maxWaitingBytes) {
        if (m_dropped < std::numeric_limits<uint32_t>::max())
            ++m_dropped;
        return;
    }
    enqueue({false, report});
}

void Delivery::postNotice(const std::string &line)
{
    std::lock_guard lock(m_mutex);
    if (!takesCalls(m_reports) || (m_items.size() + 2) * itemBytes > m_maxWaitingBytes)
        return;
    enqueue({false, logNotice(line)});
}

void Delivery::postUsbEvent()
{
    std::lock_guard lock(m_mutex);
    if (!takesCalls(m_usb) || m_usbWaiting)
        return;
    m_usbWaiting = true;
    enqueue({true, {}});
}

size_t Delivery::waitingBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size() * itemBytes;
}

uint32_t Delivery::droppedUntold() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void Delivery::enqueue(const Item &item)
{
    if (m_dropped > 0) {
        m_items.push_back({false, logNotice(lossLine(m_dropped))});
        m_dropped = 0;
    }
    m_items.push_back(item);
    postDrain();
}

void Delivery::postDrain()
{
    if (m_drainPosted)
        return;
    discardUntakable();
    if (m_items.empty())
        return;
    m_drainPosted = true;
    QMetaObject::invokeMethod(
        targetOf(m_items.front()).context, [this] { drain(); }, Qt::QueuedConnection);
}

void Delivery::discardUntakable()
{
    // Their handler's thread has ended: nothing would ever take them, nor what waits behind.
    while (!m_items.empty() && !takesCalls(targetOf(m_items.front()))) {
        if (m_items.front().usbEvent)
            m_usbWaiting = false;
        m_items.pop_front();
    }
}

void Delivery::drain()
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    // From here on a new item needs a new drain: a handler may let its thread's loop turn, and the
    // items that arrive meanwhile must then be taken there, as single calls would be.
    m_drainPosted = false;
    bool delivered = false;
    for (;;) {
        if (m_items.empty()) {
            if (m_dropped == 0)
                return;
            // No report came after the loss to carry its count: it is told now.
            m_items.push_back({false, logNotice(lossLine(m_dropped))});
            m_dropped = 0;
        }
        discardUntakable();
        if (m_items.empty())
            continue;
        const Item &front = m_items.front();
        const Target &target = targetOf(front);
        if (target.context->thread() != QThread::currentThread() ||
            (delivered && std::chrono::steady_clock::now() - start > drainSlice)) {
            postDrain();
            return;
        }
        const Item item = front;
        m_items.pop_front();
        // Released before the call: an event arising while the handler runs is news.
        if (item.usbEvent)
            m_usbWaiting = false;
        lock.unlock();
        // Looked up now, so that a handler replaced meanwhile is not called any more.
        if (item.usbEvent) {
            if (TUSBEventHandler handler = m_usbHandler.load())
                handler();
        } else if (THIDEventHandler handler = m_reportHandler.load()) {
            handler(item.report);
        }
        delivered = true;
        lock.lock();
    }
}

} // namespace hidlib
