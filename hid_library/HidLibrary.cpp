// HID_Library__ on Linux: hidapi (hidraw) for the devices, a libudev monitor for plug events.
//
// Handlers are called on the thread that registered them, through that thread's Qt event loop:
// the reader and monitor threads post a call to a QObject living there. The library links Qt Core
// for that alone; any program driving a Qt event loop on the registering thread gets its handlers
// from that loop, as a message-driven GUI expects. Both the reader and the monitor may see the
// open device go; the filter lets the program hear of it once.
//
// The seven entry points are meant for one thread (the GUI thread), including calls made from
// inside a handler, but they serialise themselves so that a second caller cannot corrupt state.

#include "HID_Intf.h"

#include "Delivery.h"
#include "HidDevices.h"
#include "UdevMonitor.h"
#include "UsbEventFilter.h"

#include <memory>
#include <mutex>

namespace {

class Library {
public:
    Library()
        : m_devices(
              hidlib::systemHidApi(), [this](const TInputReport &report) { m_hid.post(report); },
              [this](const std::string &path) {
                  if (m_usbFilter.readerLost(path))
                      m_usb.post();
              })
    {
    }

    std::recursive_mutex mutex;
    hidlib::HidDevices &devices() { return m_devices; }

    bool open(uint8_t index)
    {
        if (!m_devices.open(index))
            return false;
        m_usbFilter.opened(m_devices.openPath());
        return true;
    }

    void setHidHandler(THIDEventHandler handler) { m_hid.set(handler); }

    void setUsbHandler(TUSBEventHandler handler)
    {
        m_usb.set(handler);
        if (handler != nullptr && !m_monitor) {
            m_monitor = hidlib::UdevMonitor::start(
                [this](const hidlib::UdevMonitor::Event &event) {
                    if (m_usbFilter.udevEvent(event.action, event.devnode))
                        m_usb.post();
                },
                [this] { m_usb.post(); });
        }
    }

    void shutdown()
    {
        std::lock_guard lock(mutex);
        m_devices.close();
        m_monitor.reset();
    }

private:
    hidlib::Delivery<THIDEventHandler> m_hid;
    hidlib::Delivery<TUSBEventHandler> m_usb;
    hidlib::UsbEventFilter m_usbFilter;
    hidlib::HidDevices m_devices;
    std::unique_ptr<hidlib::UdevMonitor> m_monitor;
};

// Never destroyed: calls posted to the handlers' contexts may outlive any static destruction
// order. Its threads are stopped at exit by the guard below.
Library &library()
{
    static Library *instance = new Library;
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
