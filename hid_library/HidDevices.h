// The enumerated HID devices and the one that is open, on hidapi's hidraw backend.
#pragma once

#include "HID_Intf.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct hid_device_;

namespace hidlib {

struct DeviceEntry {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer; // ISO 8859-1, at most 255 characters
    std::string product;
};

// Converts a device string for a length-prefixed field: characters beyond ISO 8859-1 become '?'.
std::string toShortString(const wchar_t *text);

class HidDevices {
public:
    using ReportSink = std::function<void(const TInputReport &)>; // called on the reader thread
    using LossSink = std::function<void()>;                       // likewise

    HidDevices(ReportSink reports, LossSink lost);
    ~HidDevices();
    HidDevices(const HidDevices &) = delete;
    HidDevices &operator=(const HidDevices &) = delete;

    uint8_t scan();
    void describe(uint8_t index, TDeviceInfo &info) const;
    bool open(uint8_t index);
    void close();
    uint8_t write(const TOutputReport &report);

private:
    void readUntilStopped(hid_device_ *device);

    ReportSink m_reports;
    LossSink m_lost;
    std::vector<DeviceEntry> m_entries;
    // Reading and writing use handles of their own, so the reader can wait in the kernel without
    // any lock and the two never share hidapi's per-handle state.
    hid_device_ *m_writer = nullptr;
    hid_device_ *m_readerHandle = nullptr;
    std::atomic<bool> m_stopReading{false};
    std::thread m_reader;
};

} // namespace hidlib
