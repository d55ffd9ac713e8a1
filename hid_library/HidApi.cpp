/*
 * Carries out the HidApi calls with hidapi and one POSIX check, and turns hidapi's lists and wide
 * strings into plain values that callers may keep. It holds no state between calls: handles pass
 * straight through, and whoever opened one must close it.
 */
#include "HidApi.h"

#include "HidDevices.h"

#include <hidapi/hidapi.h>

#include <unistd.h>

namespace hidlib {

namespace {

class SystemHidApi final : public HidApi {
public:
    std::vector<DeviceEntry> enumerate() override
    {
        std::vector<DeviceEntry> entries;
        // A failed start looks to the caller like an empty device list.
        if (hid_init() != 0)
            return entries;
        // Zero for vendor and product matches any device.
        hid_device_info *list = hid_enumerate(0, 0);
        for (const hid_device_info *it = list; it != nullptr; it = it->next) {
            entries.push_back({it->path != nullptr ? it->path : "", it->vendor_id, it->product_id,
                               toShortString(it->manufacturer_string),
                               toShortString(it->product_string),
                               toShortString(it->serial_number)});
        }
        // Safe only now, as the entries hold copies of the strings.
        hid_free_enumeration(list);
        return entries;
    }

    Handle open(const std::string &path) override { return hid_open_path(path.c_str()); }
    void close(Handle device) override { hid_close(device); }

    int write(Handle device, const unsigned char *data, size_t size) override
    {
        return hid_write(device, data, size);
    }

    int read(Handle device, unsigned char *data, size_t size, int timeoutMs) override
    {
        return hid_read_timeout(device, data, size, timeoutMs);
    }

    std::string error(Handle device) override
    {
        std::string text = toShortString(hid_error(device));
        // hidapi names its own function in front ("hid_read_timeout: "), which tells a user
        // nothing.
        const size_t colon = text.find(": ");
        // "hid_read_timeout: gone" has its colon at 16, so 18 characters go and "gone" stays.
        if (text.rfind("hid_", 0) == 0 && colon != std::string::npos)
            text.erase(0, colon + 2);
        return text.empty() ? "unknown error" : text;
    }

    // F_OK asks for existence alone, so a node without access rights still counts as present.
    bool present(const std::string &path) override { return access(path.c_str(), F_OK) == 0; }
};

} // namespace

HidApi &systemHidApi()
{
    static SystemHidApi instance;
    return instance;
}

} // namespace hidlib
