// The console window against the fake HID_Library__: what the log, the Setup menu and the status
// bar show, and which bytes reach the library, for each command and library event.
#include "FakeHid.h"
#include "HIDform.h"
#include "Unit1.h"
#include "WindowPlace.h"

#include "gui/LogRecorder.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/testing/Files.h"
#include "gui/testing/ModalWatcher.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

using fakehid::Device;
using Lines = QList<QByteArray>;

namespace {

// The rule that frames the verdict of each scan in the log, 48 dashes long.
const QByteArray separator(48, '-');
// Hour, minute and second are single digits, so a lost leading zero would show in the clock line.
// The weekday is 3 for Qt and 4 for the device.
const QDateTime wednesdayMorning(QDate(2024, 6, 19), QTime(7, 5, 9));

// The seven rows a scan writes behind its device rows: the verdict between two rules, each rule
// with an empty row on either side. There is one such block per scan, however many devices
// matched.
Lines verdictLines(bool found)
{
    return {{}, separator, {}, found ? "VID=1234, PID=1, found" : "VID=1234, PID=1, not found",
            {}, separator, {}};
}

// The flag behind the two texts tells whether the fake lets the device be opened. Path and serial
// number follow it.
const Device theDevice{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw1", "C0001"};
// Vendor and product both differ from the console's device, so a scan counts this one but neither
// lists nor opens it. Placed in front of others, it shifts their index.
const Device keyboard{0x046D, 0xC31C, "Logitech", "Keyboard", true, "/dev/hidraw0", "K1"};
// Another board of the same kind, and one that tells no serial number.
const Device secondBoard{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw2", "C0002"};
// With a path but no serial number, its menu entry has to say so.
const Device unnamedBoard{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw5", {}};

// Spells out the expected line by hand instead of calling openedDeviceLine(), so a change there is
// noticed. It suits only devices that have both a serial number and a product.
QByteArray openedLine(const Device &device)
{
    return "Opened " + device.path + ", serial number " + device.serialNumber + ", product " +
           device.text2;
}

// What the Device menu shows: each item's text as read out, and whether it is checked.
QStringList deviceMenu(const THIDtestForm &form)
{
    // Marks go in front of the name, as in "[x] 2 /dev/hidraw2, serial number C0002". The name is
    // asked of the accessibility interface rather than the action, so a doubled ampersand or a key
    // marker shows up the way a user would hear it.
    QStringList items;
    for (QAction *item : form.Device1->actions()) {
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(item);
        items.append((item->isChecked() ? QStringLiteral("[x] ") : QString()) +
                     (item->isEnabled() ? QString() : QStringLiteral("(off) ")) +
                     (read != nullptr ? read->text(QAccessible::Name) : QStringLiteral("?")));
    }
    return items;
}

// A fresh window over the given devices; its first scan has run when this returns.
std::unique_ptr<THIDtestForm> makeForm(const QList<Device> &devices)
{
    // The fake has to be reset and given its devices before the window is built, because the
    // window's constructor already scans. The fixed clock makes the set-clock line predictable.
    fakehid::reset();
    fakehid::setDevices(devices);
    return std::make_unique<THIDtestForm>([] { return wednesdayMorning; });
}

// Gives the bytes a file should hold for these log lines: CR LF behind every line, the last one
// included.
QByteArray joinLines(const Lines &lines)
{
    QByteArray bytes;
    for (const QByteArray &line : lines)
        bytes += line + "\r\n";
    return bytes;
}

// Fills a text with zeros to the 64 bytes of a report, as packReport() does. The text must not be
// longer than that.
QByteArray padded(const QByteArray &text)
{
    return text + QByteArray(64 - text.size(), '\0');
}

// The time a row starts with, or an invalid time when it starts with none.
QTime stampOf(const QByteArray &row)
{
    // A stamp such as "07:05:09.123" takes 12 characters and a blank follows at index 12, so a
    // stamped row has at least 13 characters even when the row itself is empty.
    if (row.size() < 13 || row.at(12) != ' ')
        return {};
    return QTime::fromString(QString::fromLatin1(row.left(12)), QStringLiteral("hh:mm:ss.zzz"));
}

} // namespace

// QTest keeps the values of a data column as meta types, and this lets a column hold a list of
// fake devices.
Q_DECLARE_METATYPE(QList<Device>)

class TestHidConsole : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void firstScan_data();
    void firstScan();
    void rescan_data();
    void rescan();
    void commandReports_data();
    void commandReports();
    void setClockGoesToStatusPanel();
    void sendWithEmptyCommandLine();
    void inputReportsReachTheLog();
    void libraryNoticeReachesTheLog();
    void usbEventInsideSendLoop();
    void commandInsideSendLoop();
    void handlerErrorIsShownNotThrown();
    void deviceMenuListsTheDevices_data();
    void deviceMenuListsTheDevices();
    void chooseAnotherDeviceByKeyboard();
    void aChoiceThatCannotOpen_data();
    void aChoiceThatCannotOpen();
    void placeWithin_data();
    void placeWithin();
    void windowFitsItsScreen();
    void closing_data();
    void closing();
    void clearKeepsPanel1();
    void saveAs_data();
    void saveAs();
    void saveAsProposesLastName();
    void textOutsideLatin1IsRefusedWhole_data();
    void textOutsideLatin1IsRefusedWhole();
    void aPastedLineBreakReachesNoDevice_data();
    void aPastedLineBreakReachesNoDevice();
    void upRecallsTheCommandsSent();
    void viewer();
    void viewerKeepsContentsOnUnreadableFile();
    void windowsAndMenuBarsAreNamed();
    void recordToFileGoesOnUntilAWriteFails();
    void viewItemsAreOffAtFirstAndKeptAcrossRuns();
    void reportsInHexAndWithTheirTime();

private:
    QTemporaryDir m_dir;
};

// Runs once before all tests. Test mode has to be on before the view choices are forgotten, or the
// user's own settings would be changed.
void TestHidConsole::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QStandardPaths::setTestModeEnabled(true);  // sent commands are kept in the settings
    platform::testing::forgetLogViewChoices(); // every test starts with both views off
    // One viewer serves all tests, since the console reaches it through this global. init() brings
    // it back to its first state.
    Form1 = new TForm1;
}

// QTest calls this before each test function and each data row, so a viewer shown or filled by one
// test cannot influence the next.
void TestHidConsole::init()
{
    Form1->hide();
    Form1->Memo1->setLines({"Memo1"});
}

// The "opened" column lists every attempt to open by device index, in order and including those
// that fail. "deviceIndex" is the last matching device the scan came to, which need not be the one
// left open.
void TestHidConsole::firstScan_data()
{
    QTest::addColumn<QList<Device>>("devices");
    QTest::addColumn<Lines>("deviceLines");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QList<int>>("opened");
    QTest::addColumn<int>("deviceIndex");
    QTest::addColumn<Lines>("openLines"); // after the specified ones: which device is open

    const Device second{0x1234, 0x0001, "Acme", "Second", true, "/dev/hidraw2", "C0002"};
    const Device broken{0x1234, 0x0001, "Acme", "Broken", false, "/dev/hidraw9", "B0009"};

    QTest::newRow("no device") << QList<Device>{} << Lines{"0 device(s) found"} << false
                               << QList<int>{} << -1 << Lines{};
    QTest::newRow("other device") << QList<Device>{keyboard} << Lines{"1 device(s) found"} << false
                                  << QList<int>{} << -1 << Lines{};
    // The vendor matches and the product does not: 0x0011 must not pass for 0x0001.
    QTest::newRow("product 0x0011")
        << QList<Device>{{0x1234, 0x0011, "Acme", "Other", true}} << Lines{"1 device(s) found"}
        << false << QList<int>{} << -1 << Lines{};
    // The index counts all devices, not only the matching ones: with a keyboard at 0, the clock is
    // device 1.
    QTest::newRow("one among others")
        << QList<Device>{keyboard, theDevice, keyboard}
        << Lines{"3 device(s) found", "Device ID: 1, Acme, Clock, VID:1234, PID:1"} << true
        << QList<int>{1} << 1 << Lines{openedLine(theDevice)};
    // Each matching device is opened in turn, first 0 and then 1, and the last one stays open.
    // Only that one gets an "Opened" line.
    QTest::newRow("two matching") << QList<Device>{theDevice, second}
                                  << Lines{"2 device(s) found",
                                           "Device ID: 0, Acme, Clock, VID:1234, PID:1",
                                           "Device ID: 1, Acme, Second, VID:1234, PID:1"}
                                  << true << QList<int>{0, 1} << 1 << Lines{openedLine(second)};
    // The attempt is recorded and the device index is 0 although nothing opened, while the verdict
    // and the menus say that no device was found.
    QTest::newRow("open fails") << QList<Device>{broken}
                                << Lines{"1 device(s) found", "Could not open device"} << false
                                << QList<int>{0} << 0 << Lines{};
    // A failure in front of a success does not spoil the verdict, and only the device that opened
    // gets its "Device ID" row.
    QTest::newRow("second opens after first fails")
        << QList<Device>{broken, theDevice}
        << Lines{"2 device(s) found", "Could not open device",
                 "Device ID: 1, Acme, Clock, VID:1234, PID:1"}
        << true << QList<int>{0, 1} << 1 << Lines{openedLine(theDevice)};
    // The failed open of the second closed the first; the log calls it found, so it is opened
    // again rather than left closed.
    QTest::newRow("second fails after first opens")
        << QList<Device>{theDevice, broken}
        << Lines{"2 device(s) found", "Device ID: 0, Acme, Clock, VID:1234, PID:1",
                 "Could not open device"}
        << true << QList<int>{0, 1, 0} << 1 << Lines{openedLine(theDevice)};
    // The last flag keeps the fake from telling path and serial number, so the line falls back on
    // the device ID and leaves the serial number out.
    QTest::newRow("a library that does not tell the path")
        << QList<Device>{{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw1", "C0001", false}}
        << Lines{"1 device(s) found", "Device ID: 0, Acme, Clock, VID:1234, PID:1"} << true
        << QList<int>{0} << 0 << Lines{"Opened device ID 0, product Clock"};
}

// Checks everything the constructor's scan leaves behind: the log, the enabled menus, the library
// calls and the status bar.
void TestHidConsole::firstScan()
{
    QFETCH(QList<Device>, devices);
    QFETCH(Lines, deviceLines);
    QFETCH(bool, found);
    QFETCH(QList<int>, opened);
    QFETCH(int, deviceIndex);
    QFETCH(Lines, openLines);

    const auto form = makeForm(devices);

    // The log is complete before the window is ever shown.
    QVERIFY(!form->isVisible());
    // The whole log is compared, so an extra row or a changed order fails as well as a lost one.
    QCOMPARE(form->Memo1->lines(), deviceLines + verdictLines(found) + openLines);
    QCOMPARE(form->Setup1->menuAction()->isEnabled(), found);
    QCOMPARE(form->ShowDateTime1->isEnabled(), found);
    QCOMPARE(form->SetDateTime1->isEnabled(), found);
    QCOMPARE(fakehid::closeCalls(), 1); // closed before enumerating
    QCOMPARE(fakehid::openCalls(), opened);
    QCOMPARE(form->console().deviceIndex(), deviceIndex);
    QCOMPARE(form->StatusBar1->panelText(0), QString());

    // Without a device the clock commands cannot be chosen at all.
    form->ShowDateTime1->trigger();
    form->SetDateTime1->trigger();
    // trigger() does nothing on a disabled action, hence no writes without a device. With one,
    // each of the two clock lines is shorter than 64 characters and takes a single report.
    QCOMPARE(fakehid::writes().size(), found ? 2 : 0);
}

// The same scan is reached in two ways, which differ only in the "USB event" row in front.
void TestHidConsole::rescan_data()
{
    QTest::addColumn<bool>("byUsbEvent");
    QTest::newRow("Scan menu") << false;
    QTest::newRow("USB event") << true;
}

void TestHidConsole::rescan()
{
    QFETCH(bool, byUsbEvent);
    const auto form = makeForm({theDevice});
    QVERIFY(form->Setup1->menuAction()->isEnabled());
    form->Memo1->clear();
    // A leftover status, so that the check at the end proves that scanning clears it.
    form->StatusBar1->setPanelText(0, QStringLiteral("Command sent"));

    fakehid::setDevices({}); // unplugged
    if (byUsbEvent) {
        // The event is only posted here and arrives once QTRY_VERIFY runs the event loop. The menu
        // item in the other branch has finished its scan when trigger() returns.
        fakehid::postUsbEvent();
        QTRY_VERIFY(form->Memo1->lineCount() > 0);
    } else {
        form->Scan1->trigger();
    }

    const Lines expected = (byUsbEvent ? Lines{"USB event"} : Lines{}) +
                           Lines{"0 device(s) found"} + verdictLines(false);
    QCOMPARE(form->Memo1->lines(), expected);
    QVERIFY(!form->Setup1->menuAction()->isEnabled());
    QVERIFY(!form->ShowDateTime1->isEnabled());
    QVERIFY(!form->SetDateTime1->isEnabled());
    // One close belongs to the first scan in the constructor, the other to the rescan. The device
    // is closed even though it is already unplugged.
    QCOMPARE(fakehid::closeCalls(), 2);
    QCOMPARE(form->StatusBar1->panelText(0), QString());
}

// "writeResults" are the byte counts the fake library returns, one per write in order. When none
// is queued, a write takes the whole report. "left" is what remains pending after the send loop
// has ended.
void TestHidConsole::commandReports_data()
{
    QTest::addColumn<QString>("command"); // "show clock" or the text typed before Send
    QTest::addColumn<QList<int>>("writeResults");
    QTest::addColumn<Lines>("reports");
    QTest::addColumn<QByteArray>("left");

    // With CR LF behind them, 62 characters fill one report exactly, and 63 make 65, so the line
    // end is split: CR closes the first report and LF travels alone in the second.
    const QByteArray x62(62, 'x');
    const QByteArray x63(63, 'x');
    // Backslash, r, backslash and n go out as four characters of their own, so the line has five
    // characters and 59 zeros behind them.
    QTest::newRow("show clock") << QString("show clock") << QList<int>{} << Lines{padded("c\\r\\n")}
                                << QByteArray();
    QTest::newRow("64 characters in one report")
        << QString(x62) << QList<int>{} << Lines{x62 + "\r\n"} << QByteArray();
    QTest::newRow("65 characters in two reports")
        << QString(x63) << QList<int>{} << Lines{x63 + "\r", padded("\n")} << QByteArray();
    // A blank is not an empty command line, so it is sent like any other text.
    QTest::newRow("blank command")
        << QString(" ") << QList<int>{} << Lines{padded(" \r\n")} << QByteArray();
    // Of the five bytes, 2 are taken and "c", CR, LF remain; then 1, and CR LF remain. The third
    // write takes 0, which ends the loop with those two still pending.
    QTest::newRow("partial writes resume behind what went out")
        << QString("abc") << QList<int>{2, 1, 0}
        << Lines{padded("abc\r\n"), padded("c\r\n"), padded("\r\n")} << QByteArray("\r\n");
    // After the first 3 bytes two are left. The second result of 64 exceeds them and must empty
    // the text rather than cut behind its end.
    QTest::newRow("result beyond the rest empties the text")
        << QString("abc") << QList<int>{3, 64} << Lines{padded("abc\r\n"), padded("\r\n")}
        << QByteArray();
    // The line has 102 bytes. If the result of 200 were believed, the whole text would count as
    // sent; held to 64, it leaves 38 bytes for a second report: 36 letters and CR LF.
    const QByteArray x100(100, 'x');
    QTest::newRow("result above 64 counts as 64")
        << QString(x100) << QList<int>{200} << Lines{x100.left(64), padded(x100.mid(64) + "\r\n")}
        << QByteArray();
    // A result of 0 ends the loop after one write, so a device that takes nothing cannot keep it
    // running. The full line stays pending.
    QTest::newRow("write takes nothing")
        << QString("abc") << QList<int>{0} << Lines{padded("abc\r\n")} << QByteArray("abc\r\n");
}

void TestHidConsole::commandReports()
{
    QFETCH(QString, command);
    QFETCH(QList<int>, writeResults);
    QFETCH(Lines, reports);
    QFETCH(QByteArray, left);

    const auto form = makeForm({theDevice});
    // makeForm() resets the fake, so the results are queued behind it.
    fakehid::queueWriteResults(writeResults);

    // The two ways to send differ in the first status panel: the clock command empties it, the
    // Send button writes "Command sent" there.
    if (command == QLatin1String("show clock")) {
        form->StatusBar1->setPanelText(0, QStringLiteral("old"));
        form->ShowDateTime1->trigger();
        QCOMPARE(form->StatusBar1->panelText(0), QString());
    } else {
        form->Edit1->setText(command);
        form->Button1->click();
        QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("Command sent"));
        // The typed text stays in the command line after sending, so it can be sent again or
        // edited.
        QCOMPARE(form->Edit1->text(), command);
    }

    Lines written;
    for (qsizetype i = 0; i < fakehid::writes().size(); ++i) {
        QCOMPARE(fakehid::writes().at(i).ReportID, 0);
        written.append(fakehid::writtenData(i));
    }
    // Comparing complete lists also checks the number of writes, including that the loop stopped
    // when it should.
    QCOMPARE(written, reports);
    // Tells whether the loop dropped exactly what the library said it took.
    QCOMPARE(form->console().pendingText(), left);
}

void TestHidConsole::setClockGoesToStatusPanel()
{
    const auto form = makeForm({theDevice});
    form->StatusBar1->setPanelText(0, QStringLiteral("Command sent"));
    form->SetDateTime1->trigger();

    // Year 24, month 06, day 19, weekday 04 for Wednesday, then 07:05:09 from the fixed clock.
    const QByteArray line = "b,24,06,19,04,07,05,09\r\n";
    QCOMPARE(fakehid::writes().size(), 1);
    QCOMPARE(fakehid::writtenData(0), padded(line));
    // The second panel shows the line as it was sent, CR LF included. The first panel keeps its
    // older status.
    QCOMPARE(form->StatusBar1->panelText(1), QString::fromLatin1(line));
    QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("Command sent"));
}

// An empty command line must neither replace a text that is still pending nor set off another try
// at sending it.
void TestHidConsole::sendWithEmptyCommandLine()
{
    const auto form = makeForm({theDevice});
    // The first write takes nothing, which leaves "kept" and its line end pending for the check
    // below.
    fakehid::queueWriteResults({0});
    form->Edit1->setText(QStringLiteral("kept"));
    form->Button1->click();
    QCOMPARE(form->console().pendingText(), QByteArray("kept\r\n"));

    form->Edit1->clear();
    form->Button1->click();
    QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("Enter command"));
    // Still the one write from before: the second click reached no device.
    QCOMPARE(fakehid::writes().size(), 1);
    QCOMPARE(form->console().pendingText(), QByteArray("kept\r\n"));
}

// Sends one report for each rule of what the log shows and checks that the remaining rows keep
// their order.
void TestHidConsole::inputReportsReachTheLog()
{
    const auto form = makeForm({theDevice});
    form->Memo1->clear();
    // A report starting with code 3 is kept out of the log; the next one starts with 4, which is
    // not among the hidden codes, and shows with that byte in place.
    fakehid::postInputReport("\x03status");
    fakehid::postInputReport("\x04shown");
    fakehid::postInputReport("A");
    // The count of 8 ends the text at "12:34:56", though more bytes lie in the report.
    fakehid::postInputReport("12:34:56 and junk", 8);
    // With a count of 0 the bytes in Data mean nothing, so no row may appear for them.
    fakehid::postInputReport("stale", 0);
    fakehid::postInputReport("last");
    QTRY_COMPARE(form->Memo1->lines(), (Lines{"\x04shown", "A", "12:34:56", "last"}));
    QCOMPARE(form->console().receivedText(), QByteArray("last"));
}

// The library's word among the device's reports: a line of its own, and no device text.
void TestHidConsole::libraryNoticeReachesTheLog()
{
    const auto form = makeForm({theDevice});
    form->Memo1->clear();
    // Zero-filled, so Count is 0, which a notice needs besides its tag. The zeros also end the
    // text, which is copied below without a terminator.
    TInputReport notice{};
    const QByteArray line("1646 input report(s) lost while the program was busy");
    std::memcpy(notice.Data, line.constData(), size_t(line.size()));
    std::memcpy(notice.Reserved1, "LOG", 3);
    fakehid::postInputReport("before");
    fakehid::postInputReport(notice);
    QTRY_COMPARE(form->Memo1->lines(), (Lines{"before", line}));
    // The notice shows in the log but does not replace the last text received from the device.
    QCOMPARE(form->console().receivedText(), QByteArray("before"));
    fakehid::postInputReport("after");
    QTRY_COMPARE(form->Memo1->lines(), (Lines{"before", line, "after"}));
}

// A rescan may come in the middle of a long command. It closes and reopens the device, and the
// command must still go out completely.
void TestHidConsole::usbEventInsideSendLoop()
{
    const auto form = makeForm({theDevice});
    form->Memo1->clear();
    int writes = 0;
    // The counter limits the event to the first write. It is handled when the send loop lets
    // events through between two reports.
    fakehid::setOnWrite([&] {
        if (++writes == 1)
            fakehid::postUsbEvent();
    });
    form->Edit1->setText(QString(100, QLatin1Char('y')));
    form->Button1->click();
    // The hook refers to local variables, so it is taken out before they go away.
    fakehid::setOnWrite({});

    // The rescan ran between the two reports and reopened the device, so the rest still went out.
    QCOMPARE(form->Memo1->line(0), QByteArray("USB event"));
    QCOMPARE(fakehid::closeCalls(), 2);
    // The first open is from the constructor's scan, the second from the scan inside the send
    // loop.
    QCOMPARE(fakehid::openCalls(), (QList<int>{0, 0}));
    QCOMPARE(fakehid::writes().size(), 2);
    // 100 letters and CR LF make 102 bytes; 64 went in the first report, so 36 letters and the
    // line end follow.
    QCOMPARE(fakehid::writtenData(1), padded(QByteArray(36, 'y') + "\r\n"));
    QVERIFY(form->console().pendingText().isEmpty());
}

// The pending text is shared by all commands, so a command started while another is still being
// sent takes its place.
void TestHidConsole::commandInsideSendLoop()
{
    const auto form = makeForm({theDevice});
    int writes = 0;
    fakehid::setOnWrite([&] {
        // The queued call runs when the send loop handles events, after the first write has
        // returned, and not inside the write itself.
        if (++writes == 1)
            QMetaObject::invokeMethod(form.get(), &THIDtestForm::ShowDateTime1Click,
                                      Qt::QueuedConnection);
    });
    form->Edit1->setText(QString(100, QLatin1Char('y')));
    form->Button1->click();
    fakehid::setOnWrite({});

    // The nested command replaced the rest of the long line; the outer loop found nothing left.
    QCOMPARE(fakehid::writes().size(), 2);
    QCOMPARE(fakehid::writtenData(0), QByteArray(64, 'y'));
    QCOMPARE(fakehid::writtenData(1), padded("c\\r\\n"));
    QVERIFY(form->console().pendingText().isEmpty());
    // The clock command empties this panel, so the text here shows that the outer command set its
    // status after the nested one was through.
    QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("Command sent"));
}

// Opening a file that does not exist raises an error inside a menu handler. It has to end in a
// message box that names the file.
void TestHidConsole::handlerErrorIsShownNotThrown()
{
    const auto form = makeForm({});
    const QString missing = m_dir.filePath(QStringLiteral("missing.txt"));
    std::shared_ptr<platform::testing::SeenBox> box;
    // The callback runs while trigger() below is still waiting in the file dialog, so it has to be
    // in place beforehand.
    platform::testing::whenModalAppears([&box, missing](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog != nullptr);
        dialog->selectFile(missing);
        QMetaObject::invokeMethod(dialog, "accept");
        box = platform::testing::closeNextMessageBox();
    });
    form->Open1->trigger(); // an exception leaving here would cross Qt's frames
    // The pointer stays null when the file dialog never came up, so it is checked before it is
    // used.
    QVERIFY(box != nullptr);
    QTRY_VERIFY(box->seen);
    QVERIFY2(box->text.contains(QStringLiteral("missing.txt")), qPrintable(box->text));
}

// Entries are written the way deviceMenu() reads them: "[x]" for the open device, "(off)" for an
// item that cannot be chosen.
void TestHidConsole::deviceMenuListsTheDevices_data()
{
    QTest::addColumn<QList<Device>>("devices");
    QTest::addColumn<QStringList>("items");

    // With no matching device the menu still holds one disabled entry, which tells the user why
    // there is nothing to choose.
    QTest::newRow("none") << QList<Device>{keyboard} << QStringList{"(off) No device found"};
    // The menu numbers its own entries from 1, so the clock is entry 1 here although it is device
    // 1 behind the keyboard's 0.
    QTest::newRow("one") << QList<Device>{keyboard, theDevice}
                         << QStringList{"[x] 1 /dev/hidraw1, serial number C0001"};
    // The scan leaves the last one open, as it always has.
    QTest::newRow("two") << QList<Device>{theDevice, keyboard, secondBoard}
                         << QStringList{"1 /dev/hidraw1, serial number C0001",
                                        "[x] 2 /dev/hidraw2, serial number C0002"};
    // The board without a serial number says so in its entry, so two boards can still be told
    // apart by their paths.
    QTest::newRow("without serial number")
        << QList<Device>{unnamedBoard, theDevice}
        << QStringList{"1 /dev/hidraw5, no serial number",
                       "[x] 2 /dev/hidraw1, serial number C0001"};
    // A device that failed to open stays in the list without a check mark. The mark is on the
    // first one, which the scan opened again.
    QTest::newRow("one that does not open")
        << QList<Device>{theDevice, {0x1234, 0x0001, "Acme", "Clock", false, "/dev/hidraw9", "B9"}}
        << QStringList{"[x] 1 /dev/hidraw1, serial number C0001",
                       "2 /dev/hidraw9, serial number B9"};
    // A single ampersand in menu text marks the next letter as a key and disappears from view, so
    // a serial number such as "R&D" must be escaped to be read out whole.
    QTest::newRow("an ampersand is shown, not a key")
        << QList<Device>{{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw1", "R&D"}}
        << QStringList{"[x] 1 /dev/hidraw1, serial number R&D"};
}

void TestHidConsole::deviceMenuListsTheDevices()
{
    QFETCH(QList<Device>, devices);
    QFETCH(QStringList, items);
    const auto form = makeForm(devices);

    // An addition behind the menus the window always had.
    const QList<QAction *> bar = form->menuBar()->actions();
    QCOMPARE(bar.size(), 4);
    QCOMPARE(bar.at(0), form->File1->menuAction());
    QCOMPARE(bar.at(1), form->Setup1->menuAction());
    QCOMPARE(bar.at(2), form->Scan1);
    QCOMPARE(bar.at(3), form->Device1->menuAction());
    QVERIFY(form->Device1->menuAction()->isEnabled());

    QCOMPARE(deviceMenu(*form), items);
    // A rescan lists anew rather than adding to the list.
    form->Scan1->trigger();
    // The second reading must equal the first: entries left over from the earlier scan would make
    // the list longer.
    QCOMPARE(deviceMenu(*form), items);
}

// Alt+D and the device's digit, as a user without a mouse would: the chosen device is opened in
// place of the other, the log says which, and rescans keep it for as long as it is plugged in.
void TestHidConsole::chooseAnotherDeviceByKeyboard()
{
    const auto form = makeForm({theDevice, secondBoard});
    // The scan opened both boards and left the second open, so choosing the first is a real
    // change.
    QCOMPARE(fakehid::openIndex(), 1);
    form->show();
    // Key presses and popup menus need the window to be active.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->Memo1->clear();
    const int closesBefore = fakehid::closeCalls();

    form->Edit1->setFocus();
    // The key goes to the command line on purpose: the menu must open while the user is typing
    // there.
    QTest::keyClick(form->Edit1, Qt::Key_D, Qt::AltModifier);
    QTRY_COMPARE(QApplication::activePopupWidget(), form->Device1);
    QTest::keyClick(form->Device1, Qt::Key_1);
    QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);

    QCOMPARE(fakehid::closeCalls(), closesBefore + 1);
    // Two opens from the scan and one for the choice. The second board was closed once in between
    // and not opened again.
    QCOMPARE(fakehid::openCalls(), (QList<int>{0, 1, 0}));
    QCOMPARE(fakehid::openIndex(), 0);
    QCOMPARE(form->Memo1->lines(), Lines{openedLine(theDevice)});
    QCOMPARE(deviceMenu(*form), (QStringList{"[x] 1 /dev/hidraw1, serial number C0001",
                                             "2 /dev/hidraw2, serial number C0002"}));
    QVERIFY(form->Setup1->menuAction()->isEnabled());
    // Shows that the clock commands work on the newly opened device.
    form->ShowDateTime1->trigger();
    QCOMPARE(fakehid::writes().size(), 1);

    // Another device plugged in somewhere: the scan opens each in turn, then the chosen again.
    form->Memo1->clear();
    // The keyboard in front moves the chosen board from index 0 to 1, so the choice has to be
    // found again by path and serial number and not by index.
    fakehid::setDevices({keyboard, theDevice, secondBoard});
    fakehid::postUsbEvent();
    QTRY_VERIFY(form->Memo1->lineCount() > 0);
    // The first three opens were checked above. Of the new ones, 1 and 2 are the scan's own and
    // the last 1 returns to the chosen board.
    QCOMPARE(fakehid::openCalls().mid(3), (QList<int>{1, 2, 1}));
    QCOMPARE(fakehid::openIndex(), 1);
    QCOMPARE(form->Memo1->lines().constLast(), openedLine(theDevice));
    QCOMPARE(deviceMenu(*form), (QStringList{"[x] 1 /dev/hidraw1, serial number C0001",
                                             "2 /dev/hidraw2, serial number C0002"}));

    // Another board under the chosen one's node is not the chosen one.
    const Device newcomer{0x1234, 0x0001, "Acme", "Clock", true, "/dev/hidraw1", "C0003"};
    // Path /dev/hidraw1 is the same but the serial number is C0003 instead of C0001, so
    // sameDevice() says no and the scan's last board stays open.
    fakehid::setDevices({newcomer, secondBoard});
    form->Scan1->trigger();
    QCOMPARE(fakehid::openIndex(), 1);
    QCOMPARE(form->Memo1->lines().constLast(), openedLine(secondBoard));

    // Once the choice has gone, the scan's own pick stands, also when the chosen one returns.
    fakehid::setDevices({theDevice, secondBoard});
    form->Scan1->trigger();
    // The first board is back with its old path and serial number, yet index 1 is open: the choice
    // was given up when a scan did not find it.
    QCOMPARE(fakehid::openIndex(), 1);
    QCOMPARE(form->Memo1->lines().constLast(), openedLine(secondBoard));
}

void TestHidConsole::aChoiceThatCannotOpen_data()
{
    QTest::addColumn<bool>("openOneOpensAgain");
    QTest::newRow("the open one is opened again") << true;
    QTest::newRow("neither opens") << false;
}

// A failed choice must not leave the user worse off than before: the device that was open is tried
// again, and what the window shows follows the result.
void TestHidConsole::aChoiceThatCannotOpen()
{
    QFETCH(bool, openOneOpensAgain);
    const auto form = makeForm({theDevice, secondBoard});
    form->Memo1->clear();
    // Set only after the first scan, so both boards opened then, and failures begin with the
    // choice.
    fakehid::setOpens(0, false);
    fakehid::setOpens(1, openOneOpensAgain);

    form->Device1->actions().at(0)->trigger();

    // 0 and 1 come from the scan, the next 0 is the failed choice, and the last 1 is the return to
    // the board that was open.
    QCOMPARE(fakehid::openCalls(), (QList<int>{0, 1, 0, 1}));
    QCOMPARE(form->Memo1->lines(),
             (openOneOpensAgain ? Lines{"Could not open device", openedLine(secondBoard)}
                                : Lines{"Could not open device"}));
    // When neither opens, no device is left open and the index is -1.
    QCOMPARE(fakehid::openIndex(), openOneOpensAgain ? 1 : -1);
    // The check marks and the clock commands follow what is open, not what was asked for.
    QCOMPARE(deviceMenu(*form),
             (QStringList{"1 /dev/hidraw1, serial number C0001",
                          (openOneOpensAgain ? "[x] " : "") +
                              QStringLiteral("2 /dev/hidraw2, serial number C0002")}));
    QCOMPARE(form->Setup1->menuAction()->isEnabled(), openOneOpensAgain);
    QCOMPARE(form->ShowDateTime1->isEnabled(), openOneOpensAgain);

    // A failed choice is no choice: the next scan opens as it always does.
    fakehid::setDevices({theDevice, secondBoard});
    // Setting the devices anew lets both open again. If the failed choice had been kept, this scan
    // would end on index 0.
    form->Scan1->trigger();
    QCOMPARE(fakehid::openIndex(), 1);
}

// Rectangles are given as x, y, width and height of the client area, without the frame. The size
// in "placed" equals the one in "client" in each row, since windows are moved and not shrunk.
void TestHidConsole::placeWithin_data()
{
    QTest::addColumn<QRect>("client");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");

    const QRect screen(0, 0, 1280, 1024); // the frame below adds a 20-pixel title bar
    QTest::newRow("fits: stays") << QRect(217, 300, 670, 507) << screen
                                 << QRect(217, 300, 670, 507);
    // The bottom would lie at 871 + 507 = 1378. Moved up to end at 1024, the top comes to 1024 -
    // 507 = 517.
    QTest::newRow("designed place on 1024 lines")
        << QRect(217, 871, 670, 507) << screen << QRect(217, 517, 670, 507);
    // 800 + 670 goes past 1280, so the left edge moves to 1280 - 670 = 610. The height fits and y
    // stays.
    QTest::newRow("past the right edge")
        << QRect(800, 100, 670, 507) << screen << QRect(610, 100, 670, 507);
    // The area begins at 30 below the panel and the title bar needs 20, so the client area starts
    // at 50.
    QTest::newRow("under a top panel")
        << QRect(217, 10, 670, 507) << QRect(0, 30, 1280, 994) << QRect(217, 50, 670, 507);
    // Neither width nor height fits. The frame is set to the area's top left corner, which puts
    // the client area at 0, 20 below the title bar, and the rest hangs over.
    QTest::newRow("larger than the area keeps the title bar")
        << QRect(217, 871, 670, 507) << QRect(0, 0, 640, 480) << QRect(0, 20, 670, 507);
}

void TestHidConsole::placeWithin()
{
    QFETCH(QRect, client);
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    // Only the top margin is set, so the sides and the bottom of the frame coincide with the
    // client area.
    QCOMPARE(pandrel::placeWithin(client, QMargins(0, 20, 0, 0), available), placed);
}

// Checks the placing on the real screen of the test run, with the frame the window system gives.
void TestHidConsole::windowFitsItsScreen()
{
    const auto form = makeForm({});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QRect available = form->screen()->availableGeometry();
    QVERIFY2(available.contains(form->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(form->frameGeometry().x())
                            .arg(form->frameGeometry().y())
                            .arg(form->frameGeometry().width())
                            .arg(form->frameGeometry().height())));
    // The window keeps its designed size; only its position may have been adapted.
    QCOMPARE(form->size(), QSize(670, 507));
}

// "closes" counts the library's close calls from the moment the window is up. Leaving by the menu
// closes twice, the close box once, and a second close must do no harm.
void TestHidConsole::closing_data()
{
    QTest::addColumn<bool>("byExitMenu");
    QTest::addColumn<int>("closes");
    QTest::newRow("File, Exit") << true << 2;
    QTest::newRow("close box") << false << 1;
}

void TestHidConsole::closing()
{
    QFETCH(bool, byExitMenu);
    QFETCH(int, closes);
    const auto form = makeForm({theDevice});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Leaves the close call of the first scan out of the count.
    const int before = fakehid::closeCalls();
    if (byExitMenu)
        form->Exit1->trigger();
    else
        QVERIFY(form->close());
    QCOMPARE(fakehid::closeCalls() - before, closes);
    QVERIFY(!form->isVisible());
    // Whichever way the window went, no device may be left open.
    QCOMPARE(fakehid::openIndex(), -1);
}

// Clear empties the log and the first status panel. The last clock line sent stays readable in the
// second.
void TestHidConsole::clearKeepsPanel1()
{
    const auto form = makeForm({theDevice});
    form->SetDateTime1->trigger();
    form->StatusBar1->setPanelText(0, QStringLiteral("Command sent"));
    form->Clear1->trigger();
    QCOMPARE(form->Memo1->lineCount(), 0);
    QCOMPARE(form->StatusBar1->panelText(0), QString());
    QCOMPARE(form->StatusBar1->panelText(1), QStringLiteral("b,24,06,19,04,07,05,09\r\n"));
}

// "typed" is the name given in the dialog and "written" the file expected from it. They differ
// where the dialog adds an extension.
void TestHidConsole::saveAs_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("contents"); // null: no file at all

    QTest::newRow("lines") << "first\nsecond\n"
                           << "log.txt"
                           << "log.txt" << QByteArray("first\r\nsecond\r\n");
    // Two empty lines are still two lines and give a file of two CR LF pairs, unlike a log without
    // any lines.
    QTest::newRow("only empty lines") << "\n\n"
                                      << "empty.txt"
                                      << "empty.txt" << QByteArray("\r\n\r\n");
    // A null array stands for "no file", which isNull() below tells apart from a file that exists
    // with nothing in it.
    QTest::newRow("empty log writes nothing") << ""
                                              << "none.txt"
                                              << "none.txt" << QByteArray();
    // A name without an extension gets the dialog's default, ".exe".
    QTest::newRow("typed without extension") << "x\n"
                                             << "noext"
                                             << "noext.exe" << QByteArray("x\r\n");
}

void TestHidConsole::saveAs()
{
    QFETCH(QString, log);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    QFETCH(QByteArray, contents);

    // The log of the first scan is replaced by the text of the row, with plain line feeds that
    // saving has to turn into CR LF.
    const auto form = makeForm({});
    form->Memo1->setPlainText(log);
    // The answer is prepared first, because trigger() does not return until the dialog has closed.
    platform::testing::answerNextFileDialog(m_dir.filePath(typed));
    form->SaveAs1->trigger();

    const QString path = m_dir.filePath(written);
    if (contents.isNull()) {
        QVERIFY(!QFile::exists(path));
        return;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), contents);
}

// The dialog proposes a fixed name at first and later the name that was chosen last.
void TestHidConsole::saveAsProposesLastName()
{
    const auto form = makeForm({});
    QStringList proposed;
    // Notes the name the dialog starts with before it types its own answer. Called once for each
    // dialog, as each call answers just the next one.
    const auto recordAndAnswer = [&](const QString &answer) {
        platform::testing::whenModalAppears([&proposed, answer](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog != nullptr);
            proposed.append(QFileInfo(dialog->selectedFiles().value(0)).fileName());
            dialog->selectFile(answer);
            // Queued, so the callback is finished before the dialog closes.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
    };
    recordAndAnswer(m_dir.filePath(QStringLiteral("chosen.log")));
    form->SaveAs1->trigger();
    recordAndAnswer(m_dir.filePath(QStringLiteral("again.log")));
    form->SaveAs1->trigger();
    QCOMPARE(proposed, (QStringList{"Data.exe", "chosen.log"}));
}

// Opens a file with all three kinds of line ends and a last line without one. Each must give its
// own row in the memo.
void TestHidConsole::viewer()
{
    const auto form = makeForm({});
    const QString path = m_dir.filePath(QStringLiteral("view.txt"));
    {
        // The inner block ends the file's life, which writes it out and closes it before the
        // viewer reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("one\r\ntwo\nthree\rfour");
    }

    platform::testing::answerNextFileDialog({}); // cancelled: nothing happens
    form->Open1->trigger();
    // init() has hidden the viewer, so this shows that cancelling does not bring it up.
    QVERIFY(!Form1->isVisible());

    platform::testing::answerNextFileDialog(path);
    form->Open1->trigger();
    QVERIFY(Form1->isVisible());
    QCOMPARE(Form1->Memo1->lines(), (Lines{"one", "two", "three", "four"}));
}

// A screen reader announces both windows and their menu bars by name; test scripts still find
// every control by its component name, the accessible description.
void TestHidConsole::windowsAndMenuBarsAreNamed()
{
    const auto form = makeForm({theDevice});
    // The two windows have different classes, and the list needs one common type.
    for (QMainWindow *window :
         {static_cast<QMainWindow *>(form.get()), static_cast<QMainWindow *>(Form1)}) {
        const auto read = [](QObject *o) {
            QAccessibleInterface *i = QAccessible::queryAccessibleInterface(o);
            // Without an interface the list is empty, so the comparison fails with a message
            // instead of the test crashing on a null pointer.
            return i == nullptr
                       ? QStringList{}
                       : QStringList{i->text(QAccessible::Name), i->text(QAccessible::Description)};
        };
        const QString formName = window == Form1 ? "Form1" : "HIDtestForm";
        QCOMPARE(read(window), (QStringList{"Pandrel", formName}));
        QCOMPARE(read(window->menuBar()), (QStringList{"Main menu", "MainMenu1"}));
    }
    // Both windows have a control named Memo1, so a script needs the window's name as well to tell
    // them apart.
    const std::pair<QWidget *, const char *> controls[] = {
        {form->Memo1, "Memo1"},     {form->Panel1, "Panel1"},         {form->Edit1, "Edit1"},
        {form->Button1, "Button1"}, {form->StatusBar1, "StatusBar1"}, {Form1->Memo1, "Memo1"}};
    for (const auto &[control, name] : controls)
        QCOMPARE(control->accessibleDescription(), QString::fromLatin1(name));
}

void TestHidConsole::viewerKeepsContentsOnUnreadableFile()
{
    const auto form = makeForm({});
    platform::testing::answerNextFileDialog(m_dir.filePath(QStringLiteral("missing.txt")));
    // The handler is called directly, so its exception arrives here. Through the menu item it
    // would end in a message box, as handlerErrorIsShownNotThrown() checks.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, form->Open1Click());
    QVERIFY(!Form1->isVisible());
    // The file is read before anything in the viewer changes, so the old contents stay and the
    // window remains hidden.
    QCOMPARE(Form1->Memo1->lines(), Lines{"Memo1"});
}

// This supplies main(), which creates the application and runs the slots declared in the class. It
// does not matter that some of them are defined further down.
QTEST_MAIN(TestHidConsole)
// Nothing is changed into "?" behind the user's back: the action is refused and says why.
void TestHidConsole::textOutsideLatin1IsRefusedWhole_data()
{
    // True presses the Send button, false the Save As item. Only one of "log" and "command" holds
    // the bad character in a row.
    QTest::addColumn<bool>("send");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("message");
    // The euro sign as its three UTF-8 bytes, so the test does not depend on the encoding of the
    // source file.
    const QString euro = QString::fromUtf8("\xE2\x82\xAC");
    QTest::newRow("send") << true << QString() << euro + "uro"
                          << "The command holds \"" + euro +
                                 "\" (U+20AC), which ISO 8859-1 cannot hold. Nothing was sent.";
    QTest::newRow("save as") << false << "fine\nlog " + euro + "\n"
                             << QString()
                             << "Line 2 of the memo holds \"" + euro +
                                    "\" (U+20AC), which ISO 8859-1 cannot hold. Nothing was saved.";
}

void TestHidConsole::textOutsideLatin1IsRefusedWhole()
{
    QFETCH(bool, send);
    QFETCH(QString, log);
    QFETCH(QString, command);
    QFETCH(QString, message);
    const auto form = makeForm({theDevice});
    if (send) { // the last command's status must not stand for the refused one
        form->Edit1->setText(QStringLiteral("hello"));
        form->Button1->click();
        QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("Command sent"));
    }
    // Counted after the good command, so the comparison below concerns the refused one alone.
    const int writesBefore = int(fakehid::writes().size());
    form->Memo1->setPlainText(log);
    form->Edit1->setText(command);
    const auto box = platform::testing::closeNextMessageBox(); // a file dialog would fail this
    if (send)
        form->Button1->click();
    else
        form->SaveAs1->trigger();
    // The box may come after the click has returned, so the test waits for it.
    QTRY_VERIFY(box->seen);
    QCOMPARE(box->text, message);
    QCOMPARE(int(fakehid::writes().size()), writesBefore);
    // "Command sent" from the earlier command must be gone, as nothing was sent this time.
    QCOMPARE(form->StatusBar1->panelText(0), QString());
}

// Two log rows pasted into the command line would go in one report as two commands (75 0a 72
// 0d 0a): the send is refused whole, and a history holding such a text does not offer it.
void TestHidConsole::aPastedLineBreakReachesNoDevice_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("named");
    QTest::newRow("LF") << "u\nr"
                        << "a line feed (U+000A)";
    QTest::newRow("CR") << "u\rr"
                        << "a carriage return (U+000D)";
}

void TestHidConsole::aPastedLineBreakReachesNoDevice()
{
    QFETCH(QString, pasted);
    QFETCH(QString, named);
    const QString app = QCoreApplication::applicationName();
    // Puts the broken text into the stored history in front of a good one, before the window is
    // built and reads it.
    QSettings(app, app).setValue(QStringLiteral("CommandHistory/Edit1"),
                                 QStringList{pasted, QStringLiteral("u")});
    const auto form = makeForm({theDevice});
    const int writesBefore = int(fakehid::writes().size());
    QGuiApplication::clipboard()->setText(pasted);
    // A real paste through the clipboard, as the text has to take the same way as a user's.
    QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
    // The command line keeps the line break, so the check has to be made when sending.
    QCOMPARE(form->Edit1->text(), pasted);
    const auto box = platform::testing::closeNextMessageBox();
    form->Button1->click();
    QVERIFY(box->seen);
    QCOMPARE(box->text, "The command holds " + named +
                            ", which one command line cannot hold. Nothing was sent.");
    QCOMPARE(int(fakehid::writes().size()), writesBefore);
    QCOMPARE(form->StatusBar1->panelText(0), QString());

    form->Edit1->clear();
    QTest::keyClick(form->Edit1, Qt::Key_Up);
    // The broken text was stored first and is skipped: the first Up already gives "u". The second
    // Up finds nothing older and stays there.
    QCOMPARE(form->Edit1->text(), QStringLiteral("u"));
    QTest::keyClick(form->Edit1, Qt::Key_Up);
    QCOMPARE(form->Edit1->text(), QStringLiteral("u"));
    // Takes the prepared history away again, so later tests do not find it.
    QSettings(app, app).remove(QStringLiteral("CommandHistory"));
}

// Only commands that went are offered again, also in the next run.
void TestHidConsole::upRecallsTheCommandsSent()
{
    const QString app = QCoreApplication::applicationName();
    // Other tests have sent commands too, and those are kept in the same settings.
    QSettings(app, app).remove(QStringLiteral("CommandHistory"));
    auto form = makeForm({theDevice});
    const auto send = [&form](const QString &text) {
        form->Edit1->setText(text);
        form->Button1->click();
    };
    send(QStringLiteral("u"));
    // The empty line only brings the hint in the status bar and must not enter the history.
    send(QString()); // "Enter command"
    const auto box = platform::testing::closeNextMessageBox();
    // A Cyrillic letter, which ISO 8859-1 cannot hold, so the send is refused with a message box.
    send(QString::fromUtf8("\xD0\x96"));
    QVERIFY(box->seen);
    send(QStringLiteral("n"));
    // The old window goes first, so the new one can know the commands only from the settings, as
    // in a new run of the program.
    form.reset();
    form = makeForm({theDevice});
    QStringList recalled;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(form->Edit1, Qt::Key_Up);
        recalled.append(form->Edit1->text());
    }
    // The newest comes first. Only two commands went out, so the third Up stays on the oldest.
    QCOMPARE(recalled, (QStringList{"n", "u", "u"}));
}

// The record goes on through Clear and a lost device, without the user's typing; a write that
// fails ends it with one message, and the log goes on.
void TestHidConsole::recordToFileGoesOnUntilAWriteFails()
{
    const platform::testing::RecordFile record;
    const QString path = record.path();
    const auto form = makeForm({theDevice});
    const QList<QAction *> fileItems = form->File1->actions();
    // The item has its place directly behind Save As.
    QCOMPARE(fileItems.indexOf(form->RecordToFile1), fileItems.indexOf(form->SaveAs1) + 1);
    QCOMPARE(form->RecordToFile1->text(), QStringLiteral("Record to &File..."));
    QCOMPARE(form->RecordToFile1->objectName(), QStringLiteral("RecordToFile1"));

    record.choose([&] { form->RecordToFile1->trigger(); });
    QVERIFY(form->RecordToFile1->isChecked());
    fakehid::postInputReport("one");
    QTRY_COMPARE(form->Memo1->lines().constLast(), QByteArray("one"));
    // The typed letters go to the end of the log, where they would most easily slip into the
    // record with the next row.
    form->Memo1->moveCursor(QTextCursor::End);
    QTest::keyClicks(form->Memo1, QStringLiteral("typed"));
    form->Clear1->trigger();
    fakehid::setDevices({}); // unplugged
    fakehid::postUsbEvent();
    // "typed" is absent here, and "one" is present although Clear has removed it from the memo.
    const QByteArray recorded =
        joinLines(Lines{"one", "USB event", "0 device(s) found"} + verdictLines(false));
    // The recorder writes at intervals and not with each row, so the file may lag behind the log.
    QTRY_COMPARE_WITH_TIMEOUT(record.holds(), recorded, 2000);

    // A file size limit fails the next write as a full disk would.
    const platform::testing::FileSizeLimit limit(rlim_t(recorded.size() + 4));
    QVERIFY(limit.isSet());
    const auto box = platform::testing::closeNextMessageBox();
    fakehid::setDevices({theDevice});
    fakehid::postUsbEvent();
    QTRY_VERIFY(box->seen);
    QCOMPARE(box->text, QStringLiteral("Cannot write file \"%1\". %2. Recording stopped.")
                            .arg(path, qt_error_string(EFBIG)));
    // The item loses its check mark, so the user can see that nothing is being recorded any more.
    QVERIFY(!form->RecordToFile1->isChecked());
    const auto noSecondBox = platform::testing::closeNextMessageBox(300);
    fakehid::postInputReport("the log goes on");
    QTRY_COMPARE(form->Memo1->lines().constLast(), QByteArray("the log goes on"));
    // Waits longer than one flush interval. A recorder that had not stopped would try again in
    // that time and show a second box.
    QTest::qWait(platform::LogRecorder::FlushIntervalMs + 300);
    QVERIFY(!noSecondBox->seen);
    // Only the beginning is compared, since part of the failed write may still have fitted under
    // the limit.
    QCOMPARE(record.holds().left(recorded.size()), recorded);
}

// Both items sit in File beside Record to File and in the log's own menu, off on a first start;
// once chosen they stay chosen in the next run.
void TestHidConsole::viewItemsAreOffAtFirstAndKeptAcrossRuns()
{
    // The guard also runs when a failed check leaves the function early, so the choices made here
    // cannot spoil other tests.
    const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
    auto form = makeForm({theDevice});
    QAction *time = form->LogView1->showTimeItem();
    QAction *hex = form->LogView1->showHexItem();
    QCOMPARE(time->objectName(), QStringLiteral("ShowTime1"));
    QCOMPARE(hex->objectName(), QStringLiteral("ShowHex1"));
    const QList<QAction *> file = form->File1->actions();
    QCOMPARE(file.mid(file.indexOf(form->RecordToFile1) + 1, 2), (QList<QAction *>{time, hex}));
    // The log's own menu holds the very same actions as the File menu, so a check mark set in one
    // shows in the other.
    QCOMPARE(form->Memo1->actions(), (QList<QAction *>{time, hex}));
    QVERIFY(time->isCheckable() && hex->isCheckable());
    QVERIFY(!time->isChecked() && !hex->isChecked());

    time->trigger();
    hex->trigger();
    // The first window is gone before the second is built, so the choices can only have come from
    // the settings.
    form.reset();
    form = makeForm({theDevice});
    QVERIFY(form->LogView1->showsTime() && form->LogView1->showsHex());
}

// In hex a report shows all its bytes, past its zeros, and one that starts with a control code
// shows too; with the time, every row starts with when it came, the scan's own rows as well.
// Off again, a report shows as it always did.
void TestHidConsole::reportsInHexAndWithTheirTime()
{
    const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
    const auto form = makeForm({theDevice});
    form->Memo1->clear();
    // The length is given because the text holds zeros, at the first of which it would otherwise
    // end.
    const QByteArray binary("AB\0CD\0\0\x7f", 8);
    fakehid::postInputReport(binary);
    // As text the report goes into the log with its zeros and the 7F byte in place.
    QTRY_COMPARE(form->Memo1->lines(), Lines{binary});

    form->LogView1->showHexItem()->trigger();
    fakehid::postInputReport(binary);
    fakehid::postInputReport("\x03status");
    fakehid::postInputReport(padded("full"));
    // The first row stays as text: switching to hex concerns rows that come afterwards. The report
    // starting with code 3 now has a row, and the last one shows 4 letters and 60 zeros, 64 bytes
    // in all.
    Lines rows{binary, "41 42 00 43 44 00 00 7F", "03 73 74 61 74 75 73",
               "66 75 6C 6C" + QByteArray(" 00").repeated(60)};
    QTRY_COMPARE(form->Memo1->lines(), rows);

    form->LogView1->showTimeItem()->trigger();
    // Taken before and after the rows come in, so each stamp can be checked without knowing its
    // exact time.
    const QTime before = QTime::currentTime();
    form->Scan1->trigger();
    fakehid::postInputReport("Hi");
    // "Hi" is 48 69 in hex, and the blank in front is the one behind the stamp. Once this row is
    // there, the scan's rows are there too.
    QTRY_COMPARE(form->Memo1->lines().constLast().right(6), QByteArray(" 48 69"));
    const QTime after = QTime::currentTime();
    const Lines stamped = form->Memo1->lines().mid(rows.size());
    Lines shown;
    for (const QByteArray &row : stamped) {
        const QTime stamp = stampOf(row);
        QVERIFY2(stamp.isValid() && before <= stamp && stamp <= after, row.constData());
        // Cuts off the 12 characters of the stamp and the blank. For an empty row of the scan
        // nothing remains, as verdictLines() expects.
        shown.append(row.mid(13));
    }
    // The scan's own rows stay text even with hex on; only the report turns into "48 69".
    const Lines scan = Lines{"1 device(s) found", "Device ID: 0, Acme, Clock, VID:1234, PID:1"} +
                       verdictLines(true) + Lines{openedLine(theDevice), "48 69"};
    QCOMPARE(shown, scan);

    form->LogView1->showTimeItem()->trigger();
    form->LogView1->showHexItem()->trigger();
    // Both views are off again. The same bytes show as text once more, while the rows written in
    // between keep their hex and their stamps.
    fakehid::postInputReport(binary);
    rows += stamped;
    rows.append(binary);
    QTRY_COMPARE(form->Memo1->lines(), rows);
}

#include "tst_hid_console.moc"
