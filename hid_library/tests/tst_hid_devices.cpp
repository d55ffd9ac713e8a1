// The library's device side against stand-ins for hidapi and udev: a reader that must survive
// interrupted reads yet notice a vanished device once, a device listed once per collection, a
// monitor that must outlive a socket error, and the one USB event the program hears per loss.
// Plain threads, no event loop: GoogleTest, so that ThreadSanitizer sees only this code.
#include "HID_DeviceIdentity.h"
#include "HidDevices.h"
#include "UdevMonitor.h"
#include "UsbEventFilter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using hidlib::DeviceEntry;
using hidlib::HidApi;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds or the time has passed.
template <typename Condition> bool eventually(Condition condition, std::chrono::seconds within = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class AfterScript { Timeouts, FailWhilePresent, FailAndGone };

// hidapi as a script: each read takes the next result; >0 delivers that many bytes.
class ScriptedHidApi final : public HidApi {
public:
    std::vector<DeviceEntry> entries;
    std::atomic<AfterScript> after{AfterScript::Timeouts};

    void script(const std::vector<int> &reads)
    {
        std::lock_guard lock(m_mutex);
        m_reads.assign(reads.begin(), reads.end());
    }
    std::vector<std::string> opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    int reads() const { return m_readCalls.load(); }

    std::vector<DeviceEntry> enumerate() override { return entries; }
    Handle open(const std::string &path) override
    {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(path);
        return reinterpret_cast<Handle>(static_cast<uintptr_t>(m_opened.size()));
    }
    void close(Handle) override {}
    int write(Handle, const unsigned char *, size_t size) override { return int(size); }
    int read(Handle, unsigned char *data, size_t size, int) override
    {
        ++m_readCalls;
        std::unique_lock lock(m_mutex);
        if (m_reads.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(1ms); // as a real wait would, without holding up the test
            return after == AfterScript::Timeouts ? 0 : -1;
        }
        const int result = m_reads.front();
        m_reads.pop_front();
        if (result > 0)
            std::memset(data, 'a', std::min<size_t>(size, size_t(result)));
        return result;
    }
    std::string error(Handle) override { return "Input/output error"; }
    bool present(const std::string &) override { return after != AfterScript::FailAndGone; }

private:
    std::atomic<int> m_readCalls{0};
    mutable std::mutex m_mutex;
    std::deque<int> m_reads;
    std::vector<std::string> m_opened;
};

// What the reader handed on, from its own thread.
class Sinks {
public:
    hidlib::HidDevices::ReportSink reportSink()
    {
        return [this](const TInputReport &report) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(report.Count);
        };
    }
    hidlib::HidDevices::LossSink lossSink()
    {
        return [this](const std::string &path) {
            std::lock_guard lock(m_mutex);
            m_losses.push_back(path);
        };
    }
    hidlib::HidDevices::FailureSink failureSink()
    {
        return [this](const std::string &path, const std::string &reason) {
            std::lock_guard lock(m_mutex);
            m_failures.push_back(path + ": " + reason);
        };
    }
    std::vector<int> reports()
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::vector<std::string> losses()
    {
        std::lock_guard lock(m_mutex);
        return m_losses;
    }
    std::vector<std::string> failures()
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_reports;
    std::vector<std::string> m_losses;
    std::vector<std::string> m_failures;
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
            throw std::runtime_error("no pipe");
    }
    ~PipeSource() override
    {
        ::close(m_fds[0]);
        closeWriter();
    }
    void event(char action) const { ASSERT_EQ(::write(m_fds[1], &action, 1), 1); }
    void closeWriter()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
    }
    int clears() const { return m_clears.load(); }

    int fd() const override { return m_fds[0]; }
    std::optional<hidlib::UdevMonitor::Event> receive() override
    {
        char action = 0;
        if (::read(m_fds[0], &action, 1) != 1)
            return std::nullopt;
        return hidlib::UdevMonitor::Event{action == 'a' ? "add" : "remove", "/dev/hidraw0"};
    }
    void clearError() override { ++m_clears; }

private:
    int m_fds[2] = {-1, -1};
    std::atomic<int> m_clears{0};
};

} // namespace

TEST(HidReader, KeepsReadingUntilTheDeviceIsReallyGone)
{
    struct Case {
        const char *name;
        std::vector<int> reads;
        AfterScript after;
        std::vector<int> reports;
        bool lost;
        bool failing;
    };
    const Case cases[] = {
        {"interrupted reads do not end input",
         {-1, 3, -1, -1, 0, 2},
         AfterScript::Timeouts,
         {3, 2},
         false,
         false},
        {"four failures in a row with the node there",
         {-1, -1, -1, -1, 5},
         AfterScript::Timeouts,
         {5},
         false,
         false},
        {"device gone", {4}, AfterScript::FailAndGone, {4}, true, false},
        // Not a loss: udev has not said so, and the node is there to be opened again.
        {"node stays but every read fails", {4}, AfterScript::FailWhilePresent, {4}, false, true},
    };
    const std::string path = "/dev/hidraw3";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHidApi api;
        api.entries = {entry(path.c_str(), 1, "Clock")};
        api.after = c.after;
        api.script(c.reads);
        Sinks sinks;
        hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink(), sinks.failureSink());
        ASSERT_EQ(devices.scan(), 1);
        ASSERT_TRUE(devices.open(0));

        EXPECT_TRUE(eventually([&] { return sinks.reports() == c.reports; }));
        if (c.lost) {
            EXPECT_TRUE(eventually([&] { return !sinks.losses().empty(); }));
        }
        if (c.failing) {
            EXPECT_TRUE(eventually([&] { return !sinks.failures().empty(); }));
        }
        std::this_thread::sleep_for(150ms); // long enough for a wrong verdict or a second one
        const auto expected = [](bool told, const std::string &text) {
            return told ? std::vector<std::string>{text} : std::vector<std::string>{};
        };
        EXPECT_EQ(sinks.losses(), expected(c.lost, path));
        EXPECT_EQ(sinks.failures(), expected(c.failing, path + ": Input/output error"));
        devices.close(); // a reader that is asked to stop is not a loss
        EXPECT_EQ(sinks.losses(), expected(c.lost, path));
    }
}

// A device whose reads fail while it stays present: the program hears of it once, however often
// it opens the device again, and once more only after reads worked in between; the reader tries
// ever less often, and still notices the node going.
TEST(HidReader, FailingReadsAreToldOnceAndTriedLessOften)
{
    const std::string path = "/dev/hidraw3";
    ScriptedHidApi api;
    api.entries = {entry(path.c_str(), 1, "Clock")};
    api.after = AfterScript::FailWhilePresent;
    Sinks sinks;
    hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink(), sinks.failureSink());
    ASSERT_EQ(devices.scan(), 1);
    ASSERT_TRUE(devices.open(0));
    const std::vector<std::string> once = {path + ": Input/output error"};
    ASSERT_TRUE(eventually([&] { return sinks.failures() == once; }));

    // What the program's rescan does, again and again.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(devices.scan(), 1);
        ASSERT_TRUE(devices.open(0));
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(sinks.failures(), once);

    // Left alone for three seconds, it is read a handful of times, not every 20 ms; a slower
    // machine only reads less.
    const int before = api.reads();
    std::this_thread::sleep_for(3s);
    EXPECT_LE(api.reads() - before, 12);
    EXPECT_TRUE(sinks.losses().empty());

    // Reads work again (tried within the longest pause, 5 s), then fail again: news once more.
    api.after = AfterScript::Timeouts;
    const int working = api.reads();
    ASSERT_TRUE(eventually([&] { return api.reads() > working + 2; }, 10s));
    api.after = AfterScript::FailWhilePresent;
    const std::vector<std::string> twice = {once[0], once[0]};
    EXPECT_TRUE(eventually([&] { return sinks.failures() == twice; }));

    // The node goes while the reader waits between tries: a loss, told once.
    api.after = AfterScript::FailAndGone;
    EXPECT_TRUE(eventually([&] { return sinks.losses() == std::vector<std::string>{path}; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sinks.losses().size(), 1u);
    EXPECT_EQ(sinks.failures(), twice);
    devices.close();
}

TEST(HidScan, OneEntryPerDevice)
{
    ScriptedHidApi api;
    // hidapi's order: the first device's two top-level collections, then another device.
    api.entries = {entry("/dev/hidraw0", 1, "Clock"), entry("/dev/hidraw0", 1, "Clock"),
                   entry("/dev/hidraw1", 2, "Other")};
    Sinks sinks;
    hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink(), sinks.failureSink());
    ASSERT_EQ(devices.scan(), 2);

    TDeviceInfo info;
    devices.describe(1, info);
    EXPECT_EQ(info.ProductID, 2);
    ASSERT_TRUE(devices.open(1));
    EXPECT_EQ(api.opened().front(), "/dev/hidraw1");
    devices.close();
}

// Two devices of the same kind differ only in where they are and their serial numbers, which the
// record carries in the bytes it leaves to the library; the fields the program reads stay as
// they were.
TEST(HidScan, RecordTellsPathAndSerialNumber)
{
    ScriptedHidApi api;
    DeviceEntry first = entry("/dev/hidraw3", 1, "Clock");
    first.serialNumber = "A0001";
    DeviceEntry unnamed = entry("/dev/hidraw7", 1, "Clock");
    DeviceEntry longSerial = entry("/dev/hidraw8", 1, "Clock");
    longSerial.serialNumber = std::string(200, 'S');
    api.entries = {first, unnamed, longSerial};
    Sinks sinks;
    hidlib::HidDevices devices(api, sinks.reportSink(), sinks.lossSink(), sinks.failureSink());
    ASSERT_EQ(devices.scan(), 3);

    const auto text = [](const auto &field) {
        return std::string(reinterpret_cast<const char *>(field + 1), field[0]);
    };
    struct Case {
        uint8_t index;
        std::string path;
        std::string serialNumber;
    };
    for (const Case &c : {Case{0, "/dev/hidraw3", "A0001"}, Case{1, "/dev/hidraw7", ""},
                          Case{2, "/dev/hidraw8", std::string(155, 'S')}}) {
        SCOPED_TRACE(c.path);
        TDeviceInfo info;
        std::memset(&info, 0xA5, sizeof info);
        devices.describe(c.index, info);
        TDeviceIdentity identity;
        std::memcpy(&identity, info.Reserved1, sizeof identity);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(identity.Tag), 4), "PSN1");
        EXPECT_EQ(text(identity.Path), c.path);
        EXPECT_EQ(text(identity.SerialNumber), c.serialNumber);
        EXPECT_EQ(info.VendorID, 0x1234);
        EXPECT_EQ(info.ProductID, 1);
        EXPECT_EQ(text(info.Text1), "Acme");
        EXPECT_EQ(text(info.Text2), "Clock");
    }

    // Past the last entry nothing is told, not even the tag.
    TDeviceInfo past;
    std::memset(&past, 0xA5, sizeof past);
    devices.describe(3, past);
    EXPECT_EQ(past.Reserved1[0], 0);
}

// Steps: "open" (the program opens /dev/hidraw0), "reader" (its reader finds it gone),
// "remove", "add" and "remove other" (udev events); the USB events raised, in order.
TEST(UsbEventFilter, OneEventPerLoss)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        std::vector<bool> raised;
    };
    const Case cases[] = {
        {"reader first, udev after", {"open", "reader", "remove"}, {true, false}},
        {"udev first, reader after", {"open", "remove", "reader"}, {true, false}},
        {"no udev at all", {"open", "reader"}, {true}},
        {"plugged in again and lost again",
         {"open", "reader", "remove", "add", "open", "reader", "remove"},
         {true, false, true, true, false}},
        {"other devices pass", {"open", "add", "remove other", "reader"}, {true, true, true}},
        {"udev missed the remove; the node's next device is not hidden",
         {"open", "reader", "add", "remove"},
         {true, true, true}},
        {"removed while not open passes", {"remove"}, {true}},
    };
    const std::string node = "/dev/hidraw0";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hidlib::UsbEventFilter filter;
        std::vector<bool> seen;
        for (const std::string &step : c.steps) {
            if (step == "open")
                filter.opened(node);
            else if (step == "reader")
                seen.push_back(filter.readerLost(node));
            else if (step == "remove other")
                seen.push_back(filter.udevEvent("remove", "/dev/hidraw1"));
            else
                seen.push_back(filter.udevEvent(step, node));
        }
        EXPECT_EQ(seen, c.raised);
    }
}

TEST(UdevMonitor, RecoverySteps)
{
    hidlib::MonitorRecovery recovery;
    const auto step = [&] {
        const hidlib::MonitorRecovery::Step s = recovery.afterError();
        return std::make_pair(s.rescan, s.pauseMs);
    };
    EXPECT_EQ(step(), std::make_pair(true, 0)); // an overrun: rescan, listen on at once
    EXPECT_EQ(step(), std::make_pair(false, 10));
    EXPECT_EQ(step(), std::make_pair(false, 20));
    for (int i = 0; i < 20; ++i)
        step();
    EXPECT_EQ(step(), std::make_pair(false, 1000));
    recovery.afterEvent();
    EXPECT_EQ(step(), std::make_pair(true, 0));
}

TEST(UdevMonitor, GoesOnAfterAnError)
{
    auto owned = std::make_unique<PipeSource>();
    PipeSource *source = owned.get();
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> rescans{0};
    hidlib::UdevMonitor monitor(
        std::move(owned),
        [&](const hidlib::UdevMonitor::Event &event) {
            std::lock_guard lock(mutex);
            events.push_back(event.action);
        },
        [&] { ++rescans; });
    const auto received = [&] {
        std::lock_guard lock(mutex);
        return events;
    };

    source->event('a');
    EXPECT_TRUE(eventually([&] { return received() == std::vector<std::string>{"add"}; }));
    source->event('r');
    source->closeWriter(); // the remove is still read; then the source stays in error
    EXPECT_TRUE(eventually([&] {
        return received() == std::vector<std::string>{"add", "remove"};
    }));
    EXPECT_TRUE(eventually([&] { return source->clears() >= 3; }));
    EXPECT_EQ(rescans.load(), 1);
    EXPECT_TRUE(monitor.listening());
}
