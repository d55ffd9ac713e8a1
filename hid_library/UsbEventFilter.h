// Which device losses and udev events become USB events for the program.
//
// Two witnesses see an open device go: its reader, usually first, and the udev monitor, a moment
// later or not at all (no udevd, a monitor that lost events). The program must hear of the loss
// once, not once per witness and not never. Events about anything else pass unchanged.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace hidlib {

class UsbEventFilter {
public:
    // The device at this path was opened: its loss is news again.
    void opened(const std::string &path);
    // The reader of the device at path found it gone. True when the program must be told.
    bool readerLost(const std::string &path);
    // A udev event about a hidraw node. True when the program must be told.
    bool udevEvent(const std::string &action, const std::string &devnode);

private:
    std::mutex m_mutex;
    std::set<std::string> m_open;          // paths opened since the library started
    std::set<std::string> m_lostByReader;  // told by the reader, udev still to come
    std::set<std::string> m_removedByUdev; // told by udev, the reader may still notice
};

} // namespace hidlib
