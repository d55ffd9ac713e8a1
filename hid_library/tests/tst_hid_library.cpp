// The real library on this machine, which normally has no such device (and in CI or a container
// often no HID device or hidraw node at all): a scan must still report cleanly.
#include "HidConsole.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

class RecordingView : public pandrel::TConsoleView {
public:
    QList<QByteArray> lines;
    bool setup = true; // as the window starts
    void appendLog(const QByteArray &line) override { lines.append(line); }
    bool setupEnabled() const override { return setup; }
    void setSetupEnabled(bool enabled) override { setup = enabled; }
    void setStatusText(int, const QByteArray &) override {}
    void showError(std::exception_ptr) override { QFAIL("a handler failed"); }
};

// What the kernel lists, independently of the library: hidraw nodes and their HID ids.
QStringList hidrawIds()
{
    QStringList ids;
    const QDir dir(QStringLiteral("/sys/class/hidraw"));
    for (const QString &node : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile uevent(dir.filePath(node + QStringLiteral("/device/uevent")));
        if (!uevent.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : uevent.readAll().split('\n')) {
            if (line.startsWith("HID_ID="))
                ids.append(QString::fromLatin1(line.mid(7)).toUpper());
        }
    }
    return ids;
}

} // namespace

class TestHidLibrary : public QObject {
    Q_OBJECT
private slots:
    void scanReportsCleanly();
    void callsWithoutAnOpenDeviceAreHarmless();
};

void TestHidLibrary::scanReportsCleanly()
{
    RecordingView view;
    pandrel::THidConsole console(view);
    console.registerHandlers();
    console.ScanDevices();

    const QStringList ids = hidrawIds();
    const bool devicePresent = ids.filter(QRegularExpression(":00001234:00000001$")).size() > 0;
    QVERIFY2(!view.lines.isEmpty(), "the scan logged nothing");
    if (ids.isEmpty())
        QCOMPARE(view.lines.first(), QByteArray("0 device(s) found"));
    else
        QVERIFY(QRegularExpression("^\\d+ device\\(s\\) found$")
                    .match(QString::fromLatin1(view.lines.first()))
                    .hasMatch());
    QCOMPARE(int(console.deviceCount()), view.lines.first().split(' ').first().toInt());

    // With the device plugged in, whether it opens depends on this user's rights to it.
    const bool opened = devicePresent && view.setup;
    const QByteArray separator(48, '-');
    const QList<QByteArray> verdict = {
        {}, separator, {}, opened ? "VID=1234, PID=1, found" : "VID=1234, PID=1, not found",
        {}, separator, {}};
    // An opened device is named after the verdict, by the node it was opened through.
    const qsizetype named = opened ? 1 : 0;
    QVERIFY(view.lines.size() >= 8 + named);
    QCOMPARE(view.lines.mid(view.lines.size() - 7 - named, 7), verdict);
    if (opened)
        QVERIFY2(view.lines.constLast().startsWith("Opened /dev/hidraw"),
                 view.lines.constLast().constData());
    if (!devicePresent)
        QVERIFY(!view.setup);

    // Whatever the udev monitor and the reader do meanwhile, the event loop must stay calm.
    QTest::qWait(200);
    HIDcloseDevice();
}

void TestHidLibrary::callsWithoutAnOpenDeviceAreHarmless()
{
    HIDcloseDevice();
    HIDcloseDevice();
    const uint8_t count = HIDscanForDevices();
    HIDcloseDevice();

    TOutputReport report{};
    report.Data[0] = 'x';
    QCOMPARE(int(HIDwriteDevice(report)), 0);

    TDeviceInfo info;
    std::memset(&info, 0xA5, sizeof info);
    HIDGetDeviceInfo(count, &info); // one past the last
    QCOMPARE(int(info.VendorID), 0);
    QCOMPARE(int(info.Text1[0]), 0);
    QCOMPARE(int(HIDopenDevice(count)), 0);

    // With nothing open the send loop ends at the first write and keeps the text.
    RecordingView view;
    pandrel::THidConsole console(view);
    console.sendFreeCommand("x");
    QCOMPARE(console.pendingText(), QByteArray("x\r\n"));
}

QTEST_GUILESS_MAIN(TestHidLibrary)
#include "tst_hid_library.moc"
