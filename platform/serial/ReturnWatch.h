#pragma once

#include "ComDevices.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace platform {

// The loss-and-return watch of a serial port: remembers the device that went away while open,
// and, when asked to, looks for it at every ReturnPollMs until udev proves the very same device
// back (under whatever name), then has the port reopen it. A device that proves nothing is never
// waited for. Kept apart from the port so the waiting rules read on their own.
class TReturnWatch : public QObject {
    Q_OBJECT
public:
    struct LostDevice {
        int comNumber = 0;
        DeviceIdentity identity;
    };
    // What the watch asks of its port: whether it is open, what udev says is plugged in, and to
    // open the device at a node, giving the reason when it would not (empty when it opened).
    struct Port {
        std::function<bool()> isOpen;
        std::function<QList<PresentDevice>()> presentDevices;
        std::function<std::optional<QString>(const QString &node)> reopenAt;
    };

    // How often the devices are looked at while waiting, and how long a device that is back
    // but would not open (a modem manager probing it, udev not done with its permissions) is
    // tried again.
    static constexpr int ReturnPollMs = 250;
    static constexpr int ReopenRetryMs = 10000;

    explicit TReturnWatch(Port port, QObject *parent = nullptr);

    // The device that went away while open, until a port is opened again or another number set.
    const std::optional<LostDevice> &lost() const { return m_lost; }
    void forget() { m_lost.reset(); }
    // The open device went away: remembered before the port closes, waited for once it is
    // closed. When its node stayed, the node must go before the device counts as back.
    void remember(const LostDevice &device) { m_lost = device; }
    void awaitReturn(bool nodeStays);
    // The lost device opened again: no more waiting.
    void reopened();

    bool reopenWhenBack() const { return m_reopenWhenBack; }
    void setReopenWhenBack(bool on);

signals:
    // The lost device came back but did not open within the retry time; the watch waits for it
    // to come back once more.
    void reopenFailed(const QString &message);

private:
    void watchForReturn();
    void checkReturn();

    Port m_port;
    std::optional<LostDevice> m_lost;
    bool m_reopenWhenBack = false;
    QTimer m_returnWatch;
    // Set while the lost device is back but did not open yet.
    std::optional<QDeadlineTimer> m_reopenUntil;
    bool m_reopenGaveUp = false; // until the device goes away again
    bool m_awaitGone = false;    // the lost device's node stayed: it must go before it is back
};

} // namespace platform
