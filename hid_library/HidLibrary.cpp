// HID_Library__ on Linux: hidapi (hidraw) for the devices, a libudev monitor for plug events.
//
// Handlers are called on the thread that registered them, through that thread's Qt event loop:
// the reader and monitor threads queue what they have, and a call posted to a QObject living
// there hands it over. The library links Qt Core for that alone; any program driving a Qt event
// loop on the registering thread gets its handlers from that loop, as a message-driven GUI
// expects. Both the reader and the monitor may see the open device go; the filter lets the
// program hear of it once.
//
// The seven entry points are meant for one thread (the GUI thread), including calls made from
// inside a handler, but they serialise themselves so that a second caller cannot corrupt state.

#include "HID_Intf.h"

#include "Library.h"

namespace {

// Never destroyed: calls posted to the handlers' contexts may outlive any static destruction
// order. Its threads are stopped at exit by the guard below.
hidlib::Library &library()
{
    static auto *instance = new hidlib::Library(hidlib::systemHidApi());
    return *instance;
}

struct ShutdownAtExit {
    ~ShutdownAtExit() { library().shutdown(); }
} shutdownAtExit;

} // namespace

extern "C" {

uint8_t HIDcloseDevice(void)
{
    std::lock_guard lock(library().mutex);
    library().devices().close();
    return 0;
}

uint8_t HIDscanForDevices(void)
{
    std::lock_guard lock(library().mutex);
    return library().devices().scan();
}

uint8_t HIDGetDeviceInfo(uint8_t index, void *deviceInfo)
{
    std::lock_guard lock(library().mutex);
    if (deviceInfo != nullptr)
        library().devices().describe(index, *static_cast<TDeviceInfo *>(deviceInfo));
    return 0;
}

uint8_t HIDopenDevice(uint8_t index)
{
    std::lock_guard lock(library().mutex);
    return library().open(index) ? 1 : 0;
}

uint8_t HIDwriteDevice(TOutputReport report)
{
    std::lock_guard lock(library().mutex);
    return library().devices().write(report);
}

uint8_t HIDsetEventHandler(THIDEventHandler handler)
{
    std::lock_guard lock(library().mutex);
    library().setHidHandler(handler);
    return 0;
}

uint8_t USBsetEventHandler(TUSBEventHandler handler)
{
    std::lock_guard lock(library().mutex);
    library().setUsbHandler(handler);
    return 0;
}

} // extern "C"
