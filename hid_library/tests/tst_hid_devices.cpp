// The library's device side against stand-ins for hidapi and udev: a reader that must survive
// interrupted reads yet notice a vanished device once, a device listed once per collection, a
// monitor that must outlive a socket error, and the one USB event the program hears per loss.
#include "HidDevices.h"
#include "UdevMonitor.h"
#include "UsbEventFilter.h"

#include <QtTest>

#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

using hidlib::DeviceEntry;
using hidlib::HidApi;

namespace {

enum class AfterScript { Timeouts, FailWhilePresent, FailAndGone };

// hidapi as a script: each read takes the next result; >0 delivers that many bytes.
class ScriptedHidApi final : public HidApi {
public:
    std::vector<DeviceEntry> entries;
    AfterScript after = AfterScript::Timeouts;

    void script(const QList<int> &reads)
    {
        std::lock_guard lock(m_mutex);
        m_reads.assign(reads.begin(), reads.end());
    }
    QStringList opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

    std::vector<DeviceEntry> enumerate() override { return entries; }
    Handle open(const std::string &path) override
    {
        std::lock_guard lock(m_mutex);
        m_opened.append(QString::fromStdString(path));
        return reinterpret_cast<Handle>(static_cast<uintptr_t>(m_opened.size()));
    }
    void close(Handle) override {}
    int write(Handle, const unsigned char *, size_t size) override { return int(size); }
    int read(Handle, unsigned char *data, size_t size, int) override
    {
        std::unique_lock lock(m_mutex);
        if (m_reads.empty()) {
            lock.unlock();
            QThread::msleep(1); // as a real wait would, without holding up the test
            return after == AfterScript::Timeouts ? 0 : -1;
        }
        const int result = m_reads.front();
        m_reads.pop_front();
        if (result > 0)
            std::memset(data, 'a', std::min<size_t>(size, size_t(result)));
        return result;
    }
    bool present(const std::string &) override { return after != AfterScript::FailAndGone; }

private:
    mutable std::mutex m_mutex;
    std::deque<int> m_reads;
    QStringList m_opened;
};

// What the reader handed on, from its own thread.
struct Sinks {
    std::mutex mutex;
    QList<int> reports;
    QStringList losses;

    hidlib::HidDevices::ReportSink reportSink()
    {
        return [this](const TInputReport &report) {
            std::lock_guard lock(mutex);
            reports.append(report.Count);
        };
    }
    hidlib::HidDevices::LossSink lossSink()
    {
        return [this](const std::string &path) {
            std::lock_guard lock(mutex);
            losses.append(QString::fromStdString(path));
        };
    }
    QList<int> reportCounts()
    {
        std::lock_guard lock(mutex);
        return reports;
    }
    QStringList lost()
    {
        std::lock_guard lock(mutex);
        return losses;
    }
};

DeviceEntry entry(const char *path, uint16_t product, const char *name)
{
    return {path, 0x1234, product, "Acme", name};
}

// A monitor source on a pipe: a byte is an event, a closed writer an error that never clears.
class PipeSource final : public hidlib::UdevMonitor::Source {
public:
    PipeSource()
    {
        if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            qFatal("no pipe");
    }
    ~PipeSource() override
    {
        ::close(m_fds[0]);
        closeWriter();
    }
    void event(char action) const { QCOMPARE(::write(m_fds[1], &action, 1), 1); }
    void closeWriter()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
    }

    int fd() const override { return m_fds[0]; }
    std::optional<hidlib::UdevMonitor::Event> receive() override
    {
        char action = 0;
        if (::read(m_fds[0], &action, 1) != 1)
            return std::nullopt;
        return hidlib::UdevMonitor::Event{action == 'a' ? "add" : "remove", "/dev/hidraw0"};
    }
    void clearError() override { ++m_clears; }
    std::atomic<int> m_clears{0};

private:
    int m_fds[2] = {-1, -1};
};

} // namespace

Q_DECLARE_METATYPE(AfterScript)

class TestHidDevices : public QObject {
    Q_OBJECT
private slots:
    void reader_data();
    void reader();
    void oneEntryPerDevice();
    void usbEventsPerLoss_data();
    void usbEventsPerLoss();
    void monitorRecoverySteps();
    void monitorGoesOnAfterAnError();
};

void TestHidDevices::reader_data()
{
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<AfterScript>("after");
    QTest::addColumn<QList<int>>("reports");
    QTest::addColumn<bool>("lost");

    QTest::newRow("interrupted reads do not end input")
        << QList<int>{-1, 3, -1, -1, 0, 2} << AfterScript::Timeouts << QList<int>{3, 2} << false;
    QTest::newRow("four failures in a row with the node there")
        << QList<int>{-1, -1, -1, -1, 5} << AfterScript::Timeouts << QList<int>{5} << false;
    QTest::newRow("device gone") << QList<int>{4} << AfterScript::FailAndGone << QList<int>{4}
                                 << true;
    QTest::newRow("node lingers but every read fails")
        << QList<int>{4} << AfterScript::FailWhilePresent << QList<int>{4} << true;
}

void TestHidDevices::reader()
{
    QFETCH(QList<int>, reads);
    QFETCH(AfterScript, after);
    QFETCH(QList<int>, reports);
    QFETCH(bool, lost);

    ScriptedHidApi api;
    api.entries = {entry("/dev/hidraw3", 1, "Clock")};
    api.after = after;
    api.script(reads);
    Sinks sinks;
    hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink());
    QCOMPARE(int(devices.scan()), 1);
    QVERIFY(devices.open(0));

    QTRY_COMPARE(sinks.reportCounts(), reports);
    if (lost)
        QTRY_COMPARE(sinks.lost(), QStringList{"/dev/hidraw3"});
    QTest::qWait(150); // long enough for a wrong verdict or a second one
    QCOMPARE(sinks.lost().size(), lost ? 1 : 0);
    devices.close(); // a reader that is asked to stop is not a loss
    QCOMPARE(sinks.lost().size(), lost ? 1 : 0);
}

void TestHidDevices::oneEntryPerDevice()
{
    ScriptedHidApi api;
    // hidapi's order: the first device's two top-level collections, then another device.
    api.entries = {entry("/dev/hidraw0", 1, "Clock"), entry("/dev/hidraw0", 1, "Clock"),
                   entry("/dev/hidraw1", 2, "Other")};
    Sinks sinks;
    hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink());
    QCOMPARE(int(devices.scan()), 2);

    TDeviceInfo info;
    devices.describe(1, info);
    QCOMPARE(int(info.ProductID), 2);
    QVERIFY(devices.open(1));
    QCOMPARE(api.opened().first(), QStringLiteral("/dev/hidraw1"));
    devices.close();
}

// Steps: "open" (the program opens /dev/hidraw0), "reader" (its reader finds it gone),
// "remove", "add" and "remove other" (udev events); the USB events raised, in order.
void TestHidDevices::usbEventsPerLoss_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<bool>>("raised");

    QTest::newRow("reader first, udev after")
        << QStringList{"open", "reader", "remove"} << QList<bool>{true, false};
    QTest::newRow("udev first, reader after")
        << QStringList{"open", "remove", "reader"} << QList<bool>{true, false};
    QTest::newRow("no udev at all") << QStringList{"open", "reader"} << QList<bool>{true};
    QTest::newRow("plugged in again and lost again")
        << QStringList{"open", "reader", "remove", "add", "open", "reader", "remove"}
        << QList<bool>{true, false, true, true, false};
    QTest::newRow("other devices pass")
        << QStringList{"open", "add", "remove other", "reader"} << QList<bool>{true, true, true};
    QTest::newRow("udev missed the remove; the node's next device is not hidden")
        << QStringList{"open", "reader", "add", "remove"} << QList<bool>{true, true, true};
    QTest::newRow("removed while not open passes") << QStringList{"remove"} << QList<bool>{true};
}

void TestHidDevices::usbEventsPerLoss()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, raised);

    hidlib::UsbEventFilter filter;
    const std::string node = "/dev/hidraw0";
    QList<bool> seen;
    for (const QString &step : steps) {
        if (step == QLatin1String("open"))
            filter.opened(node);
        else if (step == QLatin1String("reader"))
            seen.append(filter.readerLost(node));
        else if (step == QLatin1String("remove other"))
            seen.append(filter.udevEvent("remove", "/dev/hidraw1"));
        else
            seen.append(filter.udevEvent(step.toStdString(), node));
    }
    QCOMPARE(seen, raised);
}

void TestHidDevices::monitorRecoverySteps()
{
    hidlib::MonitorRecovery recovery;
    const auto step = [&] {
        const hidlib::MonitorRecovery::Step s = recovery.afterError();
        return qMakePair(s.rescan, s.pauseMs);
    };
    QCOMPARE(step(), qMakePair(true, 0)); // an overrun: rescan, listen on at once
    QCOMPARE(step(), qMakePair(false, 10));
    QCOMPARE(step(), qMakePair(false, 20));
    for (int i = 0; i < 20; ++i)
        step();
    QCOMPARE(step(), qMakePair(false, 1000));
    recovery.afterEvent();
    QCOMPARE(step(), qMakePair(true, 0));
}

void TestHidDevices::monitorGoesOnAfterAnError()
{
    auto owned = std::make_unique<PipeSource>();
    PipeSource *source = owned.get();
    std::mutex mutex;
    QStringList events;
    std::atomic<int> rescans{0};
    hidlib::UdevMonitor monitor(
        std::move(owned),
        [&](const hidlib::UdevMonitor::Event &event) {
            std::lock_guard lock(mutex);
            events.append(QString::fromStdString(event.action));
        },
        [&] { ++rescans; });
    const auto received = [&] {
        std::lock_guard lock(mutex);
        return events;
    };

    source->event('a');
    QTRY_COMPARE(received(), QStringList{"add"});
    source->event('r');
    source->closeWriter(); // the remove is still read; then the source stays in error
    QTRY_COMPARE(received(), (QStringList{"add", "remove"}));
    QTRY_VERIFY(source->m_clears.load() >= 3);
    QCOMPARE(rescans.load(), 1);
    QVERIFY(monitor.listening());
}

QTEST_GUILESS_MAIN(TestHidDevices)
#include "tst_hid_devices.moc"
