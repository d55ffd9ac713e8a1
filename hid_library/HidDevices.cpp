#include "HidDevices.h"

#include "HID_DeviceIdentity.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace hidlib {

namespace {

// Bounds how long closing waits for the reader to notice; the reader sleeps in the kernel
// otherwise, so this costs a wake-up a few times a second while a device is open.
constexpr int readWaitMs = 100;

// hidapi gives -1 for an interrupted wait (a signal) as well as for a vanished or failing device.
// A vanished device's node is gone; a failing one fails every read at once, so a few failures in a
// row, a short pause apart, tell it from an interrupted wait.
constexpr int failuresBeforeVerdict = 5;
constexpr auto failurePause = std::chrono::milliseconds(20);

// A device whose reads go on failing while its node stays is rescanned once; rescanning it again
// and again would fill the log and could not mend it. Its reader tries on, ever less often, and
// looks for the node going away in between.
constexpr auto firstRetryPause = std::chrono::milliseconds(100);
constexpr auto longestRetryPause = std::chrono::milliseconds(5000);
constexpr auto presenceCheck = std::chrono::milliseconds(100);

template <size_t FieldSize>
void copyShortString(uint8_t (&field)[FieldSize], const std::string &text)
{
    static_assert(FieldSize >= 1 && FieldSize <= 256);
    const size_t size = std::min<size_t>(text.size(), FieldSize - 1);
    field[0] = static_cast<uint8_t>(size);
    std::memcpy(field + 1, text.data(), size);
}

} // namespace

std::string toShortString(const wchar_t *text)
{
    std::string result;
    for (; text != nullptr && *text != L'\0' && result.size() < 255; ++text)
        result += (*text >= 0 && *text <= 0xFF) ? static_cast<char>(*text) : '?';
    return result;
}

HidDevices::HidDevices(HidApi &api, ReportSink reports, LossSink lost, FailureSink failing)
    : m_api(api), m_reports(std::move(reports)), m_lost(std::move(lost)),
      m_failing(std::move(failing))
{
}

HidDevices::~HidDevices()
{
    close();
}

uint8_t HidDevices::scan()
{
    m_entries.clear();
    // hidapi lists a device once per top-level collection, all with the same path; the program
    // would count it, and open it, once for each.
    std::set<std::string> seen;
    for (DeviceEntry &entry : m_api.enumerate()) {
        if (m_entries.size() == 255)
            break;
        if (seen.insert(entry.path).second)
            m_entries.push_back(std::move(entry));
    }
    return static_cast<uint8_t>(m_entries.size());
}

void HidDevices::describe(uint8_t index, TDeviceInfo &info) const
{
    std::memset(&info, 0, sizeof info);
    if (index >= m_entries.size())
        return;
    const DeviceEntry &entry = m_entries[index];
    info.VendorID = entry.vendorId;
    info.ProductID = entry.productId;
    copyShortString(info.Text1, entry.manufacturer);
    copyShortString(info.Text2, entry.product);

    // Identical devices differ only here, so a program can tell the user which one it has open.
    TDeviceIdentity identity{};
    std::memcpy(identity.Tag, HID_DEVICE_IDENTITY_TAG, sizeof identity.Tag);
    copyShortString(identity.Path, entry.path);
    copyShortString(identity.SerialNumber, entry.serialNumber);
    std::memcpy(info.Reserved1, &identity, sizeof identity);
}

bool HidDevices::open(uint8_t index)
{
    close();
    if (index >= m_entries.size())
        return false;
    const std::string path = m_entries[index].path;
    HidApi::Handle writer = m_api.open(path);
    if (writer == nullptr)
        return false;
    HidApi::Handle reader = m_api.open(path);
    if (reader == nullptr) {
        m_api.close(writer);
        return false;
    }
    m_writer = writer;
    m_readerHandle = reader;
    m_openPath = path;
    m_stopReading = false;
    m_reader = std::thread([this, reader, path] { readUntilStopped(reader, path); });
    return true;
}

void HidDevices::close()
{
    m_stopReading = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_readerHandle != nullptr)
        m_api.close(m_readerHandle);
    if (m_writer != nullptr)
        m_api.close(m_writer);
    m_readerHandle = nullptr;
    m_writer = nullptr;
    m_openPath.clear();
}

uint8_t HidDevices::write(const TOutputReport &report)
{
    if (m_writer == nullptr)
        return 0;
    // The device has no numbered reports: number 0 goes in front, as hidraw expects.
    unsigned char buffer[sizeof(TOutputReport)];
    buffer[0] = 0;
    std::memcpy(buffer + 1, report.Data, sizeof report.Data);
    const int written = m_api.write(m_writer, buffer, sizeof buffer);
    return written > 0 ? static_cast<uint8_t>(sizeof report.Data) : 0;
}

void HidDevices::readUntilStopped(HidApi::Handle device, const std::string &path)
{
    unsigned char buffer[64];
    int failures = 0;
    while (!m_stopReading) {
        const int count = m_api.read(device, buffer, sizeof buffer, readWaitMs);
        if (count < 0) {
            if (m_stopReading)
                return;
            if (!m_api.present(path)) {
                // Gone: stop here rather than fail in a loop, and say so once.
                lose(path);
                return;
            }
            if (++failures < failuresBeforeVerdict) {
                std::this_thread::sleep_for(failurePause);
                continue;
            }
            if (!backOff(device, path))
                return;
            continue;
        }
        failures = 0;
        if (m_failingPath == path)
            m_failingPath.clear(); // reads work again: a later failure is news
        if (count == 0)
            continue;
        TInputReport report{};
        std::memcpy(report.Data, buffer, static_cast<size_t>(count));
        report.Count = static_cast<uint8_t>(count);
        m_reports(report);
    }
}

bool HidDevices::backOff(HidApi::Handle device, const std::string &path)
{
    if (m_failingPath != path) {
        m_failingPath = path;
        m_retryPause = firstRetryPause;
        m_failing(path, m_api.error(device));
    } else {
        m_retryPause = std::min(m_retryPause * 2, longestRetryPause);
    }
    for (auto waited = std::chrono::milliseconds(0); waited < m_retryPause;
         waited += presenceCheck) {
        if (m_stopReading)
            return false;
        if (!m_api.present(path)) {
            lose(path);
            return false;
        }
        std::this_thread::sleep_for(std::min(presenceCheck, m_retryPause - waited));
    }
    return !m_stopReading;
}

void HidDevices::lose(const std::string &path)
{
    if (m_failingPath == path)
        m_failingPath.clear();
    m_lost(path);
}

} // namespace hidlib
