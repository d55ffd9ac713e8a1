/*
 * Checks, with Qt Test, the functions that turn text into 64-byte HID reports and back, build the
 * clock command lines, and recognise and describe devices. Where a slot has a partner ending in
 * _data, Qt Test calls the partner first to fill a table, then runs the slot once per row,
 * fetching the columns by name. Records are filled by hand, often with non-zero filler, so that
 * reading past a count or a field changes the result. The clock is passed in as a callable, which
 * keeps the expected lines fixed.
 */
#include "HidProtocol.h"

#include "HID_DeviceIdentity.h"

#include <QLocale>
#include <QtTest>

using namespace pandrel;

class TestHidProtocol : public QObject {
    Q_OBJECT
private slots:
    void textSplit_data();
    void textSplit();
    void packReport_data();
    void packReport();
    void inputReport_data();
    void inputReport();
    void libraryNotice_data();
    void libraryNotice();
    void showClockBytes();
    void setClockLine_data();
    void setClockLine();
    void setClockReadsTheClockThreeTimes();
    void deviceMatch_data();
    void deviceMatch();
    void deviceIdLine();
    void whichDevice_data();
    void whichDevice();
};

void TestHidProtocol::textSplit_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("time") << QByteArray("12:34") << QByteArray("12") << QByteArray("34");
    // Without a separator the whole text counts as lying after it, and the part before is empty.
    QTest::newRow("no separator") << QByteArray("1234") << QByteArray() << QByteArray("1234");
    QTest::newRow("first of two") << QByteArray("a:b:c") << QByteArray("a") << QByteArray("b:c");
    QTest::newRow("leading") << QByteArray(":x") << QByteArray() << QByteArray("x");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

void TestHidProtocol::textSplit()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    // QCOMPARE treats a null and an empty QByteArray as equal, so these rows do not tell the two
    // apart.
    QCOMPARE(TextBefore(text, ':'), before);
    QCOMPARE(TextAfter(text, ':'), after);
}

void TestHidProtocol::packReport_data()
{
    QTest::addColumn<QByteArray>("pending");
    QTest::addColumn<QByteArray>("data");
    const QByteArray x64(64, 'x');
    // Two characters plus 62 zero bytes make the 64 bytes of a report; short text is padded with
    // zeroes.
    QTest::newRow("short") << QByteArray("ab") << QByteArray("ab") + QByteArray(62, '\0');
    QTest::newRow("exactly 64") << x64 << x64;
    QTest::newRow("65 takes the first 64") << x64 + 'y' << x64;
    // The explicit length 3 is needed because a QByteArray built from a bare literal would stop at
    // the embedded zero. The row shows that packing goes by size, not by a terminator: 3 bytes
    // plus 61 of padding.
    QTest::newRow("zero bytes inside")
        << QByteArray("a\0b", 3) << QByteArray("a\0b", 3) + QByteArray(61, '\0');
}

void TestHidProtocol::packReport()
{
    QFETCH(QByteArray, pending);
    QFETCH(QByteArray, data);
    // The namespace must be spelled out, since inside this class the plain name finds the test
    // slot instead.
    const TOutputReport report = pandrel::packReport(pending);
    QCOMPARE(report.ReportID, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(report.Data), 64), data);
}

void TestHidProtocol::inputReport_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("shown");
    // A hidden report still yields its full text, control byte included; only isShownText turns it
    // down.
    for (int code : {2, 3, 17, 18, 19, 20, 21}) {
        const QByteArray data = QByteArray(1, char(code)) + "xy";
        QTest::addRow("control %d hidden", code) << data << 3 << data << false;
    }
    // The values 1, 4, 16 and 22 sit directly beside the hidden ranges 2 to 3 and 17 to 21, so a
    // bound off by one fails here. 0xFF becomes negative where char is signed and must still be
    // shown.
    for (int code : {0, 1, 4, 16, 22, 0xFF}) {
        const QByteArray data = QByteArray(1, char(code)) + "xy";
        QTest::addRow("first byte %d shown", code) << data << 3 << data << true;
    }
    QTest::newRow("letter") << QByteArray("A") << 1 << QByteArray("A") << true;
    QTest::newRow("count honoured") << QByteArray("HelloWorld") << 5 << QByteArray("Hello") << true;
    // With a count of 0 the bytes left in the data field are ignored, and the resulting empty text
    // is not shown.
    QTest::newRow("empty report") << QByteArray("stale") << 0 << QByteArray() << false;
    // 200 fits the one-byte count but exceeds the data field, so the text has to stop at 64 bytes.
    QTest::newRow("count above 64") << QByteArray(64, 'z') << 200 << QByteArray(64, 'z') << true;
}

void TestHidProtocol::inputReport()
{
    QFETCH(QByteArray, data);
    QFETCH(int, count);
    QFETCH(QByteArray, text);
    QFETCH(bool, shown);
    TInputReport report{};
    // Non-zero filler makes reserved bytes visible if they ever slip into the text.
    std::memset(report.Reserved1, 'R', sizeof report.Reserved1);
    // The copy has no bound of its own, so a row may hold at most the 64 bytes of the data field.
    std::memcpy(report.Data, data.constData(), static_cast<size_t>(data.size()));
    report.Count = static_cast<uint8_t>(count);
    const QByteArray received = receivedText(report);
    QCOMPARE(received, text);
    QCOMPARE(isShownText(received), shown);
}

// Laid out byte by byte as the library's interface describes a notice, so that either side
// drifting from it shows.
void TestHidProtocol::libraryNotice_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("isNotice");
    QTest::addColumn<QByteArray>("line");
    // At 50 characters this is shorter than the 64-byte text field, so the zeroes after it end the
    // line.
    const QByteArray lost("12 input report(s) lost while the program was busy");
    QTest::newRow("notice") << 0 << QByteArray("LOG") << lost << true << lost;
    QTest::newRow("a zero ends the line")
        << 0 << QByteArray("LOG") << QByteArray("abc\0def", 7) << true << QByteArray("abc");
    // Text that fills the field has no terminating zero, so reading must stop at 64 and not run on
    // into the mark that follows directly.
    QTest::newRow("64 characters, no zero")
        << 0 << QByteArray("LOG") << QByteArray(64, 'n') << true << QByteArray(64, 'n');
    QTest::newRow("empty report without the mark")
        << 0 << QByteArray(3, '\0') << lost << false << QByteArray();
    QTest::newRow("other bytes there") << 0 << QByteArray("LOX") << lost << false << QByteArray();
    QTest::newRow("a device report keeps its text, whatever follows it")
        << 3 << QByteArray("LOG") << lost << false << QByteArray();
}

void TestHidProtocol::libraryNotice()
{
    QFETCH(int, count);
    QFETCH(QByteArray, tag);
    QFETCH(QByteArray, data);
    QFETCH(bool, isNotice);
    QFETCH(QByteArray, line);
    // Byte 0 stays zero, the text takes bytes 1 to 64, the mark 65 to 67 and the count byte 68.
    // The copy into the record below reads sizeof report bytes, so the record must not be larger
    // than this array.
    unsigned char bytes[72] = {};
    std::memcpy(bytes + 1, data.constData(), size_t(data.size()));
    std::memcpy(bytes + 65, tag.constData(), 3);
    bytes[68] = uint8_t(count);
    TInputReport report;
    std::memcpy(&report, bytes, sizeof report);
    const std::optional<QByteArray> notice = pandrel::libraryNotice(report);
    QCOMPARE(notice.has_value(), isNotice);
    // A failed QCOMPARE returns from the slot, so the optional is dereferenced only when it holds
    // a value.
    if (isNotice)
        QCOMPARE(*notice, line);
}

// The expected bytes spell c, backslash, r, backslash, n: five printable characters.
void TestHidProtocol::showClockBytes()
{
    // Backslash escapes the device reads itself, not CR LF.
    QCOMPARE(showClockLine(), QByteArray("\x63\x5C\x72\x5C\x6E"));
}

void TestHidProtocol::setClockLine_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("line");
    // The fields are year, month, day, weekday, hour, minute and second, two digits each. The
    // weekday counts from Sunday as 01, whereas QDate::dayOfWeek counts from Monday as 1, so
    // Wednesday is 3 there and 04 here.
    QTest::newRow("wednesday") << QDateTime(QDate(2024, 6, 19), QTime(7, 5, 9)) << QString("C")
                               << QByteArray("b,24,06,19,04,07,05,09\r\n");
    QTest::newRow("sunday is 01") << QDateTime(QDate(2024, 6, 23), QTime(0, 0, 0)) << QString("C")
                                  << QByteArray("b,24,06,23,01,00,00,00\r\n");
    QTest::newRow("saturday is 07, 24-hour clock")
        << QDateTime(QDate(2099, 12, 26), QTime(23, 59, 58)) << QString("C")
        << QByteArray("b,99,12,26,07,23,59,58\r\n");
    // Under a German default locale the line must keep its commas and come out the same as under
    // C.
    QTest::newRow("dotted regional separators")
        << QDateTime(QDate(2024, 6, 19), QTime(19, 5, 9)) << QString("de_DE")
        << QByteArray("b,24,06,19,04,19,05,09\r\n");
}

void TestHidProtocol::setClockLine()
{
    QFETCH(QDateTime, now);
    QFETCH(QString, locale);
    QFETCH(QByteArray, line);
    const QLocale previous;
    QLocale::setDefault(QLocale(locale));
    const QByteArray built = pandrel::setClockLine([now] { return now; });
    // The default locale is global to the process. It is restored before the comparisons because a
    // failing one leaves the slot at once, and later tests would then run under the row's locale.
    QLocale::setDefault(previous);
    QCOMPARE(built, line);
    // One letter, seven groups of a comma and two digits, and CR LF: 1 + 21 + 2 = 24.
    QCOMPARE(built.size(), 24);
}

void TestHidProtocol::setClockReadsTheClockThreeTimes()
{
    // Straddling midnight: Saturday's weekday, then Sunday's date and time.
    const QList<QDateTime> readings = {QDateTime(QDate(2024, 6, 22), QTime(23, 59, 59)),
                                       QDateTime(QDate(2024, 6, 23), QTime(0, 0, 0)),
                                       QDateTime(QDate(2024, 6, 23), QTime(0, 0, 1))};
    // The counter picks the next reading and so also records how often the clock was asked. The
    // list holds three entries, so a fourth call would index past its end.
    int calls = 0;
    const QByteArray line = pandrel::setClockLine([&] { return readings.at(calls++); });
    QCOMPARE(calls, 3);
    // Weekday 07 can only come from the first reading and second 01 only from the third, while day
    // 23 rules out the first reading as the source of the date.
    QCOMPARE(line, QByteArray("b,24,06,23,07,00,00,01\r\n"));
}

void TestHidProtocol::deviceMatch_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<bool>("matches");
    QTest::newRow("the device") << 0x1234 << 0x0001 << true;
    // The near misses share some digits with the accepted pair, so comparing only part of either
    // number would let one of them through.
    QTest::newRow("product 0x0011") << 0x1234 << 0x0011 << false;
    QTest::newRow("product 0x0100") << 0x1234 << 0x0100 << false;
    QTest::newRow("product 0") << 0x1234 << 0x0000 << false;
    QTest::newRow("vendor 0x0234") << 0x0234 << 0x0001 << false;
    QTest::newRow("vendor 0x4321") << 0x4321 << 0x0001 << false;
}

void TestHidProtocol::deviceMatch()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(bool, matches);
    TDeviceInfo info{};
    info.VendorID = static_cast<uint16_t>(vendor);
    info.ProductID = static_cast<uint16_t>(product);
    QCOMPARE(deviceMatches(info), matches);
}

void TestHidProtocol::deviceIdLine()
{
    TDeviceInfo info{};
    info.VendorID = 0x0A0B;
    info.ProductID = 0x00CD;
    const QByteArray longText(255, 'm');
    // Byte 0 holds the length and the characters follow it. 255 is the most that byte can express,
    // so no terminator is involved.
    info.Text1[0] = 255;
    std::memcpy(info.Text1 + 1, longText.constData(), 255);
    info.Text2[0] = 5;
    std::memcpy(info.Text2 + 1, "Clock and more", 14); // only the counted characters belong
    // The vendor number keeps its leading zero, giving 0A0B, while the product number 0x00CD is
    // printed as CD.
    QCOMPARE(pandrel::deviceIdLine(7, info),
             "Device ID: 7, " + longText + ", Clock, VID:0A0B, PID:CD");
}

// Path and serial number ride in the bytes the record leaves to the library, behind a tag; a
// library that does not fill them leaves anything there, and only the index tells devices apart.
void TestHidProtocol::whichDevice_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("serialNumber");
    QTest::addColumn<int>("serialLengthByte"); // -1: the serial number's own length
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QByteArray>("logLine");
    QTest::addColumn<QByteArray>("choice");

    const QByteArray tag("PSN1");
    QTest::newRow("path, serial number and product")
        << tag << QByteArray("/dev/hidraw3") << QByteArray("A0001") << -1 << QByteArray("Clock")
        << QByteArray("Opened /dev/hidraw3, serial number A0001, product Clock")
        << QByteArray("/dev/hidraw3, serial number A0001");
    // The two texts differ here: the log line leaves a missing serial number out, while the choice
    // text says there is none.
    QTest::newRow("no serial number")
        << tag << QByteArray("/dev/hidraw3") << QByteArray() << -1 << QByteArray("Clock")
        << QByteArray("Opened /dev/hidraw3, product Clock")
        << QByteArray("/dev/hidraw3, no serial number");
    QTest::newRow("no product string")
        << tag << QByteArray("/dev/hidraw3") << QByteArray("A0001") << -1 << QByteArray()
        << QByteArray("Opened /dev/hidraw3, serial number A0001")
        << QByteArray("/dev/hidraw3, serial number A0001");
    // The serial number field has room for 155 characters after its length byte, so a stated
    // length of 255 is cut to 155.
    QTest::newRow("a length byte past its field stops at the field's end")
        << tag << QByteArray("/dev/hidraw3") << QByteArray(155, 's') << 255 << QByteArray("Clock")
        << "Opened /dev/hidraw3, serial number " + QByteArray(155, 's') + ", product Clock"
        << "/dev/hidraw3, serial number " + QByteArray(155, 's');
    // Path and serial number are filled in as usual, yet must be ignored because the tag does not
    // match; the text falls back to the index and the product.
    QTest::newRow("another library's filler")
        << QByteArray("\xA5\xA5\xA5\xA5") << QByteArray("/dev/hidraw3") << QByteArray("A0001") << -1
        << QByteArray("Clock") << QByteArray("Opened device ID 4, product Clock")
        << QByteArray("Device ID 4, Clock");
    QTest::newRow("another library's zeroes")
        << QByteArray(4, '\0') << QByteArray() << QByteArray() << -1 << QByteArray()
        << QByteArray("Opened device ID 4") << QByteArray("Device ID 4");
}

void TestHidProtocol::whichDevice()
{
    QFETCH(QByteArray, tag);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, serialNumber);
    QFETCH(int, serialLengthByte);
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, logLine);
    QFETCH(QByteArray, choice);

    TDeviceInfo info;
    // Filling both records with 0xA5 leaves no helpful zero after the strings, so code that looked
    // for a terminator instead of using the length byte would pick up filler.
    std::memset(&info, 0xA5, sizeof info);
    TDeviceIdentity identity;
    std::memset(&identity, 0xA5, sizeof identity);
    std::memcpy(identity.Tag, tag.constData(), sizeof identity.Tag);
    identity.Path[0] = static_cast<uint8_t>(path.size());
    std::memcpy(identity.Path + 1, path.constData(), static_cast<size_t>(path.size()));
    // A negative column value stands for the real length; anything else is stored as given, so a
    // row can claim more characters than it supplies.
    identity.SerialNumber[0] =
        static_cast<uint8_t>(serialLengthByte < 0 ? serialNumber.size() : serialLengthByte);
    std::memcpy(identity.SerialNumber + 1, serialNumber.constData(),
                static_cast<size_t>(serialNumber.size()));
    // The identity is copied as raw bytes over the start of the reserved area, which must
    // therefore be at least as large as TDeviceIdentity.
    std::memcpy(info.Reserved1, &identity, sizeof identity);
    info.Text2[0] = static_cast<uint8_t>(product.size());
    std::memcpy(info.Text2 + 1, product.constData(), static_cast<size_t>(product.size()));

    const MatchingDevice device = matchingDevice(4, info);
    QCOMPARE(device.index, 4);
    QCOMPARE(openedDeviceLine(device), logLine);
    QCOMPARE(deviceChoiceText(device), choice);
}

// Generates a main that needs no window system. The moc file is included below because the
// Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestHidProtocol)
#include "tst_hid_protocol.moc"
