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
    DeviceCount = HIDscanForDevices();
    m_view.setSetupEnabled(false);
    m_view.appendLog(QByteArray::number(DeviceCount) + " device(s) found");

    for (int i = 0; i < DeviceCount; ++i) {
        TDeviceInfo info{};
        HIDGetDeviceInfo(static_cast<uint8_t>(i), &info);
        if (!deviceMatches(info))
            continue;
        // Every match is opened in turn, so the last one that opens is the one in use.
        DeviceIndex = i;
        if (HIDopenDevice(static_cast<uint8_t>(DeviceIndex)) != 0) {
            m_view.appendLog(deviceIdLine(i, info));
            m_view.setSetupEnabled(true);
        } else {
            m_view.appendLog("Could not open device");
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
    if (isShownText(ReceivedText))
        m_view.appendLog(ReceivedText);
}

void THidConsole::USBEventHandler()
{
    m_view.appendLog("USB event");
    ScanDevices();
    m_view.setStatusText(0, {});
}

} // namespace pandrel
