// The library's state behind its seven entry points: the devices, the udev monitor and the
// delivery of their news to the program's handlers.
#pragma once

#include "Delivery.h"
#include "HidApi.h"
#include "HidDevices.h"
#include "UdevMonitor.h"
#include "UsbEventFilter.h"

#include <memory>
#include <mutex>

namespace hidlib {

class Library {
public:
    // Without watching udev, plug events come only from the open device's reader; tests use that
    // to stay independent of the machine's udev, and a small bound to reach it.
    explicit Library(HidApi &api, bool watchUdev = true,
                     size_t maxWaitingBytes = Delivery::defaultMaxWaitingBytes);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    std::recursive_mutex mutex;
    HidDevices &devices() { return m_devices; }
    bool open(uint8_t index);
    void setHidHandler(THIDEventHandler handler);
    void setUsbHandler(TUSBEventHandler handler);
    void shutdown();

private:
    const bool m_watchUdev;
    Delivery m_delivery;
    UsbEventFilter m_usbFilter;
    HidDevices m_devices;
    std::unique_ptr<UdevMonitor> m_monitor;
};

} // namespace hidlib
