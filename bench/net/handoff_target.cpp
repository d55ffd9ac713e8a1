// The receiving end of bench_handoff: a Qt event loop with the GUI-call pump, as the test window
// has it, serving one IPC server or one UDP endpoint. Events are counted, and every EVERY-th one
// is acknowledged with a line on standard output so that the feeding process can pace itself.
//
//     handoff_target ipc PORT EVERY
//     handoff_target udp PORT EVERY

#include "NqTcpIpcUdp.h"
#include "threads/qt/GuiCallPump.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

void say(const char *line)
{
    const std::string text = std::string(line) + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: handoff_target ipc|udp PORT EVERY\n", stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    platform::installGuiCallPump(app);
    const std::string mode = argv[1];
    const std::string port = argv[2];
    const long every = std::max(1L, std::stol(argv[3]));
    long events = 0;
    auto count = [&] {
        if (++events % every == 0)
            say("a");
    };

    std::unique_ptr<TNqIpcServer> server;
    std::unique_ptr<TNqUdp> udp;
    if (mode == "ipc") {
        server = std::make_unique<TNqIpcServer>();
        server->OnNewClient = [](std::int32_t) { say("client"); };
        server->OnClientData = [&](const char *, std::int32_t, std::int32_t) { count(); };
        server->SetListenPort(port);
        server->Start();
    } else {
        udp = std::make_unique<TNqUdp>();
        udp->OnData = [&](const char *, std::int32_t, const std::string &, const std::string &) {
            count();
        };
        udp->SetListenPort(port);
    }
    say("ready");
    const int result = app.exec();
    udp.reset();
    server.reset();
    return result;
}
