#pragma once

// The lines Kemrow writes into its log, one per library event or connect result. Kept apart
// from the window so the exact texts can be checked without one.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>

namespace kemrow {

// Shown instead of a new client's port when the server cannot tell it.
inline constexpr const char *UnknownClientPort = "??????";

// The event lines, as nqcat prints them (EventText.h, where each is written): one event is one
// row, and no peer can start a row of its own. `hex`: a data row shows every byte of its
// payload in hex, past a zero byte too, in place of its text.
std::string notifyLine(const std::string &text);
std::string newClientLine(std::int32_t client, const std::string &port);
std::string clientAbortedLine(std::int32_t client);
std::string clientDataLine(const char *data, std::int32_t size, std::int32_t client,
                           bool hex = false);
std::string serverDataLine(const char *data, std::int32_t size, bool hex = false);
std::string serverLoggedOffLine();
std::string udpDataLine(const char *data, std::int32_t size, const std::string &remoteAddress,
                        const std::string &remotePort, bool hex = false);

// What a send button says when the library did not send its text: with the system's reason
// (an errno value) where there is one, 0 where there is none.
std::string notSentText(int error);

// A typed text as the bytes that go on the wire (ISO 8859-1). A character outside that code
// page would be changed silently, so the send is refused with an error naming it.
std::string wireText(const QString &text);

} // namespace kemrow
