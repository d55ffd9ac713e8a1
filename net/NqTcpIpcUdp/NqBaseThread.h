#pragma once

// The worker every object of the library runs on, and how it raises events on the GUI thread.

#include "NqTypes.h"
#include "threads/GuiCalls.h"
#include "threads/Thread.h"

#include <functional>
#include <mutex>
#include <string>

class TNqTcpServer;

class TBaseThread : public platform::TThread {
public:
    TBaseThread();
    ~TBaseThread() override;

    // Hands the text to OnNotify on the GUI thread and waits for the handler.
    virtual void Notify(const std::string &text);

    TNotifyTextEvent OnNotify;

protected:
    void Execute() override;
    // One pass of the worker's work; each waits at most about a second.
    virtual void Process() = 0;
    // Runs the handler on the GUI thread and waits; its exception comes back here.
    void Raise(const std::function<void()> &handler);
    // Hands the handler to the GUI thread and goes on to the worker's next wait for input
    // without waiting for it; the handler must own or outlive what it reads. The pass calls
    // FinishRaised when that wait ends, before it takes its next step; Raise and the end of the
    // worker do so too, and a pause from the GUI thread runs the handler before it returns. So
    // handlers still run one at a time and in order, and nothing the worker does overtakes
    // them. For data events, where waiting at once would cost the worker one more wake-up per
    // event on top of the one its next input brings anyway. A pass that pauses itself must
    // call FinishRaised first.
    void RaiseThenGoOn(std::function<void()> handler);
    // Returns once the handler handed over by RaiseThenGoOn has returned; rethrows its exception.
    // On the worker's own thread only.
    void FinishRaised();

    std::recursive_mutex Lock;

private:
    // Raises a server's data events on the connection worker that read them.
    friend class TNqTcpServer;

    void finishRaisedQuietly() noexcept;

    std::mutex notifyMutex_;
    std::string NotifyText;
    platform::GuiCalls::Deferred raised_;
};
