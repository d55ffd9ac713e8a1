#include "EventLines.h"

#include "EventText.h"

#include <cstdio>

namespace nqcat {

namespace {

// The window formats with printf; so do we, including its handling of odd bytes.
template <typename... Args> std::string format(const char *pattern, Args... args)
{
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

using eventtext::escaped;
using eventtext::shownPayload;

} // namespace

std::string clientData(std::int32_t client, const char *data, std::int32_t size, Payload view)
{
    return format("Data from client: %d, message: %s, size: %d", client,
                  shownPayload(data, size, view).c_str(), size);
}

std::string newClient(std::int32_t client, const std::string &clientPort)
{
    return format("New Client: %d, Client-Port: %s", client, clientPort.c_str());
}

std::string clientAborted(std::int32_t client)
{
    return format("Client: %d aborted", client);
}

std::string serverData(const char *data, std::int32_t size, Payload view)
{
    return format("Data from server, message: %s, size: %d", shownPayload(data, size, view).c_str(),
                  size);
}

std::string serverLoggedOff()
{
    return "Sever logged off";
}

std::string udpData(const char *data, std::int32_t size, const std::string &remoteIp,
                    const std::string &port, Payload view)
{
    return format("Data by UDP, message: %s, size: %d, remoteIp: %s, Port: %s",
                  shownPayload(data, size, view).c_str(), size, remoteIp.c_str(), port.c_str());
}

std::string notifyMessage(const std::string &text)
{
    return format("Notify message: %s", escaped(text).c_str());
}

std::string connectResult(bool ipc, bool connected)
{
    if (ipc)
        return connected ? "connected" : "Not connected";
    return connected ? "Tcp connected" : "Tcp Not connected";
}

bool parseServerLine(const std::string &line, std::int32_t &client, std::string &text)
{
    const std::size_t space = line.find(' ');
    const std::string number = line.substr(0, space);
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    client = static_cast<std::int32_t>(std::stol(number));
    text = space == std::string::npos ? std::string() : line.substr(space + 1);
    return true;
}

} // namespace nqcat
