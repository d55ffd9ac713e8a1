#include "HidConsole.h"

#include <QCoreApplication>

#include <algorithm>

namespace pandrel {

namespace {

const QByteArray separatorLine(48, '-');

// The library calls plain functions without a context, so the handlers find their console here.
THidConsole *handlerTarget = nullptr;
TConsoleView *handlerView = nullptr;

// Nothing may unwind through the library's frames: it need not be C++ at all.
template <typename Call> void callTarget(Call &&call) noexcept
{
    if (handlerTarget == nullptr)
        return;
    TConsoleView *view = handlerView;
    try {
        call(*handlerTarget);
    } catch (...) {
        try {
            view->showError(std::current_exception());
        } catch (...) {
        }
    }
}

void onInputReport(TInputReport report)
{
    callTarget([&](THidConsole &console) { console.HIDEventHandler(report); });
}

void onUsbEvent()
{
    callTarget([](THidConsole &console) { console.USBEventHandler(); });
}

} // namespace

THidConsole::THidConsole(TConsoleView &view, Clock clock) : m_view(view), m_clock(std::move(clock))
{
}

THidConsole::~THidConsole()
{
    if (handlerTarget == this) {
        handlerTarget = nullptr;
        handlerView = nullptr;
    }
}

void THidConsole::registerHandlers()
{
    handlerTarget = this;
    handlerView = &m_view;
    HIDsetEventHandler(&onInputReport);
    USBsetEventHandler(&onUsbEvent);
}

void THidConsole::ScanDevices()
{
    HIDcloseDevice();
    m_openIndex = -1;
    m_matching.clear();
    DeviceCount = HIDscanForDevices();
    m_view.setSetupEnabled(false);
    m_view.appendLog(QByteArray::number(DeviceCount) + " device(s) found");

    // The last match that opened. Opening a device closes the one before even when the open
    // fails, so after a later match fails to open, "found" would stand for no open device.
    int lastOpened = -1;
    for (int i = 0; i < DeviceCount; ++i) {
        TDeviceInfo info{};
        HIDGetDeviceInfo(static_cast<uint8_t>(i), &info);
        if (!deviceMatches(info))
            continue;
        m_matching.append(matchingDevice(i, info));
        // Every match is opened in turn, so the last one that opens is the one in use.
        DeviceIndex = i;
        if (HIDopenDevice(static_cast<uint8_t>(DeviceIndex)) != 0) {
            m_view.appendLog(deviceIdLine(i, info));
            m_view.setSetupEnabled(true);
            m_openIndex = lastOpened = i;
        } else {
            m_view.appendLog("Could not open device");
            m_openIndex = -1;
        }
    }

    m_view.appendLog({});
    m_view.appendLog(separatorLine);
    m_view.appendLog({});
    // The Setup menu is the record of whether this scan opened the device.
    m_view.appendLog(m_view.setupEnabled() ? "VID=1234, PID=1, found"
                                           : "VID=1234, PID=1, not found");
    m_view.appendLog({});
    m_view.appendLog(separatorLine);
    m_view.appendLog({});

    // The user's choice outlives a rescan only as the very device chosen; once it is gone, the
    // scan's own pick stands again, also when the device comes back.
    int wanted = lastOpened;
    if (m_chosen) {
        const auto chosen = std::find_if(
            m_matching.cbegin(), m_matching.cend(),
            [this](const MatchingDevice &device) { return device.sameDevice(*m_chosen); });
        if (chosen != m_matching.cend())
            wanted = chosen->index;
        else
            m_chosen.reset();
    }
    if (wanted >= 0 && wanted != m_openIndex)
        openInstead(wanted, wanted == lastOpened ? -1 : lastOpened);
    else if (m_openIndex >= 0)
        m_view.appendLog(openedDeviceLine(*listed(m_openIndex)));
    m_view.devicesChanged();
}

void THidConsole::chooseDevice(int index)
{
    const MatchingDevice *device = listed(index);
    if (device == nullptr)
        return;
    m_chosen = *device;
    if (index != m_openIndex) {
        const int previous = m_openIndex;
        HIDcloseDevice();
        m_openIndex = -1;
        openInstead(index, previous);
        if (m_openIndex != index)
            m_chosen.reset();
    }
    m_view.devicesChanged();
}

void THidConsole::openInstead(int index, int fallback)
{
    if (HIDopenDevice(static_cast<uint8_t>(index)) != 0) {
        m_openIndex = index;
    } else {
        m_view.appendLog("Could not open device");
        m_openIndex = -1;
        if (fallback >= 0 && HIDopenDevice(static_cast<uint8_t>(fallback)) != 0)
            m_openIndex = fallback;
    }
    // The clock commands go to the open device; with none they would go nowhere.
    m_view.setSetupEnabled(m_openIndex >= 0);
    if (m_openIndex >= 0)
        m_view.appendLog(openedDeviceLine(*listed(m_openIndex)));
}

const MatchingDevice *THidConsole::listed(int index) const
{
    for (const MatchingDevice &device : m_matching)
        if (device.index == index)
            return &device;
    return nullptr;
}

void THidConsole::SendPending()
{
    bool tookSome = true;
    while (!PendingText.isEmpty() && tookSome) {
        OutReport = packReport(PendingText);
        // No report carries more than its 64 data bytes, whatever a library claims; believing a
        // larger count would drop characters that never went out.
        const int taken = std::min<int>(HIDwriteDevice(OutReport), sizeof OutReport.Data);
        tookSome = taken > 0;
        PendingText.remove(0, taken);
        // Keeps the window alive during long lines; input reports, USB events and further
        // commands may run here and replace PendingText under our feet, which the loop accepts.
        QCoreApplication::processEvents();
    }
}

void THidConsole::send(const QByteArray &line)
{
    PendingText = line;
    SendPending();
}

void THidConsole::sendShowClock()
{
    send(showClockLine());
}

QByteArray THidConsole::sendSetClock()
{
    const QByteArray line = setClockLine(m_clock);
    send(line);
    return line;
}

void THidConsole::sendFreeCommand(const QByteArray &text)
{
    send(freeCommandLine(text));
}

void THidConsole::HIDEventHandler(const TInputReport &report)
{
    // The library's word on the input (reports it had to drop, reads that fail) goes to the log
    // as it is; it is not the device's text, so ReceivedText keeps the last report's.
    if (const std::optional<QByteArray> notice = libraryNotice(report)) {
        if (!notice->isEmpty())
            m_view.appendLog(*notice);
        return;
    }
    ReceivedText = pandrel::receivedText(report);
    if (const std::optional<QByteArray> row = shownReport(ReceivedText, m_view.showsHex()))
        m_view.appendLog(*row);
}

void THidConsole::USBEventHandler()
{
    m_view.appendLog("USB event");
    ScanDevices();
    m_view.setStatusText(0, {});
}

} // namespace pandrel
