#include "threads/Thread.h"

#include "threads/GuiCalls.h"

#include <stdexcept>

namespace platform {

TThread::TThread()
try {
} catch (const std::runtime_error &) {
    throw std::runtime_error("Cannot create a worker thread");
}

TThread::~TThread()
{
    Stop();
}

void TThread::signalInterrupt()
{
    interrupt_.raise();
}

void TThread::clearInterrupt()
{
    interrupt_.clear();
}

void TThread::Resume()
{
    std::unique_lock lock(mutex_);
    if (terminated_)
        return;
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] {
            threadId_ = std::this_thread::get_id();
            run();
        });
        return;
    }
    if (paused_) {
        paused_ = false;
        lock.unlock();
        wake_.notify_all();
    } else {
        resumePending_ = true;
        // Also cut the current wait short: the work just handed over (a new client, say) may
        // not be among what that wait watches.
        nudged_ = true;
        signalInterrupt();
    }
}

void TThread::Nudge()
{
    std::lock_guard lock(mutex_);
    if (terminated_ || !started_ || paused_)
        return;
    nudged_ = true;
    signalInterrupt();
}

void TThread::Terminate()
{
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    signalInterrupt();
    wake_.notify_all();
}

void TThread::WaitFor()
{
    {
        std::lock_guard lock(mutex_);
        if (!started_)
            return;
    }
    if (thread_.get_id() == std::this_thread::get_id())
        return;
    if (GuiCalls::onGuiThread()) {
        // Waited for from inside one of the worker's own handlers, the worker would wait for
        // that handler to return, and we for the worker.
        GuiCalls::releaseRunningCallsOf(thread_.get_id());
        GuiCalls::waitUntil([this] { return finished_.load(); }, std::chrono::hours(24 * 365));
    }
    if (thread_.joinable())
        thread_.join();
}

void TThread::Stop()
{
    Terminate();
    WaitFor();
}

bool TThread::Suspended() const
{
    std::lock_guard lock(mutex_);
    return !started_ || paused_;
}

void TThread::PauseSelf()
{
    std::unique_lock lock(mutex_);
    if (terminated_)
        return;
    consumeNudge();
    // An outside pause that is waiting is satisfied by this one; it must not pause us again.
    if (pauseRequested_) {
        pauseRequested_ = false;
        clearInterrupt();
    } else if (resumePending_) {
        resumePending_ = false;
        return;
    }
    pauseUntilWoken(lock);
}

void TThread::PauseBetweenPasses()
{
    {
        std::lock_guard lock(mutex_);
        if (!started_ || paused_ || finished_)
            return;
        pauseRequested_ = true;
        resumePending_ = false;
        // Under the lock: the worker clears the signal when it honours the request, and must
        // not find it set again afterwards, or every later wait would end at once.
        signalInterrupt();
    }
    auto reached = [this] {
        std::lock_guard lock(mutex_);
        return paused_ || finished_.load();
    };
    if (GuiCalls::onGuiThread()) {
        GuiCalls::waitUntil(reached, std::chrono::hours(24 * 365));
        // A call the worker handed over without waiting for it (GuiCalls::post) runs now, so
        // that nothing of the pass before the pause is left for later.
        GuiCalls::drain();
    } else {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return paused_ || finished_.load(); });
    }
}

void TThread::pauseUntilWoken(std::unique_lock<std::mutex> &lock)
{
    paused_ = true;
    // Whoever waits for the pause (another thread, or the GUI thread draining calls) looks again.
    lock.unlock();
    wake_.notify_all();
    GuiCalls::notifyChange();
    lock.lock();
    wake_.wait(lock, [this] { return !paused_ || terminated_; });
    paused_ = false;
}

void TThread::consumeNudge()
{
    // A nudge only cut the last wait short; its signal must not end the next one too. A pending
    // outside pause owns the signal and clears it itself.
    if (nudged_) {
        nudged_ = false;
        if (!pauseRequested_)
            clearInterrupt();
    }
}

void TThread::PausePoint()
{
    std::unique_lock lock(mutex_);
    if (terminated_)
        return;
    consumeNudge();
    if (!pauseRequested_)
        return;
    pauseRequested_ = false;
    clearInterrupt();
    pauseUntilWoken(lock);
}

void TThread::Synchronize(const std::function<void()> &fn)
{
    GuiCalls::call(fn);
}

void TThread::run()
{
    try {
        Execute();
    } catch (...) {
        // Execute owns its error handling; nothing may escape a thread.
    }
    try {
        DoTerminate();
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
    GuiCalls::notifyChange();
}

} // namespace platform
