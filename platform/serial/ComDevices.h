#pragma once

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

} // namespace platform
