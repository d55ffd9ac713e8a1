#include "TextFile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

QString fileErrorText(const char *what, const QString &path, const QString &reason)
{
    // The system's texts ("No such file or directory") come without a full stop; ours with one.
    const QString sentence = reason.endsWith(QLatin1Char('.')) ? reason : reason + u'.';
    return QStringLiteral("%1 \"%2\". %3").arg(QLatin1String(what), path, sentence);
}

static std::runtime_error fileError(const char *what, const QString &path, const QString &reason)
{
    return std::runtime_error(fileErrorText(what, path, reason).toStdString());
}

QString notRegularFileText(unsigned mode)
{
    const char *kind = S_ISDIR(mode)                    ? "a folder"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something else";
    return QStringLiteral("It is %1, not a regular file.").arg(QLatin1String(kind));
}

void saveTextLines(const QString &path, const QList<QByteArray> &lines)
{
    saveTextFile(path, [&lines](const std::function<void(QByteArrayView)> &write) {
        write(joinTextLines(lines));
    });
}

void saveTextFile(
    const QString &path,
    const std::function<void(const std::function<void(QByteArrayView)> &write)> &produce)
{
    // Written beside the target and renamed over it, so a failed save keeps the old file whole.
    // That rename would put a plain file in the place of a FIFO or a device node: only a file
    // is replaced.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw fileError("Cannot write file", path, notRegularFileText(info.st_mode));
    QSaveFile file(path);
    // Unbuffered and written to the end: a buffered write that a full disk cuts short leaves
    // Qt without the system's reason, while the next write of the rest fails with it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw fileError("Cannot create file", path, file.errorString());
    produce([&](QByteArrayView text) {
        for (qsizetype done = 0; done < text.size();) {
            const qint64 n = file.write(text.data() + done, text.size() - done);
            if (n <= 0)
                throw fileError("Cannot write file", path, file.errorString());
            done += n;
        }
    });
    if (!file.commit())
        throw fileError("Cannot write file", path, file.errorString());
}

QList<QByteArray> loadTextLines(const QString &path)
{
    return splitTextLines(loadTextFile(path));
}

QByteArray loadTextFile(const QString &path)
{
    QByteArray text;
    readTextFile(
        path, [&text](qint64 size) { text.reserve(size); },
        [&text](QByteArrayView piece) { text.append(piece); });
    return text;
}

void readTextFile(const QString &path, const std::function<void(qint64 size)> &opened,
                  const std::function<void(QByteArrayView piece)> &read)
{
    // A FIFO would block the window until some writer comes, a device such as /dev/zero never
    // ends, and merely opening a serial device changes its modem lines: look before opening.
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        throw fileError("Cannot open file", path, qt_error_string(errno));
    if (!S_ISREG(info.st_mode))
        throw fileError("Cannot open file", path, notRegularFileText(info.st_mode));
    // Looked at again once open, in case the name was given to something else in between;
    // O_NONBLOCK keeps even that open from waiting.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw fileError("Cannot open file", path, qt_error_string(errno));
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw fileError("Cannot open file", path, notRegularFileText(info.st_mode));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw fileError("Cannot open file", path, file.errorString());
    }
    opened(info.st_size);
    QByteArray piece(qsizetype(4) << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(piece.data(), piece.size());
        if (n < 0)
            throw fileError("Cannot read file", path, file.errorString());
        if (n == 0)
            break;
        read(QByteArrayView(piece.constData(), n));
    }
}

std::optional<NonLatin1Character> firstNonLatin1(QStringView text)
{
    qsizetype line = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == QChar::ParagraphSeparator) {
            ++line;
            continue;
        }
        if (c == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            ++line;
            continue;
        }
        if (c.unicode() <= 0xFF)
            continue;
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            code = QChar::surrogateToUcs4(c, text[i + 1]);
        return NonLatin1Character{code, line};
    }
    return std::nullopt;
}

QString describeCharacter(char32_t codePoint)
{
    const QString code =
        QStringLiteral("U+%1").arg(uint(codePoint), 4, 16, QLatin1Char('0')).toUpper();
    const bool shows =
        QChar::isPrint(codePoint) && !QChar::isSpace(codePoint) && !QChar::isSurrogate(codePoint);
    if (!shows)
        return code;
    return QStringLiteral("\"%1\" (%2)").arg(QString::fromUcs4(&codePoint, 1), code);
}

void refuseNonLatin1(const QString &where, QStringView text, const QString &outcome)
{
    const auto found = firstNonLatin1(text);
    if (!found)
        return;
    const QString place =
        where.isEmpty() ? QStringLiteral("Line %1 of the memo").arg(found->lineIndex + 1) : where;
    throw std::runtime_error(QStringLiteral("%1 holds %2, which ISO 8859-1 cannot hold. %3")
                                 .arg(place, describeCharacter(found->codePoint), outcome)
                                 .toStdString());
}

} // namespace platform
