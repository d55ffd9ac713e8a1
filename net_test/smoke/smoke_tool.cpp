// Helper of Kemrow's real-window smoke test, for what the shell cannot do by itself:
//   smoke_tool free-port tcp|udp      a loopback port nobody uses right now
//   smoke_tool close WINDOW PID       asks the window to close as a window manager's close box
//                                     does, waits until the process has ended and prints how
//                                     long that took, in ms
// Xvfb runs no window manager, and xdotool can only destroy a window or kill its client, which
// skips the program's own close path.

#include "winsock/testing/LoopbackPort.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// True while the process exists and is no zombie waiting for its parent.
bool running(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto end = text.rfind(')'); // the state follows the command name in brackets
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

int closeWindow(Window window, long pid)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "smoke_tool: cannot open the display\n");
        return 2;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const auto asked = std::chrono::steady_clock::now();
    XCloseDisplay(display);
    while (running(pid)) {
        if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(10)) {
            std::fprintf(stderr, "smoke_tool: process %ld still runs 10 s after the close\n", pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("%lld\n", static_cast<long long>(ms.count()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "free-port") == 0) {
        const bool udp = std::strcmp(argv[2], "udp") == 0;
        std::printf("%d\n", platform::testing::freePort(udp ? SOCK_DGRAM : SOCK_STREAM));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "close") == 0)
        return closeWindow(std::strtoul(argv[2], nullptr, 0), std::strtol(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: smoke_tool free-port tcp|udp | smoke_tool close WINDOW PID\n");
    return 2;
}
