// The memo's files: a text file loaded into a document of its own, the text saved as a file and
// the check that it can be saved byte for byte.
#include "Memo.h"
#include "MemoText.h"
#include "TextFile.h"

#include "threads/Host.h"

#include <QAccessible>

#include <algorithm>
#include <functional>

namespace platform {

using namespace memo_detail;

void TMemo::loadFromFile(const QString &path)
{
    // Read into a document of its own, which takes the old one's place once the whole file is
    // in: a file that cannot be read leaves the memo as it was. The file's bytes go in as they
    // are, line ends too (the editor ends a row at CR, LF and CR LF, as the file's lines end),
    // in pieces: only the editor's buffer holds the file. Lines still waiting belong to the
    // old text.
    flushPendingLines();
    const long oldChars = heard() ? accessibleOffsetOf(this, send(SCI_GETLENGTH)) : 0;
    const auto old = reinterpret_cast<void *>(SendScintillaPtrResult(SCI_GETDOCPOINTER));
    SendScintilla(SCI_ADDREFDOCUMENT, 0, old);
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    QByteArray utf8;
    char last = '\n';
    try {
        readTextFile(
            path, [this](qint64 size) { useNewDocument(long(size + size / 64 + 64)); },
            [&](QByteArrayView piece) {
                send(SCI_SETUNDOCOLLECTION, 0);
                last = piece.back();
                if (isAscii(piece.data(), piece.size())) {
                    SendScintilla(SCI_APPENDTEXT, piece.size(), piece.data());
                    return;
                }
                utf8.resize(0);
                appendUtf8(utf8, piece.data(), piece.size());
                SendScintilla(SCI_APPENDTEXT, utf8.size(), utf8.constData());
            });
    } catch (...) {
        SendScintilla(SCI_SETDOCPOINTER, 0, old);
        SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
        send(SCI_SETMODEVENTMASK, EditNotices);
        --m_quiet;
        throw;
    }
    SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
    if (last != '\n' && last != '\r') // the last line's end
        SendScintilla(SCI_APPENDTEXT, 1, "\n");
    send(SCI_SETUNDOCOLLECTION, 1);
    send(SCI_EMPTYUNDOBUFFER);
    send(SCI_SETSAVEPOINT);
    send(SCI_SETSCROLLWIDTH, 1);
    send(SCI_SETMODEVENTMASK, EditNotices);
    --m_quiet;
    send(SCI_DOCUMENTSTART);
    // The old text is gone from the heap; the heap gives it back to the system.
    host::releaseFreeMemory();
    if (heard()) {
        if (oldChars > 0) {
            QAccessibleTextRemoveEvent removed(
                this, 0, QString(std::min<long>(oldChars, AnnouncedChars), u' '));
            QAccessible::updateAccessibility(&removed);
        }
        const long length = send(SCI_GETLENGTH);
        QAccessibleTextInsertEvent inserted(
            this, 0, length <= AnnouncedChars ? shownText(bytesAt(0, length)) : QString());
        QAccessible::updateAccessibility(&inserted);
    }
}

void TMemo::refuseNonLatin1(const QString &outcome) const
{
    flushPendingLines();
    const long length = send(SCI_GETLENGTH);
    const auto *data =
        reinterpret_cast<const unsigned char *>(SendScintilla(SCI_GETRANGEPOINTER, 0, length));
    // In UTF-8 a character beyond U+00FF starts with a byte of 0xC4 or more; every other byte
    // of a character is below that.
    for (long i = 0; i < length; ++i) {
        if (data[i] < 0xC4)
            continue;
        const long row = send(SCI_LINEFROMPOSITION, i);
        platform::refuseNonLatin1(QStringLiteral("Line %1 of the memo").arg(row + 1), lineText(row),
                                  outcome);
    }
}

void TMemo::saveToFile(const QString &path) const
{
    refuseNonLatin1(QStringLiteral("Nothing was saved."));
    const long length = send(SCI_GETLENGTH);
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, 0, length));
    saveTextFile(path, [data, length](const std::function<void(QByteArrayView)> &write) {
        // Every line end becomes CR LF, a last line without one gets one, and every character
        // goes back to its ISO 8859-1 byte. In pieces: the text is held only once.
        constexpr qsizetype Piece = 1 << 20;
        QByteArray out;
        out.reserve(Piece + 8);
        long i = 0;
        while (i < length) {
            // A run of bytes that stay as they are, in one copy.
            long run = i;
            while (run < length) {
                const auto c = static_cast<unsigned char>(data[run]);
                if (c == '\r' || c == '\n' || c >= 0x80)
                    break;
                ++run;
            }
            out.append(data + i, run - i);
            i = run;
            if (i < length) {
                const auto c = static_cast<unsigned char>(data[i]);
                if (c == '\r' || c == '\n') {
                    out += "\r\n";
                    i += c == '\r' && i + 1 < length && data[i + 1] == '\n' ? 2 : 1;
                } else { // 0xC2 or 0xC3 and its second byte: the rest was refused above
                    const auto next = i + 1 < length ? static_cast<unsigned char>(data[i + 1]) : 0;
                    out += char(((c & 0x1F) << 6) | (next & 0x3F));
                    i += 2;
                }
            }
            if (out.size() >= Piece) {
                write(out);
                out.resize(0);
            }
        }
        if (length > 0 && data[length - 1] != '\n' && data[length - 1] != '\r')
            out += "\r\n";
        write(out);
    });
}

} // namespace platform
