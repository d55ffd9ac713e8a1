#pragma once

#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <QList>

#include <functional>
#include <optional>

namespace platform {

// Lists the serial devices that the COM numbers name, in COM order: COMn is entry n - 1.
using DeviceLister = std::function<QStringList()>;

// /dev/ttyACM*, then /dev/ttyUSB*, then /dev/ttyS*, numeric order inside each group.
QStringList systemSerialDevices(const QString &deviceDir = QStringLiteral("/dev"));

// "COM" and the number in decimal.
QString comPortName(int comNumber);

// The digit behind "COM" in a port box entry (its characters 4 and 5); 0 when there is none.
int comNumberFromName(const QString &name);

// What to tell the user when a device would not open, from the serial port's error and text.
// A port held by another program through its lock file fails as a permission error although
// the device itself may be opened (deviceAccessible); that is told as the busy port it is, so
// that nobody goes looking for a missing group membership.
QString openFailureReason(QSerialPort::SerialPortError error, const QString &reason,
                          bool deviceAccessible);

// What tells a device from every other: a USB serial number together with its vendor and
// product. A name, and even the device number, prove nothing: the kernel hands a freed one to
// the next device that comes.
struct DeviceIdentity {
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;

    // Without all three no device can be told from another of its kind: a pseudo-terminal, a
    // built-in port, an adapter without a serial number.
    bool provable() const;
    bool operator==(const DeviceIdentity &) const = default;
};

struct PresentDevice {
    QString path; // the device node itself, no link
    DeviceIdentity identity;
};
using PresentDeviceLister = std::function<QList<PresentDevice>()>;

// The serial devices plugged in now, as udev describes them.
QList<PresentDevice> systemPresentDevices();

// What the present devices say of the node at `path`; nothing provable when it is not among them.
DeviceIdentity identityAt(const QString &path, const QList<PresentDevice> &present);

// The node of the one present device proven to be `remembered`; empty when none is, and also
// when several claim that identity, since then none of them is proven.
QString provenDevicePath(const DeviceIdentity &remembered, const QList<PresentDevice> &present);

} // namespace platform
