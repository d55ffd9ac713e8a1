// ipc_echo_qt: the round trip of ipc_echo, with a Qt event loop serving the library's events.
#include "FreePort.h"

#include <NqTcpIpcUdp.h>
#include <threads/qt/GuiCallPump.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    platform::installGuiCallPump(app);

    // Declared after the application, so they are gone before it.
    TNqIpcServer server;
    server.OnClientData = [&server](const char *data, std::int32_t size, std::int32_t client) {
        server.SendBufferToClient(data, size, client);
    };
    // Held in a variable because the client must dial this same port; a second call to freePort
    // could return another.
    const std::string port = freePort();
    server.SetListenPort(port);
    server.Start();

    const std::string text = "hello over IPC, served by Qt";
    // The extra byte is the terminating zero that travels with the text: 28 characters make 29
    // bytes expected back.
    const std::string expected(text.c_str(), text.size() + 1);
    TNqIpcClient client;
    // The first data to arrive settles the result: it must equal expected in full, and app.exit
    // hands the status to app.exec below.
    client.OnServerData = [&](const char *data, std::int32_t size) {
        const bool same = std::string(data, static_cast<std::size_t>(size)) == expected;
        std::printf("%s: %d bytes came back\n", same ? "PASS" : "FAIL", size);
        app.exit(same ? 0 : 1);
    };
    client.SetServerAddress("localhost");
    client.SetServerPort(port);
    if (!client.Connect()) {
        std::printf("FAIL: no IPC connection to localhost:%s\n", port.c_str());
        return 1;
    }
    client.Send(text);
    // Fires only while app.exec runs, so an answer that ends the loop earlier leaves this timeout
    // unused.
    QTimer::singleShot(5000, &app, [&app] {
        std::printf("FAIL: no answer within 5 s\n");
        app.exit(1);
    });
    return app.exec();
}
