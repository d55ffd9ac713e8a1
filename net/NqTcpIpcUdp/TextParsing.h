#pragma once

// Address and port texts, shared by the block socket and the UDP socket; internal.

#include "winsock/WinSock.h"

#include <cstdint>
#include <string>

// True for a non-empty text of the bytes '0'..'9' only.
bool IsDigits(const std::string &text);
// Blanks and control characters cut from both ends.
std::string NqTrim(const std::string &text);
// Digits give the number modulo 65536 (network order); anything else must name a known
// service. `portText` receives the text to show for it.
std::uint16_t NqPortFromText(const std::string &text, std::string &portText);
// A dotted address, or a host name resolved to its first IPv4 address.
in_addr NqAddressFromText(const std::string &text, std::string &addressText);
