// The library's input path whole, on a stand-in for hidapi: reader, queue and hand-over to the
// GUI thread, into Pandrel's own report handler and log. A window that is busy while the device
// talks, and a device whose reads keep failing, as a user meets them.
#include "HidConsole.h"
#include "Library.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One device, 1234:0001. It sends `reports` numbered reports as fast as they are read, then
// waits like an idle device; or every read fails while its node stays.
class StandInHidApi final : public hidlib::HidApi {
public:
    std::atomic<int> reports{0};
    std::atomic<bool> failing{false};
    std::atomic<int> sent{0};

    std::vector<hidlib::DeviceEntry> enumerate() override
    {
        return {{"/dev/hidraw7", 0x1234, 0x0001, "Acme", "Clock"}};
    }
    Handle open(const std::string &) override { return reinterpret_cast<Handle>(1); }
    void close(Handle) override {}
    int write(Handle, const unsigned char *, size_t size) override { return int(size); }
    int read(Handle, unsigned char *data, size_t size, int) override
    {
        if (failing) {
            std::this_thread::sleep_for(1ms);
            return -1;
        }
        if (sent >= reports) {
            std::this_thread::sleep_for(1ms);
            return 0;
        }
        const QByteArray text = QByteArray::number(sent.fetch_add(1));
        std::memcpy(data, text.constData(), std::min(size, size_t(text.size())));
        return int(text.size());
    }
    std::string error(Handle) override { return "Input/output error"; }
    bool present(const std::string &) override { return true; }
};

class RecordingView : public pandrel::TConsoleView {
public:
    QList<QByteArray> lines;
    void appendLog(const QByteArray &line) override { lines.append(line); }
    bool setupEnabled() const override { return true; }
    void setSetupEnabled(bool) override {}
    void setStatusText(int, const QByteArray &) override {}
    void showError(std::exception_ptr) override { QFAIL("a handler failed"); }
};

// The library calls plain functions; these reach the test's console and library.
pandrel::THidConsole *console = nullptr;
RecordingView *view = nullptr;
hidlib::Library *library = nullptr;

void onReport(TInputReport report)
{
    console->HIDEventHandler(report);
}

// What Pandrel does on a USB event: log it, scan and open the device again.
void onUsbEvent()
{
    view->appendLog("USB event");
    std::lock_guard lock(library->mutex);
    library->devices().close();
    library->devices().scan();
    library->open(0);
}

QList<QByteArray> numbers(int from, int to)
{
    QList<QByteArray> list;
    for (int i = from; i < to; ++i)
        list.append(QByteArray::number(i));
    return list;
}

} // namespace

class TestHidInput : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void busyWindowLosesNoReport();
    void overflowIsCountedInTheLog();
    void failingDeviceGivesAHandfulOfLines();

private:
    void start(size_t maxWaitingBytes = hidlib::Delivery::defaultMaxWaitingBytes);

    StandInHidApi m_api;
    std::unique_ptr<RecordingView> m_view;
    std::unique_ptr<pandrel::THidConsole> m_console;
    std::unique_ptr<hidlib::Library> m_library;
};

void TestHidInput::init()
{
    m_api.reports = 0;
    m_api.sent = 0;
    m_api.failing = false;
    m_view = std::make_unique<RecordingView>();
    m_console = std::make_unique<pandrel::THidConsole>(*m_view);
    view = m_view.get();
    console = m_console.get();
}

void TestHidInput::cleanup()
{
    m_library.reset();
    QTest::qWait(10); // calls already on their way find the handlers gone with the library
    library = nullptr;
    console = nullptr;
    view = nullptr;
}

void TestHidInput::start(size_t maxWaitingBytes)
{
    m_library = std::make_unique<hidlib::Library>(m_api, false, maxWaitingBytes);
    library = m_library.get();
    m_library->setHidHandler(&onReport);
    m_library->setUsbHandler(&onUsbEvent);
    QCOMPARE(int(m_library->devices().scan()), 1);
    QVERIFY(m_library->open(0));
}

// The window is blocked (its thread sleeps, as while a large file loads into the viewer) for as
// long as the device takes to send ten thousand reports.
void TestHidInput::busyWindowLosesNoReport()
{
    start();
    m_api.reports = 10000;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m_api.sent < 10000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms); // the last one read is handed over, too

    QTRY_COMPARE_WITH_TIMEOUT(m_view->lines.size(), 10000, 20000);
    QCOMPARE(m_view->lines, numbers(0, 10000));
}

// With room for a hundred reports and a thousand sent, the log shows those that waited and then
// how many were lost: every report is accounted for, in its place.
void TestHidInput::overflowIsCountedInTheLog()
{
    start(100 * hidlib::Delivery::itemBytes);
    m_api.reports = 1000;
    while (m_api.sent < 1000)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);

    QTRY_VERIFY(!m_view->lines.isEmpty() &&
                m_view->lines.last().endsWith(" input report(s) lost while the program was busy"));
    QTest::qWait(50);
    const qsizetype shown = m_view->lines.size() - 1;
    QVERIFY(shown > 0);
    QCOMPARE(m_view->lines.mid(0, shown), numbers(0, int(shown)));
    QCOMPARE(m_view->lines.last(),
             QByteArray::number(1000 - shown) + " input report(s) lost while the program was busy");
}

// Rescanning on every failure made eleven rescans a second; now the log says once why, the device
// is scanned again once, and once reads work its reports show as before.
void TestHidInput::failingDeviceGivesAHandfulOfLines()
{
    m_api.failing = true;
    start();
    QTest::qWait(3000);
    QCOMPARE(m_view->lines,
             (QList<QByteArray>{"Device reads fail: Input/output error", "USB event"}));

    m_api.failing = false;
    m_api.reports = 3;
    QTRY_COMPARE_WITH_TIMEOUT(m_view->lines.size(), 5, 10000); // within the longest pause
    QCOMPARE(m_view->lines.mid(2), numbers(0, 3));
}

QTEST_GUILESS_MAIN(TestHidInput)
#include "tst_hid_input.moc"
