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
    // in pieces: only the editor's buffer holds the file, long rows cut behind their markers as
    // they go in. Lines still waiting belong to the old text.
    flushPendingLines();
    const long oldChars = heard() ? accessibleOffsetOf(this, send(SCI_GETLENGTH)) : 0;
    const auto old = reinterpret_cast<void *>(SendScintillaPtrResult(SCI_GETDOCPOINTER));
    SendScintilla(SCI_ADDREFDOCUMENT, 0, old);
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    QByteArray utf8;
    QByteArray cut;
    RowTails tails;
    RowCutter cutter(tails);
    char last = '\n';
    qint64 fileSize = 0;
    try {
        readTextFile(
            path,
            [&](qint64 size) {
                fileSize = size;
                useNewDocument(long(size + size / 64 + 64));
            },
            [&](QByteArrayView piece) {
                send(SCI_SETUNDOCOLLECTION, 0);
                last = piece.back();
                const char *data = piece.data();
                qsizetype size = piece.size();
                if (!isAscii(data, size)) {
                    utf8.resize(0);
                    appendUtf8(utf8, data, size);
                    data = utf8.constData();
                    size = utf8.size();
                }
                if (cutter.asIs(data, size)) {
                    SendScintilla(SCI_APPENDTEXT, size, data);
                    return;
                }
                cut.resize(0);
                cutter.feed(data, size, cut);
                SendScintilla(SCI_APPENDTEXT, cut.size(), cut.constData());
            });
    } catch (...) {
        SendScintilla(SCI_SETDOCPOINTER, 0, old);
        SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
        send(SCI_SETMODEVENTMASK, EditNotices);
        --m_quiet;
        throw;
    }
    SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
    forgetTails();
    *m_tails = std::move(tails);
    showTails(cutter.finished());
    // The buffer was made for the whole file; where long rows left most of it beside the
    // buffer, a buffer of the size it holds takes its place.
    const long held = send(SCI_GETLENGTH);
    if (held < fileSize / 4) {
        const QByteArray text = bytesAt(0, held);
        useNewDocument(held + 64);
        send(SCI_SETUNDOCOLLECTION, 0);
        SendScintilla(SCI_APPENDTEXT, text.size(), text.constData());
    }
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
        QAccessibleTextInsertEvent inserted(this, 0,
                                            accessibleOffsetOf(this, length) <= AnnouncedChars
                                                ? shownText(heldAt(0, length))
                                                : QString());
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
    // of a character is below that. Of ours, a CR inside a row is RowCr, and a marker's tail is
    // looked into.
    const auto beyond = [](const unsigned char *text, qsizetype size) {
        for (qsizetype i = 0; i < size; ++i)
            if (text[i] >= 0xC4 && text[i] != static_cast<unsigned char>(RowCr))
                return true;
        return false;
    };
    for (long i = 0; i < length; ++i) {
        if (data[i] < 0xC4 || data[i] == static_cast<unsigned char>(RowCr))
            continue;
        const auto *at = reinterpret_cast<const char *>(data + i);
        if (const QByteArray *tail = m_tails->at(at, length - i)) {
            i += 3;
            if (!beyond(reinterpret_cast<const unsigned char *>(tail->constData()), tail->size()))
                continue;
        }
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
    const RowTails &tails = *m_tails;
    saveTextFile(path, [data, length, &tails](const std::function<void(QByteArrayView)> &write) {
        // Every line end becomes CR LF, a last line without one gets one, every character goes
        // back to its ISO 8859-1 byte and every marker to its tail. In pieces: the text is held
        // only once.
        constexpr qsizetype Piece = 1 << 20;
        QByteArray out;
        out.reserve(Piece + 8);
        const std::function<void(const char *, long)> put = [&](const char *text, long size) {
            long i = 0;
            while (i < size) {
                // A run of bytes that stay as they are, in one copy.
                long run = i;
                while (run < size) {
                    const auto c = static_cast<unsigned char>(text[run]);
                    if (c == '\r' || c == '\n' || c >= 0x80)
                        break;
                    ++run;
                }
                out.append(text + i, run - i);
                i = run;
                if (i < size) {
                    const auto c = static_cast<unsigned char>(text[i]);
                    if (c == '\r' || c == '\n') {
                        out += "\r\n";
                        i += c == '\r' && i + 1 < size && text[i + 1] == '\n' ? 2 : 1;
                    } else if (c == static_cast<unsigned char>(RowCr)) {
                        out += '\r';
                        ++i;
                    } else if (const QByteArray *tail = tails.at(text + i, size - i)) {
                        put(tail->constData(), long(tail->size()));
                        i += 4;
                    } else { // 0xC2 or 0xC3 and its second byte: the rest was refused above
                        const auto next =
                            i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0;
                        out += char(((c & 0x1F) << 6) | (next & 0x3F));
                        i += 2;
                    }
                }
                if (out.size() >= Piece) {
                    write(out);
                    out.resize(0);
                }
            }
        };
        put(data, length);
        if (length > 0 && data[length - 1] != '\n' && data[length - 1] != '\r')
            out += "\r\n";
        write(out);
    });
}

} // namespace platform
