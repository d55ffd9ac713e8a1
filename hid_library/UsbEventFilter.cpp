#include "UsbEventFilter.h"

namespace hidlib {

void UsbEventFilter::opened(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    m_open.insert(path);
    m_lostByReader.erase(path);
    m_removedByUdev.erase(path);
}

bool UsbEventFilter::readerLost(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    if (m_removedByUdev.erase(path) > 0)
        return false;
    return m_lostByReader.insert(path).second;
}

bool UsbEventFilter::udevEvent(const std::string &action, const std::string &devnode)
{
    std::lock_guard lock(m_mutex);
    if (action == "add") {
        // A node that comes back went away first, whether or not udev's word on that arrived.
        m_lostByReader.erase(devnode);
        m_removedByUdev.erase(devnode);
        return true;
    }
    if (action != "remove" || m_open.count(devnode) == 0)
        return true;
    if (m_lostByReader.erase(devnode) > 0)
        return false;
    m_removedByUdev.insert(devnode);
    return true;
}

} // namespace hidlib
