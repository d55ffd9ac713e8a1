/*
 * Turns address and port texts into network-order values plus the text to show for them. Numeric
 * forms are tried first; a service or host lookup runs only for other text. Failures throw before
 * the output text is assigned, so the caller's old text survives.
 */
#include "TextParsing.h"

#include <exception>
#include <limits>
#include <stdexcept>

bool IsDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string NqTrim(const std::string &text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    // Without the cast, bytes above 127 would be negative where char is signed, and be cut as
    // blanks.
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

std::uint16_t NqPortFromText(const std::string &text, std::string &portText)
{
    if (IsDigits(text)) {
        std::size_t used = 0;
        long long value = 0;
        try {
            value = std::stoll(text, &used);
        } catch (const std::exception &) {
            // More digits than a long long holds end in the same error as any value above
            // 2147483647.
            value = std::numeric_limits<long long>::max();
        }
        if (value > std::numeric_limits<std::int32_t>::max())
            throw std::runtime_error("'" + text + "' is not a valid integer value");
        portText = text;
        // "65616" gives port 80, while portText keeps 65616.
        return htons(static_cast<std::uint16_t>(value & 0xFFFF));
    }
    std::uint16_t port = 0;
    if (!winsock::servicePort(text, &port))
        throw std::runtime_error("Invalid port: " + text);
    portText = std::to_string(ntohs(port));
    return port;
}

in_addr NqAddressFromText(const std::string &text, std::string &addressText)
{
    in_addr address{};
    if (winsock::parseDotted(text, &address)) {
        addressText = text;
        return address;
    }
    if (!winsock::resolveHost(text, &address))
        throw std::runtime_error("Invalid address: " + text);
    // A host name is shown as the address it resolved to, not as typed.
    addressText = winsock::dotted(address);
    return address;
}
