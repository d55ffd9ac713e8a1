#pragma once

// A worker thread with the life the socket library expects: created suspended, resumed by the
// operation that gives it work, pausing itself when idle, paused from outside only between two
// passes, terminated and waited for.

#include "threads/WakeSignal.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TThread {
public:
    TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;
    // Stops and joins the thread if a derived destructor has not done so already.
    virtual ~TThread();

    // Starts a thread that was never started, or wakes one that paused. A resume that arrives
    // while the thread is running is remembered, so a pause decided just before it is skipped:
    // work handed over in that window is never left unserved. It also cuts the running pass's
    // wait short, so that the next pass looks at the new work at once.
    void Resume();
    // Asks the loop to end; also cuts short its waits (see InterruptHandle) and wakes a pause.
    void Terminate();
    // Returns once Execute has ended (at once if the thread never started). On the GUI thread
    // it keeps running the calls this or any other worker hands over meanwhile.
    void WaitFor();
    // Terminate, then WaitFor.
    void Stop();

    bool Terminated() const { return terminated_.load(); }
    // Never started, or paused.
    bool Suspended() const;
    bool Finished() const { return finished_.load(); }
    bool OnOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // Readable while a stop or an outside pause is pending; the worker's waits watch it.
    WakeSignal::Handle InterruptHandle() const { return interrupt_.handle(); }

    // Pauses the calling worker until Resume or Terminate. Only the worker itself calls this.
    void PauseSelf();
    // Pauses the worker from another thread; returns once it sits between two passes (or has
    // ended). It never stops the worker in the middle of a pass. Called on the GUI thread, it
    // returns after every call the worker handed over before pausing has run.
    void PauseBetweenPasses();

    // Runs fn on the GUI thread and waits for it; exceptions come back here.
    static void Synchronize(const std::function<void()> &fn);

protected:
    virtual void Execute() = 0;
    // Runs on the worker after Execute has returned.
    virtual void DoTerminate() {}
    // The loop calls this between passes: honours a pending outside pause.
    void PausePoint();
    // Cuts the running pass's wait short, once; nothing else changes.
    void Nudge();

private:
    void run();
    void clearInterrupt();
    void consumeNudge(); // with mutex_ held
    void pauseUntilWoken(std::unique_lock<std::mutex> &lock);
    void signalInterrupt();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    bool started_ = false;
    bool paused_ = false;
    bool resumePending_ = false;
    bool pauseRequested_ = false;
    bool nudged_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    WakeSignal interrupt_;
};

} // namespace platform
