// The worker thread's life and the queue of calls handed to the GUI thread.

#include "threads/GuiCalls.h"
#include "threads/SpinWait.h"
#include "threads/Thread.h"
#include "threads/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::GuiCalls;
using platform::TThread;

namespace {

// Runs a body once per pass, with the loop shape the socket library uses.
class Worker : public TThread {
public:
    explicit Worker(std::function<void(Worker &)> pass) : pass_(std::move(pass)) {}
    ~Worker() override { Stop(); }
    std::atomic<int> passes{0};
    using TThread::PauseSelf;

protected:
    void Execute() override
    {
        while (!Terminated()) {
            PausePoint();
            if (Terminated())
                break;
            ++passes;
            pass_(*this);
        }
    }

private:
    std::function<void(Worker &)> pass_;
};

bool serveUntil(const std::function<bool()> &condition)
{
    return GuiCalls::waitUntil(condition, 5s);
}

} // namespace

TEST(GuiCalls, RunsOnTheGuiThreadAndCarriesExceptionsBack)
{
    const auto gui = std::this_thread::get_id();
    std::atomic<bool> ranOnGui{false};
    std::string caught;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        GuiCalls::call([&] { ranOnGui = std::this_thread::get_id() == gui; });
        try {
            GuiCalls::call([] { throw std::runtime_error("from the handler"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        done = true;
        GuiCalls::notifyChange();
    });
    EXPECT_TRUE(serveUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(caught, "from the handler");

    int direct = 0;
    GuiCalls::call([&] { ++direct; }); // on the GUI thread itself: at once
    EXPECT_EQ(direct, 1);
}

// The loop a command-line program runs: sleep until the hook fires, then drain. The gaps
// between calls straddle the GUI thread's spin, so calls land while it is about to park. A lost
// wake leaves a worker waiting for good (a lone worker has nobody else to wake the GUI thread
// for it) and the poll times out.
void serveThroughWakeHook(int workers, int callsEach)
{
    platform::WakeSignal wake;
    auto poke = [&wake] { wake.raise(); };
    GuiCalls::setWakeHook(poke);
    std::vector<int> next(static_cast<std::size_t>(workers), 0);
    std::atomic<int> finished{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w + 1));
            for (int i = 0; i < callsEach; ++i) {
                const auto gap =
                    std::chrono::microseconds(random() % 4 == 0 ? random() % 200 : random() % 5);
                const auto until = std::chrono::steady_clock::now() + gap;
                while (std::chrono::steady_clock::now() < until) {
                }
                try {
                    GuiCalls::call([&, w, i] {
                        if (next[static_cast<std::size_t>(w)]++ != i)
                            ++faults;
                        if (i % 7 == 0)
                            throw std::runtime_error(std::to_string(i));
                    });
                    faults += i % 7 == 0;
                } catch (const std::runtime_error &e) {
                    faults += e.what() != std::to_string(i);
                }
            }
            ++finished;
            poke();
        });
    }
    bool stalled = false;
    while (finished < workers && !stalled) {
        stalled = !wake.wait(5000ms);
        wake.clear();
        GuiCalls::drain();
    }
    if (stalled) // let the stuck workers go before failing
        GuiCalls::waitUntil([&] { return finished == workers; }, 5s);
    for (auto &t : threads)
        t.join();
    GuiCalls::setWakeHook(nullptr);
    EXPECT_FALSE(stalled) << "a call was queued and nobody woke the GUI thread";
    EXPECT_EQ(faults, 0);
    for (int w = 0; w < workers; ++w)
        EXPECT_EQ(next[static_cast<std::size_t>(w)], callsEach);
}

TEST(GuiCalls, WakeHookLoopLosesNoCallAndKeepsEachWorkersOrder)
{
    serveThroughWakeHook(1, 3000);
    serveThroughWakeHook(3, 600);
}

TEST(SpinWait, SpinsOnlyWhileRecentWaitsWereShort)
{
    platform::SpinWait spin;
    const auto max = platform::SpinWait::maxSpinNs;
    EXPECT_GT(spin.learnedBudget_ns(), 0); // nothing learnt yet: a short spin
    EXPECT_LE(spin.learnedBudget_ns(), max);
    // Waits far longer than the bound (idle traffic, crowded cores): stop spinning.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(spin.spin([] { return false; }));
        // Not a sleep: Windows sleeps in whole milliseconds and rounds this one down to none.
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(3 * max);
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        spin.waited();
    }
    EXPECT_EQ(spin.learnedBudget_ns(), 0);
    EXPECT_FALSE(spin.spin([] { return false; }));
    // Waits that end at once bring the spin back (after sitting out the failed ones), bounded.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(spin.spin([] { return true; }));
    EXPECT_GT(spin.learnedBudget_ns(), 0);
    EXPECT_LE(spin.learnedBudget_ns(), max);
}

TEST(Thread, CreatedSuspendedAndDestroyedWithoutEverRunning)
{
    Worker worker([](Worker &) {});
    EXPECT_TRUE(worker.Suspended());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(worker.passes, 0);
}

TEST(Thread, WaitingOnTheGuiThreadServesTheWorkersCalls)
{
    // The worker is inside a GUI call when the owner stops it; without serving the queue the
    // wait would never end.
    std::atomic<bool> inCall{false};
    int served = 0;
    {
        Worker worker([&](Worker &w) {
            inCall = true;
            TThread::Synchronize([&] { ++served; });
            w.PauseSelf();
        });
        worker.Resume();
        while (!inCall)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(served, 1);
}

TEST(Thread, ResumeMeetingARunningWorkerCancelsItsNextPause)
{
    std::atomic<bool> release{false};
    Worker worker([&](Worker &w) {
        while (!release && !w.Terminated())
            std::this_thread::sleep_for(1ms);
        w.PauseSelf();
    });
    worker.Resume();
    ASSERT_TRUE(serveUntil([&] { return worker.passes.load() == 1; }));
    worker.Resume(); // arrives before the pause: remembered
    release = true;
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() >= 2; }));
    EXPECT_TRUE(serveUntil([&] { return worker.Suspended(); }));
    const int passes = worker.passes;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(worker.passes, passes); // the second pause holds
    worker.Resume();
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() > passes; }));
}

TEST(Thread, OutsidePauseWaitsForThePassToEndAndCutsItsWaitShort)
{
    std::atomic<bool> inPass{false};
    Worker worker([&](Worker &w) {
        inPass = true;
        // A pass that would wait a long time unless its interrupt handle fires.
        platform::WakeSignal::waitOn(w.InterruptHandle(), 10000ms);
        inPass = false;
    });
    worker.Resume();
    ASSERT_TRUE(serveUntil([&] { return inPass.load(); }));
    const auto start = std::chrono::steady_clock::now();
    worker.PauseBetweenPasses();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(inPass);
    EXPECT_TRUE(worker.Suspended());
    const int passes = worker.passes;
    worker.Resume();
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() > passes; }));
}

TEST(Thread, StopCutsAWaitShort)
{
    Worker *seen = nullptr;
    const auto start = std::chrono::steady_clock::now();
    {
        std::atomic<bool> inPass{false};
        Worker worker([&](Worker &w) {
            inPass = true;
            platform::WakeSignal::waitOn(w.InterruptHandle(), 10000ms);
        });
        seen = &worker;
        worker.Resume();
        while (!inPass)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(seen, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
