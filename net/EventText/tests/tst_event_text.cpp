#include "EventText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct Case {
    const char *name;
    std::string received;
    std::string shown;
};

// std::string literals, so that zero bytes and bytes above 0x7F stay in them.
using namespace std::string_literals;

const Case cases[] = {
    {"plain", "Send this by UDP"s, "Send this by UDP"s},
    {"crLf", "Send this by UDP\r\n"s, "Send this by UDP\\r\\n"s},
    {"forgedRow", "hi\nNew Client: 7, Client-Port: 4242"s,
     "hi\\nNew Client: 7, Client-Port: 4242"s},
    {"loneCr", "a\rb"s, "a\\rb"s},
    // A backslash before "n" must not read as an escaped LF.
    {"backslash", "back\\slash\\n"s, "back\\\\slash\\\\n"s},
    {"titleAndBell", "\x1b]0;owned\x07"s, "\\x1b]0;owned\\x07"s},
    {"clearScreen", "\x1b[2J\x1b[H"s, "\\x1b[2J\\x1b[H"s},
    {"backspaceTabVtFf", "a\bb\tc\vd\fe"s, "a\\x08b\\x09c\\x0bd\\x0ce"s},
    {"lowestAndHighestControl", "\x01\x1f"s, "\\x01\\x1f"s},
    {"delete", "ab\x7f"s, "ab\\x7f"s},
    {"printableEnds", " ~"s, " ~"s},
    // ISO 8859-1 text stays as it is.
    {"latin1", "caf\xe9 \xa0\xff"s, "caf\xe9 \xa0\xff"s},
    {"highBytesUntouched", "\x80\x85\x9b"s, "\x80\x85\x9b"s},
    {"empty", ""s, ""s},
};

class Escaping : public testing::TestWithParam<Case> {};

TEST_P(Escaping, ShowsEveryByteOnOneRow)
{
    EXPECT_EQ(eventtext::escaped(GetParam().received), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Escaping, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Whatever a peer sends, nothing below 0x20 and no DEL is left to reach a log or a terminal.
TEST(Escaping, LeavesNoControlByteOfAnyValue)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string shown = eventtext::escaped(all);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int(byte) << " left raw";
    }
    EXPECT_EQ(shown.substr(0, 12), "\\x00\\x01\\x02");
}

struct Received {
    const char *name;
    std::string buffer;
    int size;
    std::string text;
};

const Received received[] = {
    {"textAndItsZero", "Send this by IPC\0"s, 17, "Send this by IPC"},
    {"noZeroAtAll", "abc"s, 3, "abc"},
    {"zeroInside", "ab\0cd"s, 5, "ab"},
    // The size ends the text even where the buffer goes on.
    {"sizeBeforeTheZero", "abcdef"s, 2, "ab"},
    {"nothingReceived", ""s, 0, ""},
    {"latin1Bytes", "\xe9\xff\0"s, 3, "\xe9\xff"},
};

class MessageText : public testing::TestWithParam<Received> {};

TEST_P(MessageText, EndsAtTheFirstZeroOrTheSize)
{
    const Received &r = GetParam();
    EXPECT_EQ(eventtext::messageText(r.buffer.data(), r.size), r.text);
}

INSTANTIATE_TEST_SUITE_P(Payloads, MessageText, testing::ValuesIn(received),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ShownText, CutsAtTheZeroBeforeEscaping)
{
    const std::string payload = "x\r\n\0\x1b[2J"s;
    EXPECT_EQ(eventtext::shownText(payload.data(), static_cast<int>(payload.size())), "x\\r\\n");
    EXPECT_EQ(eventtext::shownText(nullptr, 5), "");
}

// The hex view shows every byte of the payload, the zero and what follows it too, and never
// more than the size says.
const Received hex[] = {
    {"textAndItsZero", "Hi\0"s, 3, "48 69 00"},
    {"pastTheZero", "a\0\0b"s, 4, "61 00 00 62"},
    // Bytes from 0x80 up without a sign gone wrong, letters upper-case, a leading zero kept.
    {"highAndLowBytes", "\xff\x80\x0a\x0d\x7f"s, 5, "FF 80 0A 0D 7F"},
    {"sizeBeforeTheEnd", "abcdef"s, 2, "61 62"},
    {"nothingReceived", ""s, 0, ""},
};

class HexBytes : public testing::TestWithParam<Received> {};

TEST_P(HexBytes, ShowEveryByteUpToTheSize)
{
    const Received &r = GetParam();
    EXPECT_EQ(eventtext::hexBytes(r.buffer.data(), r.size), r.text);
}

INSTANTIATE_TEST_SUITE_P(Payloads, HexBytes, testing::ValuesIn(hex),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HexBytes, EveryByteValueIsTwoDigitsAndASpace)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string shown = eventtext::hexBytes(all.data(), 256);
    EXPECT_EQ(shown.size(), 256u * 3 - 1);
    EXPECT_EQ(shown.substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(shown.substr(shown.size() - 11), "FC FD FE FF");
    EXPECT_EQ(eventtext::hexBytes(nullptr, 4), "");
}

TEST(ClockTime, TwoDigitsEachAndThreeForTheMilliseconds)
{
    EXPECT_EQ(eventtext::clockTime(0, 0, 0, 0), "00:00:00.000");
    EXPECT_EQ(eventtext::clockTime(9, 5, 7, 42), "09:05:07.042");
    EXPECT_EQ(eventtext::clockTime(23, 59, 59, 999), "23:59:59.999");
}

// Every event line that Kemrow logs and nqcat prints, written in one place: a format that
// changes here changes for both programs, and a script comparing their output sees it.
struct EventLine {
    const char *name;
    std::function<std::string()> line;
    std::string shown;
};

const EventLine eventLines[] = {
    {"notify", [] { return eventtext::notifyLine("Exception: one\ntwo"); },
     "Notify message: Exception: one\\ntwo"},
    {"newClient", [] { return eventtext::newClientLine(3, "40512"); },
     "New Client: 3, Client-Port: 40512"},
    {"newClientPortUnknown", [] { return eventtext::newClientLine(0, "??????"); },
     "New Client: 0, Client-Port: ??????"},
    {"clientAborted", [] { return eventtext::clientAbortedLine(12); }, "Client: 12 aborted"},
    // The size is the payload's, zero and all; the text ends at the zero.
    {"clientData", [] { return eventtext::clientDataLine("Send this by TCP\0", 17, 1); },
     "Data from client: 1, message: Send this by TCP, size: 17"},
    {"clientDataForgedRow", [] { return eventtext::clientDataLine("a\nClient: 0 aborted", 20, 0); },
     "Data from client: 0, message: a\\nClient: 0 aborted, size: 20"},
    {"clientDataHex",
     [] { return eventtext::clientDataLine("Hi\0!", 4, 2, eventtext::Payload::Hex); },
     "Data from client: 2, message: 48 69 00 21, size: 4"},
    {"serverData", [] { return eventtext::serverDataLine("hi\0junk", 8); },
     "Data from server, message: hi, size: 8"},
    {"serverDataHex", [] { return eventtext::serverDataLine("\x1b", 1, eventtext::Payload::Hex); },
     "Data from server, message: 1B, size: 1"},
    {"serverLoggedOff", [] { return eventtext::serverLoggedOffLine(); }, "Sever logged off"},
    {"udpData", [] { return eventtext::udpDataLine("x\r\n", 3, "127.0.0.1", "1501"); },
     "Data by UDP, message: x\\r\\n, size: 3, remoteIp: 127.0.0.1, Port: 1501"},
    {"udpDataHex",
     [] { return eventtext::udpDataLine("ab", 2, "10.0.0.2", "7", eventtext::Payload::Hex); },
     "Data by UDP, message: 61 62, size: 2, remoteIp: 10.0.0.2, Port: 7"},
};

class EventLines : public testing::TestWithParam<EventLine> {};

TEST_P(EventLines, ShowTheEventAsBothProgramsPrintIt)
{
    EXPECT_EQ(GetParam().line(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Events, EventLines, testing::ValuesIn(eventLines),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
