#pragma once

#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>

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

} // namespace platform
