#pragma once

// Inside the memo (Memo.cpp, MemoAccessible.cpp, MemoFiles.cpp); no user of TMemo needs these.

#include <Qsci/qsciscintillabase.h>

#include <QByteArray>
#include <QString>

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

// Assistive technology takes text as C strings and would read nothing past a NUL.
inline QString shownText(const QByteArray &utf8)
{
    QString text = QString::fromUtf8(utf8);
    text.replace(QChar(0), QChar(0x2400));
    return text;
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

// UTF-8 as the editor holds it back to ISO 8859-1 bytes; a character that ISO 8859-1 cannot
// hold becomes '?' (the callers that must not change a character refuse it first).
inline QByteArray latin1FromUtf8(const QByteArray &utf8)
{
    if (isAscii(utf8.constData(), utf8.size()))
        return utf8;
    return QString::fromUtf8(utf8).toLatin1();
}

// A position's offset in UTF-16 units as assistive technology counts, through the editor's index
// of each row's first unit (see MemoAccessible.cpp).
long accessibleOffsetOf(const TMemo *memo, long position);
// Gives every TMemo its MemoAccessible; installed once, by the first memo.
QAccessibleInterface *memoAccessibleFactory(const QString &className, QObject *object);

} // namespace platform::memo_detail
