/*
 * Turns commands into report bytes for the device, and turns its reports and the library's device
 * records into text for the log and the menus. packReport() cuts one report from the front of a
 * command line. On the way in, libraryNotice() picks out the library's own messages,
 * receivedText() takes the bytes a report really carries, and shownReport() decides what of them
 * is shown. matchingDevice() copies a device record into a MatchingDevice, from which the log line
 * and the menu entry are built. The functions keep no state between calls.
 */
#include "HidProtocol.h"

#include "HID_DeviceIdentity.h"

#include "gui/LogRows.h"

#include <algorithm>
#include <cstring>

namespace pandrel {

QByteArray TextBefore(const QByteArray &text, char separator)
{
    const qsizetype at = text.indexOf(separator);
    return at < 0 ? QByteArray() : text.left(at);
}

QByteArray TextAfter(const QByteArray &text, char separator)
{
    const qsizetype at = text.indexOf(separator);
    return at < 0 ? text : text.mid(at + 1);
}

TOutputReport packReport(const QByteArray &pendingText)
{
    TOutputReport report{};
    // A pending text of 102 characters gives its first 64 here. The text itself is left alone, so
    // dropping what went out is up to the caller.
    const auto size = std::min<qsizetype>(pendingText.size(), sizeof report.Data);
    std::memcpy(report.Data, pendingText.constData(), static_cast<size_t>(size));
    return report;
}

QByteArray receivedText(const TInputReport &report)
{
    const auto count = std::min<qsizetype>(report.Count, sizeof report.Data);
    return QByteArray(reinterpret_cast<const char *>(report.Data), count);
}

std::optional<QByteArray> libraryNotice(const TInputReport &report)
{
    // Both conditions are needed: an empty report from the device has a zero count too, and only
    // the tag tells a notice from it.
    if (report.Count != 0 || std::memcmp(report.Reserved1, "LOG", sizeof report.Reserved1) != 0)
        return std::nullopt;
    const auto *data = reinterpret_cast<const char *>(report.Data);
    // The length ends at the first zero or at the end of Data, so a notice that fills the whole
    // field needs no terminator.
    return QByteArray(data, qstrnlen(data, sizeof report.Data));
}

bool isShownText(const QByteArray &received)
{
    // This has to come first, since front() must not be called on an empty array.
    if (received.isEmpty())
        return false;
    switch (static_cast<unsigned char>(received.front())) {
    case 2:
    case 3:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return false;
    default:
        return true;
    }
}

std::optional<QByteArray> shownReport(const QByteArray &received, bool hex)
{
    if (hex)
        return received.isEmpty() ? std::nullopt : std::optional(platform::hexRow(received));
    return isShownText(received) ? std::optional(received) : std::nullopt;
}

QByteArray showClockLine()
{
    return QByteArrayLiteral("c\\r\\n");
}

QByteArray setClockLine(const Clock &now)
{
    // Qt counts from Monday = 1 to Sunday = 7; the device from Sunday = 1 to Saturday = 7.
    const int dayOfWeek = now().date().dayOfWeek() % 7 + 1;
    // The number runs from 1 to 7, so it gets its leading zero below: a Wednesday is 3 in Qt, 3 %
    // 7 + 1 = 4, and goes out as "04"; a Sunday is 7 % 7 + 1 = 1.
    QByteArray weekDay = QByteArray::number(dayOfWeek);
    if (weekDay.size() < 2)
        weekDay.prepend('0');

    // Qt's format patterns are locale-free: '/' and ':' stay as they are.
    const QByteArray date = now().date().toString(QStringLiteral("yy/MM/dd")).toLatin1();
    // For 19 June 2024 the date is "24/06/19": the year is "24", the rest "06/19", which the next
    // cut splits into "06" and "19".
    const QByteArray year = TextBefore(date, '/');
    const QByteArray dateRest = TextAfter(date, '/');
    const QByteArray month = TextBefore(dateRest, '/');
    const QByteArray day = TextAfter(dateRest, '/');

    const QByteArray time = now().time().toString(QStringLiteral("HH:mm:ss")).toLatin1();
    const QByteArray hour = TextBefore(time, ':');
    const QByteArray timeRest = TextAfter(time, ':');
    const QByteArray minute = TextBefore(timeRest, ':');
    const QByteArray second = TextAfter(timeRest, ':');

    return "b," + year + ',' + month + ',' + day + ',' + weekDay + ',' + hour + ',' + minute + ',' +
           second + "\r\n";
}

QByteArray freeCommandLine(const QByteArray &text)
{
    return text + "\r\n";
}

bool deviceMatches(const TDeviceInfo &info)
{
    return info.VendorID == 0x1234 && info.ProductID == 0x0001;
}

QByteArray shortString(const uint8_t (&field)[256])
{
    // The length byte reaches at most 255 and the field has 255 characters behind it, so no length
    // can read past the end.
    return QByteArray(reinterpret_cast<const char *>(field + 1), field[0]);
}

QByteArray deviceIdLine(int index, const TDeviceInfo &info)
{
    // The vendor is filled up to four digits and the product is not, so 0x0001 shows as "1".
    return "Device ID: " + QByteArray::number(index) + ", " + shortString(info.Text1) + ", " +
           shortString(info.Text2) +
           ", VID:" + QByteArray::number(info.VendorID, 16).toUpper().rightJustified(4, '0') +
           ", PID:" + QByteArray::number(info.ProductID, 16).toUpper();
}

namespace {

// Smaller fields than shortString()'s can hold a length byte larger than their own room, so the
// length is capped at the characters that exist.
template <size_t FieldSize> QByteArray shortText(const uint8_t (&field)[FieldSize])
{
    return QByteArray(reinterpret_cast<const char *>(field + 1),
                      std::min<qsizetype>(field[0], FieldSize - 1));
}

// Without a path, the index of the last scan is all that tells two such devices apart.
QByteArray place(const MatchingDevice &device)
{
    return device.path.isEmpty() ? "device ID " + QByteArray::number(device.index) : device.path;
}

} // namespace

MatchingDevice matchingDevice(int index, const TDeviceInfo &info)
{
    MatchingDevice device;
    device.index = index;
    device.product = shortString(info.Text2);
    TDeviceIdentity identity;
    // The identity is copied out rather than cast in place, which avoids alignment trouble in the
    // reserved bytes.
    std::memcpy(&identity, info.Reserved1, sizeof identity);
    // Without the tag, path and serial number stay empty, and sameDevice() then matches nothing.
    if (std::memcmp(identity.Tag, HID_DEVICE_IDENTITY_TAG, sizeof identity.Tag) == 0) {
        device.path = shortText(identity.Path);
        device.serialNumber = shortText(identity.SerialNumber);
    }
    return device;
}

QByteArray openedDeviceLine(const MatchingDevice &device)
{
    QByteArray line = "Opened " + place(device);
    if (!device.serialNumber.isEmpty())
        line += ", serial number " + device.serialNumber;
    if (!device.product.isEmpty())
        line += ", product " + device.product;
    return line;
}

QByteArray deviceChoiceText(const MatchingDevice &device)
{
    if (device.path.isEmpty()) {
        const QByteArray text = "Device ID " + QByteArray::number(device.index);
        return device.product.isEmpty() ? text : text + ", " + device.product;
    }
    return device.path + (device.serialNumber.isEmpty() ? QByteArray(", no serial number")
                                                        : ", serial number " + device.serialNumber);
}

} // namespace pandrel
