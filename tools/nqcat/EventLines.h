#pragma once

// The lines nqcat prints for the library's events: the same texts the test window logs, so a
// script can compare a terminal session with the window's memo line for line.

#include "EventText.h"

#include <cstdint>
#include <string>

namespace nqcat {

// Payloads and notification texts show as the window shows them (EventText.h), so every
// event is one line whatever a peer sends; payloads as text unless hex is asked for.
using eventtext::Payload;
std::string clientData(std::int32_t client, const char *data, std::int32_t size,
                       Payload view = Payload::Text);
std::string newClient(std::int32_t client, const std::string &clientPort);
std::string clientAborted(std::int32_t client);
std::string serverData(const char *data, std::int32_t size, Payload view = Payload::Text);
std::string serverLoggedOff();
std::string udpData(const char *data, std::int32_t size, const std::string &remoteIp,
                    const std::string &port, Payload view = Payload::Text);
std::string notifyMessage(const std::string &text);
std::string connectResult(bool ipc, bool connected);

// A server's input line "N text": the client number and the text, or false when malformed.
bool parseServerLine(const std::string &line, std::int32_t &client, std::string &text);

} // namespace nqcat
