/*
 * Lists the serial device nodes of a directory in a fixed order, converts between COM numbers and
 * names, and decides whether a device present now is one seen before. TComPort takes an identity
 * with identityAt when it opens a port and, after a loss, has provenDevicePath look for it among
 * the devices then present. The functions keep no state between calls.
 */
#include "ComDevices.h"

#include <QDir>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>

namespace platform {

namespace {

QStringList numberedDevices(const QDir &dir, const QString &prefix)
{
    const QRegularExpression pattern(QStringLiteral("^%1(\\d+)$").arg(prefix));
    QList<std::pair<int, QString>> found;
    // Device nodes are neither regular files nor folders, so QDir lists them only with the System
    // filter.
    for (const QString &name : dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            found.append({match.captured(1).toInt(), dir.filePath(name)});
    }
    // Sorts by number, not by text, so ttyUSB2 comes before ttyUSB10.
    std::sort(found.begin(), found.end());
    QStringList paths;
    for (const auto &[number, path] : found)
        paths.append(path);
    return paths;
}

} // namespace

QStringList systemSerialDevices(const QString &deviceDir)
{
    const QDir dir(deviceDir);
    return numberedDevices(dir, QStringLiteral("ttyACM")) +
           numberedDevices(dir, QStringLiteral("ttyUSB")) +
           numberedDevices(dir, QStringLiteral("ttyS"));
}

QString comPortName(int comNumber)
{
    return QStringLiteral("COM%1").arg(comNumber);
}

int comNumberFromName(const QString &name)
{
    // Only a number written right behind "COM" counts, as the port box entries are made.
    bool ok = false;
    // Reads at most two characters: "COM12" gives 12, while "COM" leaves an empty text, the
    // conversion fails and the result is 0.
    const int number = name.mid(3, 2).toInt(&ok);
    return ok && number > 0 ? number : 0;
}

QString openFailureReason(QSerialPort::SerialPortError error, const QString &reason,
                          bool deviceAccessible)
{
    if (error == QSerialPort::PermissionError && deviceAccessible)
        return QStringLiteral("Device or resource busy (another program holds the port)");
    return reason;
}

bool DeviceIdentity::provable() const
{
    return !serialNumber.isEmpty() && vendorId.has_value() && productId.has_value();
}

QList<PresentDevice> systemPresentDevices()
{
    QList<PresentDevice> present;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        DeviceIdentity identity{info.serialNumber(), std::nullopt, std::nullopt};
        // The getter returns 0 when there is no identifier; leaving the optional empty keeps that
        // apart from a real 0.
        if (info.hasVendorIdentifier())
            identity.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            identity.productId = info.productIdentifier();
        present.append({info.systemLocation(), identity});
    }
    return present;
}

DeviceIdentity identityAt(const QString &path, const QList<PresentDevice> &present)
{
    for (const PresentDevice &device : present)
        if (device.path == path)
            return device.identity;
    return {};
}

QString provenDevicePath(const DeviceIdentity &remembered, const QList<PresentDevice> &present)
{
    // Two empty identities compare equal, so without this check one unidentified device would pass
    // for another.
    if (!remembered.provable())
        return {};
    QString found;
    int matches = 0;
    // The first match is kept; a second raises the count to 2, and the result is then empty.
    for (const PresentDevice &device : present)
        if (device.identity == remembered && ++matches == 1)
            found = device.path;
    return matches == 1 ? found : QString();
}

} // namespace platform
