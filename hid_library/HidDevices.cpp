#include "HidDevices.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstring>

namespace hidlib {

namespace {

// Bounds how long closing waits for the reader to notice; the reader sleeps in the kernel
// otherwise, so this costs a wake-up a few times a second while a device is open.
constexpr int readWaitMs = 100;

void copyShortString(uint8_t (&field)[256], const std::string &text)
{
    const size_t size = std::min<size_t>(text.size(), 255);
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

HidDevices::HidDevices(ReportSink reports, LossSink lost)
    : m_reports(std::move(reports)), m_lost(std::move(lost))
{
}

HidDevices::~HidDevices()
{
    close();
}

uint8_t HidDevices::scan()
{
    m_entries.clear();
    if (hid_init() != 0)
        return 0;
    hid_device_info *list = hid_enumerate(0, 0);
    for (const hid_device_info *it = list; it != nullptr && m_entries.size() < 255; it = it->next) {
        m_entries.push_back({it->path != nullptr ? it->path : "", it->vendor_id, it->product_id,
                             toShortString(it->manufacturer_string),
                             toShortString(it->product_string)});
    }
    hid_free_enumeration(list);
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
}

bool HidDevices::open(uint8_t index)
{
    close();
    if (index >= m_entries.size())
        return false;
    const char *path = m_entries[index].path.c_str();
    hid_device *writer = hid_open_path(path);
    if (writer == nullptr)
        return false;
    hid_device *reader = hid_open_path(path);
    if (reader == nullptr) {
        hid_close(writer);
        return false;
    }
    m_writer = writer;
    m_readerHandle = reader;
    m_stopReading = false;
    m_reader = std::thread([this, reader] { readUntilStopped(reader); });
    return true;
}

void HidDevices::close()
{
    m_stopReading = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_readerHandle != nullptr)
        hid_close(m_readerHandle);
    if (m_writer != nullptr)
        hid_close(m_writer);
    m_readerHandle = nullptr;
    m_writer = nullptr;
}

uint8_t HidDevices::write(const TOutputReport &report)
{
    if (m_writer == nullptr)
        return 0;
    // The device has no numbered reports: number 0 goes in front, as hidraw expects.
    unsigned char buffer[sizeof(TOutputReport)];
    buffer[0] = 0;
    std::memcpy(buffer + 1, report.Data, sizeof report.Data);
    const int written = hid_write(m_writer, buffer, sizeof buffer);
    return written > 0 ? static_cast<uint8_t>(sizeof report.Data) : 0;
}

void HidDevices::readUntilStopped(hid_device *device)
{
    unsigned char buffer[64];
    while (!m_stopReading) {
        const int count = hid_read_timeout(device, buffer, sizeof buffer, readWaitMs);
        if (count < 0) {
            // Unplugged (or otherwise gone): stop here rather than fail in a loop.
            if (!m_stopReading)
                m_lost();
            return;
        }
        if (count == 0)
            continue;
        TInputReport report{};
        std::memcpy(report.Data, buffer, static_cast<size_t>(count));
        report.Count = static_cast<uint8_t>(count);
        m_reports(report);
    }
}

} // namespace hidlib
