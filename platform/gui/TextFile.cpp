#include "TextFile.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace platform {

QList<QByteArray> splitTextLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

QByteArray joinTextLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    qsizetype size = 0;
    for (const QByteArray &line : lines)
        size += line.size() + 2;
    text.reserve(size);
    for (const QByteArray &line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

static std::runtime_error fileError(const char *what, const QString &path, const QString &reason)
{
    return std::runtime_error(
        QStringLiteral("%1 \"%2\". %3").arg(QLatin1String(what), path, reason).toStdString());
}

void saveTextLines(const QString &path, const QList<QByteArray> &lines)
{
    // Written beside the target and renamed over it, so a failed save keeps the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw fileError("Cannot create file", path, file.errorString());
    const QByteArray text = joinTextLines(lines);
    if (file.write(text) != text.size() || !file.commit())
        throw fileError("Cannot write file", path, file.errorString());
}

QList<QByteArray> loadTextLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw fileError("Cannot open file", path, file.errorString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw fileError("Cannot read file", path, file.errorString());
    return splitTextLines(text);
}

} // namespace platform
