/*
 * Words the outcome of a connect and splits a server's input line into client number and text.
 */
#include "EventLines.h"

#include <string>

namespace nqcat {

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
    // At most nine digits, so the largest number, 999999999, fits std::int32_t; a sign or leading
    // space fails too.
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    client = static_cast<std::int32_t>(std::stol(number));
    text = space == std::string::npos ? std::string() : line.substr(space + 1);
    return true;
}

} // namespace nqcat
