// The hidapi calls the library makes, behind a seam: tests play devices that fail a read, vanish
// or list themselves once per collection, which no machine without the hardware can show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct hid_device_;

namespace hidlib {

struct DeviceEntry {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer; // ISO 8859-1, at most 255 characters
    std::string product;
    std::string serialNumber{}; // likewise; empty when the device has none
};

class HidApi {
public:
    using Handle = hid_device_ *;

    virtual ~HidApi() = default;
    // Every entry hidapi lists: one per top-level collection, so a device may appear twice.
    virtual std::vector<DeviceEntry> enumerate() = 0;
    virtual Handle open(const std::string &path) = 0; // null when it cannot be opened
    virtual void close(Handle device) = 0;
    virtual int write(Handle device, const unsigned char *data, size_t size) = 0;
    // hid_read_timeout: bytes read, 0 when the wait ran out, -1 on any failure.
    virtual int read(Handle device, unsigned char *data, size_t size, int timeoutMs) = 0;
    // Why the last read of this handle failed, in words for the user.
    virtual std::string error(Handle device) = 0;
    // Whether the device's node is still there; a failed read alone does not tell.
    virtual bool present(const std::string &path) = 0;
};

// hidapi on hidraw.
HidApi &systemHidApi();

} // namespace hidlib
