/*
 * Turns received bytes and event details into single log rows. A payload is either cut at its
 * terminator and then escaped, or written out whole as hex; the line builders set the result
 * between fixed words. Nothing here keeps state, so calls need no particular order.
 */
#include "EventText.h"

#include "text/RowText.h"

#include <cstring>

namespace eventtext {

std::string messageText(const char *data, std::int32_t size)
{
    // Must come before the cast below: a negative size would become a huge unsigned limit.
    if (!data || size <= 0)
        return {};
    const auto limit = static_cast<std::size_t>(size);
    const void *zero = std::memchr(data, '\0', limit);
    return std::string(data, zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - data)
                                  : limit);
}

std::string escaped(const std::string &text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, 0xE9 would be negative, pass the test for control bytes and index
        // hex out of range.
        const auto byte = static_cast<unsigned char>(c);
        // Doubled so that a received backslash followed by n stays distinct from a real line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // High half first: 0x1B gives 1, then b, so the row shows \x1b.
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string shownText(const char *data, std::int32_t size)
{
    return escaped(messageText(data, size));
}

std::string hexBytes(const char *data, std::int32_t size)
{
    return size > 0 ? rowtext::hexBytes(data, static_cast<std::size_t>(size)) : std::string();
}

std::string shownPayload(const char *data, std::int32_t size, Payload view)
{
    return view == Payload::Hex ? hexBytes(data, size) : shownText(data, size);
}

std::string clockTime(int hour, int minute, int second, int millisecond)
{
    return rowtext::clockTime(hour, minute, second, millisecond);
}

std::string notifyLine(const std::string &text)
{
    // Not cut at a zero byte as payloads are; one inside the text shows as \x00.
    return "Notify message: " + escaped(text);
}

std::string newClientLine(std::int32_t client, const std::string &port)
{
    return "New Client: " + std::to_string(client) + ", Client-Port: " + port;
}

std::string clientAbortedLine(std::int32_t client)
{
    return "Client: " + std::to_string(client) + " aborted";
}

std::string clientDataLine(const char *data, std::int32_t size, std::int32_t client, Payload view)
{
    // The size is the count passed in, not the length shown: "Hi" with its terminating zero shows
    // as Hi, size: 3.
    return "Data from client: " + std::to_string(client) +
           ", message: " + shownPayload(data, size, view) + ", size: " + std::to_string(size);
}

std::string serverDataLine(const char *data, std::int32_t size, Payload view)
{
    return "Data from server, message: " + shownPayload(data, size, view) +
           ", size: " + std::to_string(size);
}

std::string serverLoggedOffLine()
{
    return "Sever logged off";
}

std::string udpDataLine(const char *data, std::int32_t size, const std::string &remoteAddress,
                        const std::string &remotePort, Payload view)
{
    return "Data by UDP, message: " + shownPayload(data, size, view) +
           ", size: " + std::to_string(size) + ", remoteIp: " + remoteAddress +
           ", Port: " + remotePort;
}

} // namespace eventtext
