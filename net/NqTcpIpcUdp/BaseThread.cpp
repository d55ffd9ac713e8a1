#include "NqBaseThread.h"
#include "NqNotConnected.h"
#include "WinSockStart.h"

#include "winsock/WinSock.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

void CheckWinSockStartup(int result)
{
    if (result != 0)
        throw std::runtime_error("WSAStartup error #" + std::to_string(result));
}

void StartWinSock()
{
    winsock::WSAData data;
    CheckWinSockStartup(winsock::WSAStartup(0x0101, &data));
}

namespace {

// The library starts its socket layer when it is loaded, before any window exists; a failure
// there stops the program with its message.
[[maybe_unused]] const bool winSockStarted = [] {
    try {
        StartWinSock();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(1);
    }
    return true;
}();

} // namespace

// A failing handler ends the worker: its wait is cut short so that it says so at once.
TBaseThread::TBaseThread() : raised_([this] { Nudge(); }) {}

TBaseThread::~TBaseThread()
{
    Stop();
}

void TBaseThread::Notify(const std::string &text)
{
    {
        std::lock_guard lock(notifyMutex_);
        NotifyText = text;
    }
    if (OnNotify)
        Raise([this, text] { OnNotify(text); });
}

void TBaseThread::Raise(const std::function<void()> &handler)
{
    // Only the worker waits for its own handler. Events raised on the GUI thread (a report of a
    // failed bind, say) run at once, as they always did, ahead of one the worker left queued.
    if (OnOwnThread())
        FinishRaised();
    if (platform::GuiCalls::onGuiThread()) {
        Synchronize(handler);
        return;
    }
    if (Terminated())
        return;
    try {
        // Checked again where it runs: the stop may be asked for while the call waits, by a
        // handler of ours that destroys this object and serves the calls while it waits.
        Synchronize([this, &handler] {
            if (!Terminated())
                handler();
        });
    } catch (const ENqNotConnected &e) {
        // A worker takes this type from its own reads for "closed meanwhile" and goes on; a
        // handler's (a send to a client that has gone, say) ends it like any other failure.
        throw std::runtime_error(e.what());
    }
}

void TBaseThread::RaiseThenGoOn(std::function<void()> handler)
{
    // A worker asked to stop raises nothing more: the one who asked may be inside a handler of
    // ours (one that destroys this object and lets us go on), and would be entered again. One
    // handed over before the stop still runs before the worker ends.
    if (Terminated())
        return;
    platform::GuiCalls::post(raised_, std::move(handler));
}

void TBaseThread::FinishRaised()
{
    platform::GuiCalls::finish(raised_);
}

void TBaseThread::finishRaisedQuietly() noexcept
{
    try {
        FinishRaised();
    } catch (...) {
        // The worker already ends on another failure, which is the one it reports.
    }
}

void TBaseThread::Execute()
{
    // Every wait of this worker watches the stop signal, so stopping never sits out a wait.
    winsock::setInterruptHandle(InterruptHandle());
    try {
        while (!Terminated()) {
            // A handler still running here is waited for in the next pass, together with its
            // input; one who pauses us from the GUI thread has it run before the pause returns.
            PausePoint();
            if (Terminated())
                break;
            Process();
        }
        FinishRaised();
    } catch (const std::exception &e) {
        finishRaisedQuietly();
        try {
            Notify(std::string("Exception: ") + e.what());
        } catch (...) {
            // A handler that fails on the last word changes nothing: the worker ends.
        }
    } catch (...) {
        finishRaisedQuietly();
    }
}
