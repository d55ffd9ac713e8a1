#pragma once

// Inside the memo (Memo.cpp, MemoAccessible.cpp, MemoFiles.cpp); no user of TMemo needs these.

#include <Qsci/qsciscintillabase.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>

#include <unordered_map>
#include <vector>

class QAccessibleInterface;
class QObject;

namespace platform {
class TMemo;
} // namespace platform

namespace platform::memo_detail {

using Sci = QsciScintillaBase;

// The editor tells of its user's edits just before they happen, and only of those: one for an
// insertion and one for a deletion. Its own notice after an edit makes the editor count every
// character from the text's start to the edit for assistive technology, which at a million
// lines took longer than the edit; ours counts from the edit's row (see MemoAccessible).
inline constexpr long EditNotices = Sci::SC_MOD_BEFOREINSERT | Sci::SC_MOD_BEFOREDELETE;

// A CR inside a row. The editor ends a row at every CR, whatever its line end mode, yet a CR
// that a board sends inside a line is part of that line: the buffer holds it as this byte,
// which UTF-8 never uses, so neither the editor nor anything the user types can make one; the
// editor draws it as a "CR" mark.
inline constexpr char RowCr = '\xff';

// Characters of the Supplementary Private Use Areas (U+F0000 to U+10FFFD) stand for the tails
// of rows too long to lay out (see RowTails): four bytes, F3 B0-BF or F4 80-8F and two more.
inline constexpr int TailIds = 2 * 0xfffe;

inline int tailIdAt(const char *data, qsizetype size)
{
    if (size < 4)
        return -1;
    const auto b0 = static_cast<unsigned char>(data[0]);
    const auto b1 = static_cast<unsigned char>(data[1]);
    if (!((b0 == 0xf3 && b1 >= 0xb0) || (b0 == 0xf4 && b1 < 0x90)))
        return -1;
    const int code = ((b0 & 0x07) << 18) | ((b1 & 0x3f) << 12) |
                     ((static_cast<unsigned char>(data[2]) & 0x3f) << 6) |
                     (static_cast<unsigned char>(data[3]) & 0x3f);
    const int id = code < 0x100000 ? code - 0xf0000 : code - 0x100000 + 0xfffe;
    return id < TailIds ? id : -1;
}

inline QByteArray tailMarker(int id)
{
    const int code = id < 0xfffe ? 0xf0000 + id : 0x100000 + id - 0xfffe;
    QByteArray utf8(4, Qt::Uninitialized);
    utf8[0] = char(0xf0 | (code >> 18));
    utf8[1] = char(0x80 | ((code >> 12) & 0x3f));
    utf8[2] = char(0x80 | ((code >> 6) & 0x3f));
    utf8[3] = char(0x80 | (code & 0x3f));
    return utf8;
}

// The tails of long rows. The editor lays out a row whole, every character's place, whenever
// it draws any of it: a row of a megabyte (a board that sends no line end, a file of one long
// line) cost some 600 ms of the window's time per paint. So a row keeps its first ShownBytes
// in the buffer, then one marker character that stands for the rest, which waits here under
// the marker's id. The marker moves, goes and comes back with undo as any character does, so
// the tail goes wherever its marker goes; everything that gives the text back (the lines, the
// text, Save, a copy, assistive technology) reads the marker as its tail.
//
// A character of these areas typed by the user whose code is that of a live marker would be
// read as that marker's tail; nobody types such characters, and they cannot be saved as ISO
// 8859-1 anyway.
class RowTails {
public:
    // Many screens wide, and a small part of a frame's time to lay out and draw.
    static constexpr qsizetype ShownBytes = 4096;

    bool empty() const { return m_tails.empty(); }
    bool full() const { return int(m_tails.size()) >= TailIds; }
    // The tail of the marker at data, or nullptr where there is none.
    const QByteArray *at(const char *data, qsizetype size) const
    {
        if (m_tails.empty())
            return nullptr;
        const int id = tailIdAt(data, size);
        if (id < 0)
            return nullptr;
        const auto found = m_tails.find(id);
        return found == m_tails.end() ? nullptr : &found->second;
    }
    // A new tail's id, or -1 when every id is taken.
    int add(QByteArray tail)
    {
        if (int(m_tails.size()) >= TailIds)
            return -1;
        while (m_tails.count(m_next))
            m_next = (m_next + 1) % TailIds;
        const int id = m_next;
        m_tails.emplace(id, std::move(tail));
        m_next = (m_next + 1) % TailIds;
        return id;
    }
    QByteArray &tail(int id) { return m_tails.at(id); }
    void remove(int id) { m_tails.erase(id); }
    template <typename F> void forEach(F &&f) const
    {
        for (const auto &[id, tail] : m_tails)
            f(id, tail);
    }

    // Whether the text holds a marker.
    bool marks(const char *data, qsizetype size) const
    {
        for (qsizetype i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if ((c == 0xf3 || c == 0xf4) && at(data + i, size - i))
                return true;
        }
        return false;
    }

    // The size of expanded(data, size), found without making it.
    qsizetype expandedSize(const char *data, qsizetype size) const
    {
        qsizetype expanded = size;
        for (qsizetype i = 0; !m_tails.empty() && i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c != 0xf3 && c != 0xf4)
                continue;
            if (const QByteArray *tail = at(data + i, size - i)) {
                expanded += tail->size() - 4;
                i += 3;
            }
        }
        return expanded;
    }

    // The buffer's text with every marker read as its tail.
    QByteArray expanded(const char *data, qsizetype size) const
    {
        if (m_tails.empty())
            return QByteArray(data, size);
        QByteArray out;
        qsizetype from = 0;
        for (qsizetype i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c != 0xf3 && c != 0xf4)
                continue;
            if (const QByteArray *tail = at(data + i, size - i)) {
                out.append(data + from, i - from);
                out += *tail;
                from = i + 4;
                i += 3;
            }
        }
        if (from == 0)
            return QByteArray(data, size);
        out.append(data + from, size - from);
        return out;
    }

    // Where the markers are, for assistive technology's offsets (MemoAccessible.cpp): found
    // from the buffer's start as far as asked, forgotten behind an edit. Each with the UTF-16
    // units that the tails add up to and including it, beyond their markers' own two each.
    struct Marker {
        long position;
        long added;
    };
    std::vector<Marker> markers;
    long scannedTo = 0;
    void forgetFrom(long position)
    {
        while (!markers.empty() && markers.back().position >= position)
            markers.pop_back();
        scannedTo = std::min(scannedTo, position);
    }

private:
    std::unordered_map<int, QByteArray> m_tails;
    int m_next = 0;
};

// Turns text on its way into the buffer (UTF-8) into what the buffer holds: a row longer than
// RowTails::ShownBytes cut behind a marker. Fed in pieces as a file is read; a row may go on
// across pieces. CR, LF and CR LF end a row, as they do in the editor.
class RowCutter {
public:
    explicit RowCutter(RowTails &tails) : m_tails(tails) {}

    // Whether the text goes in as it is, no row of it (nor the row it goes on) too long; if so,
    // it counts as fed. Rows near the limit are rare, so this looks for a row end only once
    // per ShownBytes, from the end of each stretch back.
    bool asIs(const char *data, qsizetype size)
    {
        if (m_tail >= 0 || m_whole)
            return false;
        qsizetype from = 0;
        qsizetype room = RowTails::ShownBytes - m_row;
        while (size - from > room) {
            const qsizetype end = lastRowEnd(data, from, from + room + 1);
            if (end < 0)
                return false;
            from = end + 1;
            room = RowTails::ShownBytes;
        }
        const qsizetype end = lastRowEnd(data, from, size);
        if (end >= 0)
            m_row = size - end - 1;
        else
            m_row = (from == 0 ? m_row : 0) + size - from;
        return true;
    }

    void feed(const char *data, qsizetype size, QByteArray &out)
    {
        if (asIs(data, size)) {
            out.append(data, size);
            return;
        }
        qsizetype i = 0;
        while (i < size) {
            const qsizetype end = lineByte(data, i, size);
            take(data + i, end - i, out);
            i = end;
            if (i == size)
                break;
            const char c = data[i++];
            endRow();
            out += c;
            if (c == '\r' && i < size && data[i] == '\n')
                out += data[i++];
        }
    }
    // The tails finished so far, for their markers to be shown.
    std::vector<int> finished() const
    {
        std::vector<int> ids = m_finished;
        if (m_tail >= 0)
            ids.push_back(m_tail);
        return ids;
    }

private:
    static qsizetype lastRowEnd(const char *data, qsizetype from, qsizetype to)
    {
        const auto *lf = static_cast<const char *>(memrchr(data + from, '\n', to - from));
        const auto *cr = static_cast<const char *>(memrchr(data + from, '\r', to - from));
        return std::max(lf ? lf - data : -1, cr ? cr - data : -1);
    }

    static qsizetype lineByte(const char *data, qsizetype from, qsizetype size)
    {
        const auto *lf = static_cast<const char *>(std::memchr(data + from, '\n', size - from));
        const qsizetype end = lf ? lf - data : size;
        const auto *cr = static_cast<const char *>(std::memchr(data + from, '\r', end - from));
        return cr ? cr - data : end;
    }

    void take(const char *data, qsizetype size, QByteArray &out)
    {
        if (m_tail >= 0) {
            m_tails.tail(m_tail).append(data, size);
            return;
        }
        const qsizetype room = RowTails::ShownBytes - m_row;
        if (m_whole || size <= room) {
            out.append(data, size);
            m_row += size;
            return;
        }
        // The cut falls between two characters.
        qsizetype cut = std::max<qsizetype>(room, 0);
        while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xc0) == 0x80)
            --cut;
        m_tail = m_tails.add(QByteArray(data + cut, size - cut));
        if (m_tail < 0) { // every id taken: the row stays whole
            m_whole = true;
            out.append(data, size);
            m_row += size;
            return;
        }
        out.append(data, cut);
        out += tailMarker(m_tail);
        m_row += cut + 4;
    }

    void endRow()
    {
        if (m_tail >= 0)
            m_finished.push_back(m_tail);
        m_tail = -1;
        m_row = 0;
        m_whole = false;
    }

    RowTails &m_tails;
    qsizetype m_row = 0;
    int m_tail = -1;
    bool m_whole = false;
    std::vector<int> m_finished;
};

// UTF-8 as the buffer holds it as a string, RowCr as cr.
inline QString textWithCr(const QByteArray &utf8, QChar cr)
{
    const char *data = utf8.constData();
    const auto *found = static_cast<const char *>(std::memchr(data, RowCr, utf8.size()));
    if (!found)
        return QString::fromUtf8(utf8);
    QString text;
    qsizetype from = 0;
    while (found) {
        text += QString::fromUtf8(data + from, found - data - from);
        text += cr;
        from = found - data + 1;
        found = static_cast<const char *>(std::memchr(data + from, RowCr, utf8.size() - from));
    }
    text += QString::fromUtf8(data + from, utf8.size() - from);
    return text;
}

// The text as held.
inline QString heldText(const QByteArray &utf8)
{
    return textWithCr(utf8, u'\r');
}

// Assistive technology takes text as C strings and would read nothing past a NUL; a CR inside a
// row reads as its symbol, so that no reader takes it for the row's end.
inline QString shownText(const QByteArray &utf8)
{
    QString text = textWithCr(utf8, QChar(0x240d));
    text.replace(QChar(0), QChar(0x2400));
    return text;
}

// The UTF-16 units of shownText(utf8), counted without making it.
inline long shownUnits(const QByteArray &utf8)
{
    long units = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        units += ((c & 0xc0) != 0x80) + (c >= 0xf0 && c != static_cast<unsigned char>(RowCr));
    }
    return units;
}

// An event whose text would be larger than this carries none: nobody listens to megabytes
// being read out, and the bridge would copy them over D-Bus.
inline constexpr qsizetype AnnouncedChars = 1 << 20;

inline bool isAscii(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    return true;
}

// ISO 8859-1 bytes as UTF-8, appended to out.
inline void appendUtf8(QByteArray &out, const char *data, qsizetype size)
{
    if (isAscii(data, size)) {
        out.append(data, size);
        return;
    }
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
}

// A line as the buffer holds it, appended to out: ISO 8859-1 bytes as UTF-8 and every CR that
// is not followed by LF as RowCr, so that the line stays one row.
inline void appendLineUtf8(QByteArray &out, const QByteArray &line)
{
    const qsizetype from = out.size();
    appendUtf8(out, line.constData(), line.size());
    for (qsizetype i = out.indexOf('\r', from); i >= 0; i = out.indexOf('\r', i + 1))
        if (i + 1 == out.size() || out[i + 1] != '\n')
            out[i] = RowCr;
}

// UTF-8 as the editor holds it back to ISO 8859-1 bytes, RowCr as CR; a character that ISO
// 8859-1 cannot hold becomes '?' (the callers that must not change a character refuse it first).
inline QByteArray latin1FromUtf8(const QByteArray &utf8)
{
    if (isAscii(utf8.constData(), utf8.size()))
        return utf8;
    QByteArray out;
    out.reserve(utf8.size());
    const auto *data = reinterpret_cast<const unsigned char *>(utf8.constData());
    const qsizetype size = utf8.size();
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (c < 0x80) {
            out += char(c);
        } else if (c == static_cast<unsigned char>(RowCr)) {
            out += '\r';
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < size) {
            out += char(((c & 0x1f) << 6) | (data[++i] & 0x3f));
        } else if (c >= 0xc0) { // beyond ISO 8859-1: its continuation bytes go with it
            out += '?';
            while (i + 1 < size && (data[i + 1] & 0xc0) == 0x80)
                ++i;
        }
    }
    return out;
}

// A position's offset in UTF-16 units as assistive technology counts, through the editor's index
// of each row's first unit (see MemoAccessible.cpp).
long accessibleOffsetOf(const TMemo *memo, long position);
// Gives every TMemo its MemoAccessible; installed once, by the first memo.
QAccessibleInterface *memoAccessibleFactory(const QString &className, QObject *object);

} // namespace platform::memo_detail
