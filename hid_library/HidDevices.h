// The enumerated HID devices and the one that is open.
#pragma once

#include "HID_Intf.h"
#include "HidApi.h"

#include <atomic>
#include <chrono>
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
    // Likewise: reads keep failing while the device's node stays. Once per run of failures, however
    // often the device is opened again meanwhile; a read that works or a lost node ends the run.
    using FailureSink = std::function<void(const std::string &path, const std::string &reason)>;

    HidDevices(HidApi &api, ReportSink reports, LossSink lost, FailureSink failing);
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
    // After yet another failed read of a device that is still there. False when the reader must
    // end: asked to stop, or the node went meanwhile (and the loss was told).
    bool backOff(HidApi::Handle device, const std::string &path);
    void lose(const std::string &path);

    HidApi &m_api;
    ReportSink m_reports;
    LossSink m_lost;
    FailureSink m_failing;
    std::vector<DeviceEntry> m_entries;
    // Reading and writing use handles of their own, so the reader can wait in the kernel without
    // any lock and the two never share hidapi's per-handle state.
    HidApi::Handle m_writer = nullptr;
    HidApi::Handle m_readerHandle = nullptr;
    std::string m_openPath;
    std::atomic<bool> m_stopReading{false};
    std::thread m_reader;
    // The device whose reads fail and have not worked since, and the pause before its next try.
    // Only readers touch them, one at a time: each starts after the last was joined.
    std::string m_failingPath;
    std::chrono::milliseconds m_retryPause{0};
};

} // namespace hidlib
