#include "Library.h"

namespace hidlib {

Library::Library(HidApi &api, bool watchUdev, size_t maxWaitingBytes)
    : m_watchUdev(watchUdev), m_delivery(maxWaitingBytes),
      m_devices(
          api, [this](const TInputReport &report) { m_delivery.postReport(report); },
          [this](const std::string &path) {
              if (m_usbFilter.readerLost(path))
                  m_delivery.postUsbEvent();
          },
          [this](const std::string &, const std::string &reason) {
              // Not a loss: the node is still there, so udev will have its own word if it goes.
              // The one rescan gives a device that came back under the same node its chance.
              m_delivery.postNotice("Device reads fail: " + reason);
              m_delivery.postUsbEvent();
          })
{
}

Library::~Library()
{
    shutdown();
}

bool Library::open(uint8_t index)
{
    if (!m_devices.open(index))
        return false;
    m_usbFilter.opened(m_devices.openPath());
    return true;
}

void Library::setHidHandler(THIDEventHandler handler)
{
    m_delivery.setReportHandler(handler);
}

void Library::setUsbHandler(TUSBEventHandler handler)
{
    m_delivery.setUsbHandler(handler);
    if (handler != nullptr && m_watchUdev && !m_monitor) {
        m_monitor = UdevMonitor::start(
            [this](const UdevMonitor::Event &event) {
                if (m_usbFilter.udevEvent(event.action, event.devnode))
                    m_delivery.postUsbEvent();
            },
            [this] { m_delivery.postUsbEvent(); });
    }
}

void Library::shutdown()
{
    std::lock_guard lock(mutex);
    m_devices.close();
    m_monitor.reset();
}

} // namespace hidlib
