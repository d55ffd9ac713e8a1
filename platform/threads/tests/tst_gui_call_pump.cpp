// The Qt glue: a program's event loop runs the calls that workers hand over.

#include "threads/GuiCalls.h"
#include "threads/qt/GuiCallPump.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// An application whose event loop runs the calls that workers hand over, as a program's does.
struct PumpedApplication {
    int argc = 1;
    char name[18] = "tst_gui_call_pump";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    PumpedApplication() { platform::installGuiCallPump(app); }
};

} // namespace

TEST(GuiCallPump, EventLoopServesWorkerCallsAndCarriesExceptionsBack)
{
    PumpedApplication pumped;
    QCoreApplication &app = pumped.app;

    const auto gui = std::this_thread::get_id();
    std::atomic<int> onGui{0};
    std::string caught;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            platform::GuiCalls::call([&] { onGui += std::this_thread::get_id() == gui; });
        try {
            platform::GuiCalls::call([] { throw std::runtime_error("in handler"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        QMetaObject::invokeMethod(
            &app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(10000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    worker.join();
    EXPECT_EQ(onGui, 100);
    EXPECT_EQ(caught, "in handler");
}

TEST(GuiCallPump, CallsArrivingAsTheLoopGoesToSleepAreServedInOrder)
{
    // Gaps around the GUI thread's spin: many calls land just as it parks, and each needs the
    // one posted wake to reach the loop.
    PumpedApplication pumped;
    QCoreApplication &app = pumped.app;

    constexpr int calls = 2000;
    int next = 0;
    bool inOrder = true;
    std::thread worker([&] {
        std::minstd_rand random(7);
        for (int i = 0; i < calls; ++i) {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(random() % 3 == 0 ? random() % 300 : 0);
            while (std::chrono::steady_clock::now() < until) {
            }
            platform::GuiCalls::call([&, i] { inOrder = inOrder && next++ == i; });
        }
        QMetaObject::invokeMethod(
            &app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(20000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    worker.join();
    EXPECT_EQ(next, calls);
    EXPECT_TRUE(inOrder);
}

TEST(GuiCallPump, AStreamOfCallsLeavesTheLoopItsOtherEvents)
{
    // Workers with slow handlers keep the queue from running empty; the loop must still get to
    // its timers (and, in a program, to input and painting) while the stream lasts. A watchdog
    // ends the stream after a while, so a loop that is starved shows as a failure, not a hang.
    PumpedApplication pumped;
    QCoreApplication &app = pumped.app;

    constexpr int workerCount = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < workerCount; ++w)
        workers.emplace_back([&] {
            while (!stop)
                platform::GuiCalls::call([] { std::this_thread::sleep_for(2ms); });
            ++finished;
            platform::GuiCalls::notifyChange();
        });
    std::atomic<bool> ticked{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !ticked; ++i)
            std::this_thread::sleep_for(10ms);
        stop = true;
    });
    int ticks = 0;
    bool duringStream = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks < 10)
            return;
        duringStream = !stop;
        ticked = true;
        tick.stop();
        app.quit();
    });
    tick.start(5);
    app.exec();
    stop = true;
    EXPECT_TRUE(platform::GuiCalls::waitUntil([&] { return finished == workerCount; }, 10s));
    for (auto &t : workers)
        t.join();
    watchdog.join();
    EXPECT_TRUE(duringStream) << "the timer only ran once the calls had stopped";
}
