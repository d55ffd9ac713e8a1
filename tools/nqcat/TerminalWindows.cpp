// Standard streams, stop requests and wake-ups on Windows. Nothing there waits on a console or a
// pipe together with other things, so standard input is read on a thread of its own, which
// hands each chunk over through an event; Ctrl+C and its kin come on a thread the system starts.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "Terminal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace nqcat::terminal {

namespace {

// Manual reset: once asked to stop, every later wait sees it.
HANDLE stopEvent = nullptr;
HANDLE wakeEvent = nullptr;
// The reader's chunk is ready; the loop took it. The reader reads no further until then, so
// that input waits in its pipe, as it does where the loop reads it itself.
HANDLE inputReady = nullptr;
HANDLE inputTaken = nullptr;
HANDLE reader = nullptr;
std::string chunk;
bool chunkEnds = false;

std::atomic<bool> stopRequested{false};
// When the write in progress began, in GetTickCount64's milliseconds; 0 while none is.
std::atomic<ULONGLONG> writingSince{0};
std::atomic<int> endingStatus{-1};

// How long a write may sit on a full output after a request to stop, or once the loop has
// ended, before the program gives up on it and ends.
constexpr ULONGLONG stuckAfterMs = 200;

[[noreturn]] void endNow(int status)
{
    // Not ExitProcess: the library's workers are cut off wherever they are, and the handlers of
    // DLLs detaching could wait for a lock that one of them holds.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;)
        Sleep(INFINITE);
}

bool stuckWriting()
{
    const ULONGLONG since = writingSince.load();
    return since != 0 && GetTickCount64() - since >= stuckAfterMs;
}

BOOL WINAPI onControl(DWORD type)
{
    stopRequested = true;
    SetEvent(stopEvent);
    // The main thread may sit in a write that nobody reads: the loop would never see the stop.
    while (writingSince.load() != 0) {
        if (stuckWriting())
            endNow(0);
        Sleep(10);
    }
    // Returning from these ends the process there and then; give the loop its clean end
    // instead (the system still ends us after a few seconds).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// Standard input goes to the loop in blocks of up to this much. Each block costs a read and a
// hand-over to the loop, and under Wine each of those is a round trip through the Wine server:
// in 4 KiB blocks a 16 MiB line took 12 s and more to read.
constexpr DWORD inputBlock = 1 << 20;

DWORD WINAPI readInput(void *)
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const bool console = isConsole(in);
    std::string buffer(inputBlock, '\0');
    for (;;) {
        DWORD n = 0;
        const BOOL read = ReadFile(in, buffer.data(), inputBlock, &n, nullptr);
        // A pipe returns what it holds, at most its own size (64 KiB under Wine); what has
        // arrived meanwhile joins the block without waiting for more.
        DWORD waiting = 0;
        while (read && n > 0 && !console && n < inputBlock &&
               PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
            DWORD more = 0;
            if (!ReadFile(in, buffer.data() + n, std::min(waiting, inputBlock - n), &more,
                          nullptr) ||
                more == 0)
                break; // the next read sees the failure or the end
            n += more;
        }
        // At a console, Ctrl+Z at the start of a line ends the input; so does Ctrl+D, as in a
        // Unix terminal, which Wine run from one passes on as a character.
        const bool ends =
            !read || n == 0 || (console && (buffer[0] == '\x1a' || buffer[0] == '\x04'));
        // Ctrl+C also cuts a console read short; that is a stop, not the end of input.
        if (ends && console && WaitForSingleObject(stopEvent, 100) == WAIT_OBJECT_0)
            return 0;
        chunk.assign(buffer.data(), ends ? 0 : n);
        chunkEnds = ends;
        SetEvent(inputReady);
        WaitForSingleObject(inputTaken, INFINITE);
        if (ends)
            return 0;
    }
}

// Once the loop has ended, a write that does not go through at once must not hold up the end:
// the program ends with the loop's status instead.
DWORD WINAPI watchEndingWrites(void *)
{
    for (;;) {
        Sleep(50);
        if (stuckWriting())
            endNow(endingStatus.load());
    }
}

std::string lastError()
{
    char *text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, GetLastError(), 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = size && text ? std::string(text, size) : "system error";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

} // namespace

void prepareStreams()
{
    // The usage goes through the C library's streams; in their default text mode every "\n"
    // would become "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool start(std::string &error)
{
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    inputReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    inputTaken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!stopEvent || !wakeEvent || !inputReady || !inputTaken ||
        !SetConsoleCtrlHandler(onControl, TRUE)) {
        error = lastError();
        return false;
    }
    return true;
}

void wake()
{
    SetEvent(wakeEvent);
}

Events wait(bool readInput, int timeoutMs)
{
    Events events;
    if (readInput && !reader) {
        reader = CreateThread(nullptr, 0, nqcat::terminal::readInput, nullptr, 0, nullptr);
        if (!reader) {
            events.inputEnded = true;
            return events;
        }
    }
    const HANDLE handles[] = {stopEvent, wakeEvent, inputReady};
    const DWORD waited =
        WaitForMultipleObjects(readInput ? 3 : 2, handles, FALSE,
                               timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED)
        return events;
    // The wait names only the first of those that came; look at each, as a poll would.
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
        events.stop = true;
        return events;
    }
    events.woken =
        waited == WAIT_OBJECT_0 + 1 || WaitForSingleObject(wakeEvent, 0) == WAIT_OBJECT_0;
    const bool input = readInput && (waited == WAIT_OBJECT_0 + 2 ||
                                     WaitForSingleObject(inputReady, 0) == WAIT_OBJECT_0);
    if (input) {
        events.input.swap(chunk);
        events.inputEnded = chunkEnds;
        SetEvent(inputTaken);
    }
    return events;
}

void write(Stream stream, const std::string &data)
{
    const HANDLE out = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    writingSince = GetTickCount64();
    std::size_t done = 0;
    while (done < data.size() && !stopRequested) {
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(out, data.data() + done, size, &n, nullptr)) {
            const DWORD failure = GetLastError();
            // The reader went away: end as a filter does that SIGPIPE ends, with the status a
            // shell gives it, so that scripts see the same on both systems.
            if (failure == ERROR_BROKEN_PIPE || failure == ERROR_NO_DATA ||
                failure == ERROR_PIPE_NOT_CONNECTED)
                endNow(128 + 13);
            break; // no output to write to; the line is lost
        }
        done += n;
    }
    writingSince = 0;
    // Asked to stop before the line was out: end now. Otherwise the loop ends us as usual.
    if (stopRequested && done < data.size())
        endNow(0);
}

void ending(int status)
{
    endingStatus = status;
    if (const HANDLE watch = CreateThread(nullptr, 0, watchEndingWrites, nullptr, 0, nullptr))
        CloseHandle(watch);
}

} // namespace nqcat::terminal
