#pragma once

// The lines that Kemrow's log and nqcat's output show for the socket library's events, one
// format each, and a received text as it shows inside them. One event is one row, whatever a peer
// sends: a byte that would start a row, move the cursor or talk to the terminal is written out
// as an escape instead, so no peer can forge a row of its own or rewrite what is on the screen.

#include <cstdint>
#include <string>

namespace eventtext {

// The received bytes up to the first zero byte, never past `size`: texts arrive with their
// terminating zero, raw peers may send none or stop in the middle of one.
std::string messageText(const char *data, std::int32_t size);

// CR, LF and the backslash as \r, \n and \\; every other byte below 0x20 and DEL as \xNN
// (two lower-case hex digits, as the board simulator writes them). Bytes from 0x20 to 0x7E and
// above 0x7F stay as they are: they are the ISO 8859-1 text the logs show.
std::string escaped(const std::string &text);

// escaped(messageText(data, size)): what a log shows of a received payload.
std::string shownText(const char *data, std::int32_t size);

// Every byte of a payload, zero bytes and all, as two upper-case hex digits, separated by single
// spaces ("48 69 00"): for binary payloads, where the bytes after a zero matter. The windows'
// logs show received bytes in the same hex (rowtext::hexBytes).
std::string hexBytes(const char *data, std::int32_t size);

// How a row shows a received payload: as its text (shownText) or as all its bytes in hex
// (hexBytes), as the user chose.
enum class Payload { Text, Hex };
std::string shownPayload(const char *data, std::int32_t size, Payload view);

// A time of day as "hh:mm:ss.zzz" (24 hours, milliseconds), the prefix of a row that shows when
// its bytes arrived, as the windows' logs stamp theirs (rowtext::clockTime). The caller reads
// the clock: a row is stamped when its bytes are read, not when it is written out.
std::string clockTime(int hour, int minute, int second, int millisecond);

// One line for each event of the library. Received payloads show as shownPayload, notification
// texts as escaped; addresses and ports as the library gives them.
std::string notifyLine(const std::string &text);
std::string newClientLine(std::int32_t client, const std::string &port);
std::string clientAbortedLine(std::int32_t client);
std::string clientDataLine(const char *data, std::int32_t size, std::int32_t client,
                           Payload view = Payload::Text);
std::string serverDataLine(const char *data, std::int32_t size, Payload view = Payload::Text);
std::string serverLoggedOffLine();
std::string udpDataLine(const char *data, std::int32_t size, const std::string &remoteAddress,
                        const std::string &remotePort, Payload view = Payload::Text);

} // namespace eventtext
