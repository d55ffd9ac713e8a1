// Standard streams, stop signals and wake-ups on POSIX: one poll over a signalfd, the wake
// signal the library's workers use too (an eventfd) and standard input.

#include "Terminal.h"
#include "threads/WakeSignal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace nqcat::terminal {

namespace {

// SIGINT and SIGTERM normally reach the loop through its signalfd. While a line is being
// written they are let through to this handler instead: a reader that stopped reading must
// not keep us from ending.
volatile sig_atomic_t stopSignal = 0;
// Set once the loop has ended.
bool isEnding = false;

int signalFd = -1;
// A worker that hands over a call while the loop sleeps raises it.
std::unique_ptr<platform::WakeSignal> wakeSignal;

void onStopSignal(int sig)
{
    stopSignal = sig;
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void prepareStreams() {}

bool start(std::string &error)
{
    // Signals arrive as readable data in the loop, never inside a worker or a handler.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction stop {};
    stop.sa_handler = onStopSignal; // no SA_RESTART: a blocked write returns at once
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd < 0) {
        error = std::strerror(errno);
        return false;
    }
    try {
        wakeSignal = std::make_unique<platform::WakeSignal>();
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    return true;
}

void wake()
{
    if (wakeSignal)
        wakeSignal->raise();
}

Events wait(bool readInput, int timeoutMs)
{
    Events events;
    pollfd fds[] = {
        {signalFd, POLLIN, 0}, {wakeSignal->handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, readInput ? 3 : 2, timeoutMs) <= 0)
        return events;
    if (fds[0].revents) {
        events.stop = true;
        return events;
    }
    if (fds[1].revents) {
        wakeSignal->clear();
        events.woken = true;
    }
    if (readInput && fds[2].revents) {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0)
            events.input.assign(buffer, static_cast<std::size_t>(n));
        else
            events.inputEnded = true;
    }
    return events;
}

void write(Stream stream, const std::string &data)
{
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    std::size_t done = 0;
    while (done < data.size() && !stopSignal) {
        pollfd room{fd, POLLOUT, 0};
        if (isEnding && ::poll(&room, 1, 0) <= 0)
            break;
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // nobody reads any more; the line is lost
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (!stopSignal)
        return;
    // Stuck on a full output: end now. Otherwise the line is out and the loop ends us as usual.
    if (done < data.size())
        ::_exit(0);
    const int sig = stopSignal;
    stopSignal = 0;
    pthread_kill(pthread_self(), sig);
}

void ending(int)
{
    isEnding = true;
}

} // namespace nqcat::terminal
