// What Pandrel says to its device and how it reads the answers, free of any window.
#pragma once

#include "HID_Intf.h"

#include <QByteArray>
#include <QDateTime>

#include <functional>
#include <optional>

namespace pandrel {

// The characters in front of the first separator, or nothing when there is none.
QByteArray TextBefore(const QByteArray &text, char separator);
// The characters behind the first separator, or the whole text when there is none.
QByteArray TextAfter(const QByteArray &text, char separator);

// The next report of a pending text: its first 64 characters, zero-filled behind its end.
TOutputReport packReport(const QByteArray &pendingText);

// The text an input report carries. A count above 64 cannot be honoured: Data ends there.
QByteArray receivedText(const TInputReport &report);

// The line of a library notice, which arrives as an input report but is no device's; nothing for
// a report from the device.
std::optional<QByteArray> libraryNotice(const TInputReport &report);

// Reports starting with the device's control codes are its own business and stay out of the log;
// an empty report has nothing to show either.
bool isShownText(const QByteArray &received);

// What the log shows of a report's bytes: its text (as isShownText allows), or, in hex, every one
// of them, zeros and control codes too, since a binary report is all there is to see. Nothing for
// a report without bytes.
std::optional<QByteArray> shownReport(const QByteArray &received, bool hex);

// The device parses the escapes itself, so these are five characters, not "c" and CR LF.
QByteArray showClockLine();

// "b,yy,mm,dd,0w,hh,nn,ss" CR LF, w counted from Sunday = 1. The clock is read three times (day of
// week, date, time), and the fields never follow regional separators.
using Clock = std::function<QDateTime()>;
QByteArray setClockLine(const Clock &now);

QByteArray freeCommandLine(const QByteArray &text);

bool deviceMatches(const TDeviceInfo &info);
QByteArray deviceIdLine(int index, const TDeviceInfo &info);
// A length byte and that many characters.
QByteArray shortString(const uint8_t (&field)[256]);

// A device of our kind as the last scan listed it. Path and serial number come from the library
// when it tells them, which ours does; the path is empty when it does not.
struct MatchingDevice {
    int index = -1;
    QByteArray path;
    QByteArray serialNumber;
    QByteArray product;

    // The same device while it stays plugged in: the path alone could be a newcomer's that took
    // the node of one that went, the serial number alone another board's of the same make.
    bool sameDevice(const MatchingDevice &other) const
    {
        return !path.isEmpty() && path == other.path && serialNumber == other.serialNumber;
    }
};
MatchingDevice matchingDevice(int index, const TDeviceInfo &info);

// "Opened <path>, serial number <s>, product <p>", leaving out what the device does not have.
QByteArray openedDeviceLine(const MatchingDevice &device);
// The device's entry in a list to choose from: path and serial number.
QByteArray deviceChoiceText(const MatchingDevice &device);

} // namespace pandrel
