// ipc_echo: an IPC server and an IPC client of NqTcpIpcUdp in one process. The server sends back
// whatever a client sends; the program passes (status 0) when the client's text comes back whole.
#include "FreePort.h"

#include <NqTcpIpcUdp.h>
#include <threads/GuiCalls.h>

#include <chrono>
#include <cstdio>
#include <string>

int main()
{
    using namespace std::chrono_literals;
    // Without Qt, this thread is the one the library's events run on: it serves them in waitUntil.
    platform::GuiCalls::adoptCurrentThread();

    TNqIpcServer server;
    server.OnNotify = [](const std::string &text) { std::printf("server: %s\n", text.c_str()); };
    server.OnClientData = [&server](const char *data, std::int32_t size, std::int32_t client) {
        server.SendBufferToClient(data, size, client);
    };
    const std::string port = freePort();
    server.SetListenPort(port);
    server.Start();

    TNqIpcClient client;
    std::string echoed;
    bool answered = false;
    client.OnNotify = [](const std::string &text) { std::printf("client: %s\n", text.c_str()); };
    client.OnServerData = [&](const char *data, std::int32_t size) {
        echoed.assign(data, static_cast<std::size_t>(size));
        answered = true;
    };
    client.SetServerAddress("localhost");
    client.SetServerPort(port);
    if (!client.Connect()) {
        std::printf("FAIL: no IPC connection to localhost:%s\n", port.c_str());
        return 1;
    }

    const std::string text = "hello over IPC";
    client.Send(text);
    // A text travels with its terminating zero byte.
    const std::string expected(text.c_str(), text.size() + 1);
    if (!platform::GuiCalls::waitUntil([&] { return answered; }, 5s)) {
        std::printf("FAIL: no answer within 5 s\n");
        return 1;
    }
    if (echoed != expected) {
        std::printf("FAIL: sent %zu bytes, %zu came back\n", expected.size(), echoed.size());
        return 1;
    }
    std::printf("PASS: \"%s\" went to the server on port %s and came back\n", text.c_str(),
                port.c_str());
    return 0;
}
