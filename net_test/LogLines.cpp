/*
 * Turns library events, failed sends and typed text into the strings the window logs, shows or
 * sends. The event lines pass straight to eventtext, with the hex flag of the three data lines
 * first mapped to its Payload; the send helpers do their own work and share no state.
 */
#include "LogLines.h"

#include "EventText.h"
#include "gui/TextFile.h"

#include <QList>

#include <cstring>
#include <stdexcept>

namespace kemrow {

namespace {

eventtext::Payload payload(bool hex)
{
    return hex ? eventtext::Payload::Hex : eventtext::Payload::Text;
}

} // namespace

// Each line is written in one place for Kemrow and nqcat alike (EventText).
std::string notifyLine(const std::string &text)
{
    return eventtext::notifyLine(text);
}

std::string newClientLine(std::int32_t client, const std::string &port)
{
    return eventtext::newClientLine(client, port);
}

std::string clientAbortedLine(std::int32_t client)
{
    return eventtext::clientAbortedLine(client);
}

std::string clientDataLine(const char *data, std::int32_t size, std::int32_t client, bool hex)
{
    return eventtext::clientDataLine(data, size, client, payload(hex));
}

std::string serverDataLine(const char *data, std::int32_t size, bool hex)
{
    return eventtext::serverDataLine(data, size, payload(hex));
}

std::string serverLoggedOffLine()
{
    return eventtext::serverLoggedOffLine();
}

std::string udpDataLine(const char *data, std::int32_t size, const std::string &remoteAddress,
                        const std::string &remotePort, bool hex)
{
    return eventtext::udpDataLine(data, size, remoteAddress, remotePort, payload(hex));
}

std::string notSentText(int error)
{
    if (error == 0)
        return "The text was not sent.";
    // The reason is copied into the string at once, as strerror may reuse its buffer on a later
    // call.
    return std::string("The text was not sent: ") + std::strerror(error) + ".";
}

std::string wireText(const QString &text)
{
    // Must come before toLatin1, which reports no failure. An "é" passes and becomes the single
    // byte E9; a "€" throws here, so no part of the text is returned.
    if (const auto found = platform::firstNonLatin1(text))
        throw std::runtime_error(QStringLiteral("The character %1 cannot be sent: it has no "
                                                "ISO 8859-1 code")
                                     .arg(platform::describeCharacter(found->codePoint))
                                     .toStdString());
    const QByteArray bytes = text.toLatin1();
    // The explicit size keeps zero bytes in the text, where a plain char pointer would end at the
    // first.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace kemrow
