#pragma once

// nqcat's own lines: the result of a connect, and a server's input line read. The lines for the
// library's events come from EventText.h, where the test window's log takes them too, so a
// script can compare a terminal session with the window's memo line for line.

#include <cstdint>
#include <string>

namespace nqcat {

// "connected" / "Tcp connected" and their refusals, as the window logs them.
std::string connectResult(bool ipc, bool connected);

// A server's input line "N text": the client number and the text, or false when malformed.
bool parseServerLine(const std::string &line, std::int32_t &client, std::string &text);

} // namespace nqcat
