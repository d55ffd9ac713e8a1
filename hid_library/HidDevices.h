// The enumerated HID devices and the one that is open.
#pragma once

#include "HID_Intf.h"
#include "HidApi.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hidlib {

// Converts a device string for a length-prefixed field: characters beyond ISO 8859-1 become '?'.
std::string toShortString(const wchar_t *text);

class HidDevices {
public:
    using ReportSink = std::function<void(const TInputReport &)>; // called on the reader thread
    using LossSink =
        std::function<void(const std::string &path)>; // likewise, at most once per open

    HidDevices(HidApi &api, ReportSink reports, LossSink lost);
    ~HidDevices();
    HidDevices(const HidDevices &) = delete;
    HidDevices &operator=(const HidDevices &) = delete;

    uint8_t scan();
    void describe(uint8_t index, TDeviceInfo &info) const;
    bool open(uint8_t index);
    void close();
    uint8_t write(const TOutputReport &report);
    const std::string &openPath() const { return m_openPath; } // empty when none is open

private:
    void readUntilStopped(HidApi::Handle device, const std::string &path);

    HidApi &m_api;
    ReportSink m_reports;
    LossSink m_lost;
    std::vector<DeviceEntry> m_entries;
    // Reading and writing use handles of their own, so the reader can wait in the kernel without
    // any lock and the two never share hidapi's per-handle state.
    HidApi::Handle m_writer = nullptr;
    HidApi::Handle m_readerHandle = nullptr;
    std::string m_openPath;
    std::atomic<bool> m_stopReading{false};
    std::thread m_reader;
};

} // namespace hidlib
