#include "ComDevices.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

namespace platform {

namespace {

QStringList numberedDevices(const QDir &dir, const QString &prefix)
{
    const QRegularExpression pattern(QStringLiteral("^%1(\\d+)$").arg(prefix));
    QList<std::pair<int, QString>> found;
    for (const QString &name : dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            found.append({match.captured(1).toInt(), dir.filePath(name)});
    }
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

} // namespace platform
