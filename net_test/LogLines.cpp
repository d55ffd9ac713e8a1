#include "LogLines.h"

#include "EventText.h"
#include "gui/TextFile.h"

#include <QList>

#include <cstring>
#include <stdexcept>

namespace kemrow {

std::string notifyLine(const std::string &text)
{
    return "Notify message: " + eventtext::escaped(text);
}

std::string newClientLine(std::int32_t client, const std::string &port)
{
    return "New Client: " + std::to_string(client) + ", Client-Port: " + port;
}

std::string clientAbortedLine(std::int32_t client)
{
    return "Client: " + std::to_string(client) + " aborted";
}

std::string clientDataLine(const char *data, std::int32_t size, std::int32_t client)
{
    return "Data from client: " + std::to_string(client) +
           ", message: " + eventtext::shownText(data, size) + ", size: " + std::to_string(size);
}

std::string serverDataLine(const char *data, std::int32_t size)
{
    return "Data from server, message: " + eventtext::shownText(data, size) +
           ", size: " + std::to_string(size);
}

std::string serverLoggedOffLine()
{
    return "Sever logged off";
}

std::string udpDataLine(const char *data, std::int32_t size, const std::string &remoteAddress,
                        const std::string &remotePort)
{
    return "Data by UDP, message: " + eventtext::shownText(data, size) +
           ", size: " + std::to_string(size) + ", remoteIp: " + remoteAddress +
           ", Port: " + remotePort;
}

std::string notSentText(int error)
{
    if (error == 0)
        return "The text was not sent.";
    return std::string("The text was not sent: ") + std::strerror(error) + ".";
}

std::string wireText(const QString &text)
{
    if (const auto found = platform::firstNonLatin1(text))
        throw std::runtime_error(QStringLiteral("The character %1 cannot be sent: it has no "
                                                "ISO 8859-1 code")
                                     .arg(platform::describeCharacter(found->codePoint))
                                     .toStdString());
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace kemrow
