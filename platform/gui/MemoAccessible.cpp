// The memo as assistive technology reads and edits it.
#include "Memo.h"
#include "MemoText.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>

namespace platform {

using namespace memo_detail;

// The memo as assistive technology reads it. The editor's own accessible text counts every
// character from the text's start to find an offset, for every caret move and edit, which at a
// million lines took hundreds of milliseconds each; here an offset is found through the
// editor's index of each line's first UTF-16 unit, built when assistive technology first asks.
class MemoAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    // One index serves the whole memo, however many of these objects are made for it: Scintilla
    // counts each allocation, so m_asked lets the first one through and the rest skip it.
    explicit MemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText)
    {
        if (!memo->m_asked) {
            memo->send(Sci::SCI_ALLOCATELINECHARACTERINDEX, Sci::SC_LINECHARACTERINDEX_UTF16);
            memo->m_asked = true;
        }
    }

    // A marker reads as its tail: an offset past it counts the tail's units in place of the
    // marker's own two.
    static long offsetOf(const TMemo *memo, long position)
    {
        // Both terms are in UTF-16 units. For a marker at editor offset 10 with a tail of 100
        // units, the position behind the marker is 12 to the editor and 12 + 98 = 110 here.
        return editorOffsetOf(memo, position) + addedBefore(memo, position);
    }

    // The position of the character at the offset; inside a tail, its marker's (or the one
    // behind the marker, with after).
    static long positionOf(const TMemo *memo, long offset, bool after = false)
    {
        const long length = memo->send(Sci::SCI_GETLENGTH);
        if (offset <= 0)
            return 0;
        // Offsets outside the text are clamped to its ends, so callers may pass on what they were
        // given without checking it first.
        if (offset >= offsetOf(memo, length))
            return length;
        const RowTails &tails = *memo->m_tails;
        if (tails.empty())
            return editorPositionOf(memo, offset);
        // The search below reads the markers directly, so they must be complete up to the end of
        // the text.
        findMarkers(memo);
        // The last marker whose tail starts at or before the offset.
        const auto &markers = tails.markers;
        // The offset at which a tail starts: its marker's editor offset plus what the tails before
        // it add. It grows with k, which the binary search depends on.
        const auto startOf = [&](std::size_t k) {
            return editorOffsetOf(memo, markers[k].position) + (k > 0 ? markers[k - 1].added : 0);
        };
        std::size_t low = 0;
        std::size_t high = markers.size();
        while (low < high) {
            const std::size_t mid = (low + high) / 2;
            if (startOf(mid) <= offset)
                low = mid + 1;
            else
                high = mid;
        }
        if (low == 0)
            return editorPositionOf(memo, offset);
        const std::size_t k = low - 1;
        // Since added is a running sum, the difference to the marker before is this tail's own
        // share; the 2 puts back the marker's own units, which gives the tail's full length.
        const long units = markers[k].added - (k > 0 ? markers[k - 1].added : 0) + 2;
        const long start = startOf(k);
        // With a tail of 100 units starting at offset 10, offsets 10 to 109 give the marker's
        // position. With after, 11 to 109 give the position behind its four bytes, while 10 still
        // gives the marker itself, so a range that ends there leaves the tail out.
        if (offset < start + units)
            return markers[k].position + (after && offset > start ? 4 : 0);
        // Behind the tail the editor's own count applies again once the added units are taken off:
        // 110 - 98 = 12, just behind the marker.
        return editorPositionOf(memo, offset - markers[k].added);
    }

    // The index gives the units before the row, so just the part of the row up to the position is
    // counted. The marker counts as its own two units here; offsetOf adds the rest.
    static long editorOffsetOf(const TMemo *memo, long position)
    {
        const long row = memo->send(Sci::SCI_LINEFROMPOSITION, position);
        const long start = memo->send(Sci::SCI_POSITIONFROMLINE, row);
        return memo->send(Sci::SCI_INDEXPOSITIONFROMLINE, row, Sci::SC_LINECHARACTERINDEX_UTF16) +
               memo->send(Sci::SCI_COUNTCODEUNITS, start, position);
    }

    // The inverse of editorOffsetOf: the index finds the row, and what is left of the offset is
    // walked from the row's start. The offset must already be free of the units that tails add.
    static long editorPositionOf(const TMemo *memo, long offset)
    {
        const long row =
            memo->send(Sci::SCI_LINEFROMINDEXPOSITION, offset, Sci::SC_LINECHARACTERINDEX_UTF16);
        const long start = memo->send(Sci::SCI_POSITIONFROMLINE, row);
        const long within = offset - memo->send(Sci::SCI_INDEXPOSITIONFROMLINE, row,
                                                Sci::SC_LINECHARACTERINDEX_UTF16);
        return memo->send(Sci::SCI_POSITIONRELATIVECODEUNITS, start, within);
    }

    // The units the tails before the position add.
    static long addedBefore(const TMemo *memo, long position)
    {
        const RowTails &tails = *memo->m_tails;
        if (tails.empty())
            return 0;
        findMarkers(memo);
        // The first marker at or behind the position; the one before it holds the sum wanted. A
        // marker exactly at the position is not counted, so its offset is that of its tail's first
        // character.
        const auto behind =
            std::lower_bound(tails.markers.begin(), tails.markers.end(), position,
                             [](const RowTails::Marker &m, long p) { return m.position < p; });
        return behind == tails.markers.begin() ? 0 : std::prev(behind)->added;
    }

    // Finds the markers the memo has not looked for since the last edit before them; a log
    // grows at its end, so this is mostly the lines appended since.
    static void findMarkers(const TMemo *memo)
    {
        // The memo is const here, but its tails are reached through a pointer and can be changed:
        // markers and scannedTo are a cache that reads fill in.
        RowTails &tails = *memo->m_tails;
        const long length = memo->send(Sci::SCI_GETLENGTH);
        const long from = tails.scannedTo;
        if (from >= length)
            return;
        // This points into the editor's own buffer, so nothing in the loop may change the text
        // while data is in use.
        const auto *data = reinterpret_cast<const char *>(
            memo->SendScintilla(Sci::SCI_GETRANGEPOINTER, from, length - from));
        // The sum goes on from the last marker found. Markers are added in the order of their
        // positions, as the binary searches need.
        long added = tails.markers.empty() ? 0 : tails.markers.back().added;
        for (long i = 0; i < length - from; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            // A marker is a four-byte UTF-8 character that starts with one of these two bytes, so
            // all other bytes are passed over without a look at the tails.
            if (c != 0xf3 && c != 0xf4)
                continue;
            if (const QByteArray *tail = tails.at(data + i, length - from - i)) {
                // Outside the BMP a character takes two UTF-16 units, which the editor has already
                // counted; only the surplus is added. A tail of 100 units adds 98.
                added += shownUnits(*tail) - 2;
                tails.markers.push_back({from + i, added});
                // Together with the loop's own step this passes the marker's four bytes.
                i += 3;
            }
        }
        tails.scannedTo = length;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The casts matter: each base class lies at its own address within the object, and a void
        // pointer to the object itself would be read as the wrong interface.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiLine = true;
        s.editable = !memo()->isReadOnly();
        s.readOnly = memo()->isReadOnly();
        s.selectableText = true;
        return s;
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const long start = memo()->send(Sci::SCI_GETSELECTIONSTART);
        const long end = memo()->send(Sci::SCI_GETSELECTIONEND);
        // There is one selection, with index 0. For another index, or when nothing is selected,
        // both offsets stay 0.
        if (selectionIndex != 0 || start == end)
            return;
        *startOffset = int(offsetOf(memo(), start));
        *endOffset = int(offsetOf(memo(), end));
    }
    int selectionCount() const override { return memo()->send(Sci::SCI_GETSELECTIONEMPTY) ? 0 : 1; }
    void addSelection(int startOffset, int endOffset) override
    {
        // The memo reports at most one selection, so an added one takes the place of the current
        // one.
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        // The selection collapses to the caret; the text and the caret stay as they are.
        if (selectionIndex == 0)
            memo()->send(Sci::SCI_SETEMPTYSELECTION, memo()->send(Sci::SCI_GETCURRENTPOS));
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        // The start becomes the anchor and the end the caret. An end inside a tail takes in the
        // whole marker, but only for a forward range: equal offsets inside a tail must select
        // nothing.
        if (selectionIndex == 0)
            memo()->send(Sci::SCI_SETSEL, positionOf(memo(), startOffset),
                         positionOf(memo(), endOffset, endOffset > startOffset));
    }
    int cursorPosition() const override
    {
        return int(offsetOf(memo(), memo()->send(Sci::SCI_GETCURRENTPOS)));
    }
    void setCursorPosition(int position) override
    {
        // An offset inside a tail puts the caret in front of the marker, as the editor has no
        // position within it.
        memo()->send(Sci::SCI_GOTOPOS, positionOf(memo(), position));
    }
    QString text(int startOffset, int endOffset) const override
    {
        // Waiting lines go in before any offset is turned into a position, so that the range is
        // measured against the full text.
        memo()->flushPendingLines();
        if (endOffset <= startOffset)
            return {};
        // From the characters that hold the offsets, cut to them: an offset may lie in a tail.
        const long start = positionOf(memo(), startOffset);
        const long end = positionOf(memo(), endOffset, true);
        const QString shown = shownText(memo()->heldAt(start, end));
        // For a tail of 100 units at offset 10, a request for 20 to 30 reads the whole tail, and
        // mid(10, 10) cuts out the part asked for.
        return shown.mid(startOffset - offsetOf(memo(), start), endOffset - startOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (boundaryType == QAccessible::CharBoundary) {
            // A negative offset stands for the end of the text, as it does in at().
            const int at = offset < 0 ? characterCount() : offset;
            if (at <= 0)
                return {};
            // Two units are read to see whether the character before is a surrogate pair. If units
            // 3 and 4 are a pair, offset 5 steps back to 3 and not into the middle of it.
            const QString two = text(std::max(0, at - 2), at);
            const int size = two.size() == 2 && two[1].isLowSurrogate() ? 2 : 1;
            return character(at - size, startOffset, endOffset);
        }
        long start = 0;
        long end = 0;
        // The unit around the offset is found first; if it starts the text, there is nothing
        // before it.
        if (!boundaries(at(offset), boundaryType, &start, &end) || start == 0)
            return {};
        // The character just before that unit belongs to the previous one: for a row, the line end
        // of the row above. The position is passed by value, so start can be both the input and
        // the result.
        if (!boundaries(memo()->send(Sci::SCI_POSITIONBEFORE, start), boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (boundaryType == QAccessible::CharBoundary) {
            if (offset < 0)
                return {};
            int start = 0;
            int end = 0;
            // This call is made for its end offset, where the next character starts; a surrogate
            // pair is thus passed as one. Without a character at the offset there is none after it
            // either.
            if (character(offset, &start, &end).isEmpty())
                return {};
            return character(end, startOffset, endOffset);
        }
        long start = 0;
        long end = 0;
        // at() takes the waiting lines in before the length is read, so the comparison with the
        // end of the text sees them too.
        if (!boundaries(at(offset), boundaryType, &start, &end) ||
            end >= memo()->send(Sci::SCI_GETLENGTH))
            return {};
        if (!boundaries(end, boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        // A negative offset means the end of the text, where no character stands.
        if (boundaryType == QAccessible::CharBoundary)
            return offset < 0 ? QString() : character(offset, startOffset, endOffset);
        long start = 0;
        long end = 0;
        if (!boundaries(at(offset), boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    int characterCount() const override
    {
        // Lines still waiting count as text, so they go in before the length is taken.
        memo()->flushPendingLines();
        return int(offsetOf(memo(), memo()->send(Sci::SCI_GETLENGTH)));
    }
    QRect characterRect(int offset) const override
    {
        const long position = positionOf(memo(), offset);
        const long next = memo()->send(Sci::SCI_POSITIONAFTER, position);
        const int x = int(memo()->send(Sci::SCI_POINTXFROMPOSITION, 0, position));
        const int y = int(memo()->send(Sci::SCI_POINTYFROMPOSITION, 0, position));
        // The next position may lie on the row below, at a line end, or be the same one, at the
        // end of the text. The difference is then zero or negative, and an average character's
        // width stands in.
        int width = int(memo()->send(Sci::SCI_POINTXFROMPOSITION, 0, next)) - x;
        if (width <= 0)
            width = memo()->fontMetrics().averageCharWidth();
        const int height = int(memo()->send(Sci::SCI_TEXTHEIGHT, 0));
        // The editor's points are relative to the viewport, while assistive technology expects
        // screen coordinates.
        return {memo()->viewport()->mapToGlobal(QPoint(x, y)), QSize(width, height)};
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint p = memo()->viewport()->mapFromGlobal(point);
        const long position = memo()->send(Sci::SCI_POSITIONFROMPOINTCLOSE, p.x(), p.y());
        // The editor gives a negative position when no character is close to the point, which is
        // passed on as -1.
        return position < 0 ? -1 : int(offsetOf(memo(), position));
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        // The start goes second because Scintilla favours that argument when the range does not
        // fit in the view.
        memo()->send(Sci::SCI_SCROLLRANGE, positionOf(memo(), endIndex),
                     positionOf(memo(), startIndex));
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override
    {
        const long start = positionOf(memo(), startOffset);
        // The editor wants a length, not an end. A marker touched by the range goes as a whole,
        // with its tail; part of its four bytes would leave broken UTF-8 behind.
        memo()->send(Sci::SCI_DELETERANGE, start, positionOf(memo(), endOffset, true) - start);
    }
    void insertText(int offset, const QString &text) override
    {
        const QByteArray utf8 = text.toUtf8();
        // An empty target makes the replacement a plain insertion, apart from the user's
        // selection. An offset inside a tail inserts in front of its marker.
        memo()->send(Sci::SCI_SETTARGETRANGE, positionOf(memo(), offset),
                     positionOf(memo(), offset));
        // The length is given, so a NUL in the text does not end it.
        memo()->SendScintilla(Sci::SCI_REPLACETARGET, utf8.size(), utf8.constData());
    }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        const QByteArray utf8 = text.toUtf8();
        // As in setSelection, the end moves behind a marker only for a range that is not empty;
        // with equal offsets the text is inserted and nothing is replaced.
        memo()->send(Sci::SCI_SETTARGETRANGE, positionOf(memo(), startOffset),
                     positionOf(memo(), endOffset, endOffset > startOffset));
        memo()->SendScintilla(Sci::SCI_REPLACETARGET, utf8.size(), utf8.constData());
    }

private:
    // The cast holds because the constructor accepts nothing but a TMemo.
    TMemo *memo() const { return static_cast<TMemo *>(widget()); }

    long at(int offset) const
    {
        // Taking the waiting lines in first keeps the position valid for the calls that follow and
        // puts a negative offset at the true end.
        memo()->flushPendingLines();
        return offset < 0 ? memo()->send(Sci::SCI_GETLENGTH) : positionOf(memo(), offset);
    }

    // Takes positions and reports offsets. Positions lie between whole characters, so the text
    // needs no cutting as in text().
    QString range(long start, long end, int *startOffset, int *endOffset) const
    {
        *startOffset = int(offsetOf(memo(), start));
        *endOffset = int(offsetOf(memo(), end));
        return shownText(memo()->heldAt(start, end));
    }

    // The character at the offset, a pair of surrogates as one; counted in offsets, since an
    // offset may lie inside a tail.
    QString character(int offset, int *startOffset, int *endOffset) const
    {
        const QString two = text(offset, offset + 2);
        // The offsets are left untouched here, so the callers' -1 stands for no character.
        if (two.isEmpty())
            return {};
        const QString one = two.size() == 2 && two[0].isHighSurrogate() ? two : two.left(1);
        *startOffset = offset;
        *endOffset = offset + int(one.size());
        return one;
    }

    // Works in editor positions, with the end exclusive, and returns false where there is no such
    // unit.
    bool boundaries(long position, QAccessible::TextBoundaryType type, long *start, long *end) const
    {
        const long length = memo()->send(Sci::SCI_GETLENGTH);
        switch (type) {
        case QAccessible::CharBoundary: // in offsets, see character()
            return false;
        case QAccessible::WordBoundary:
            *start = memo()->send(Sci::SCI_WORDSTARTPOSITION, position, 1);
            *end = memo()->send(Sci::SCI_WORDENDPOSITION, position, 1);
            // Both searches stay put where no word character is on either side, as between the two
            // blanks of "a  b"; the unit is then the second blank alone.
            if (*start == *end) { // between words: the character there
                if (position >= length)
                    return false;
                *end = memo()->send(Sci::SCI_POSITIONAFTER, position);
            }
            return true;
        // Sentences and paragraphs are answered as rows. The end is the next row's start, so a row
        // includes its line end.
        case QAccessible::SentenceBoundary:
        case QAccessible::ParagraphBoundary:
        case QAccessible::LineBoundary: {
            const long row = memo()->send(Sci::SCI_LINEFROMPOSITION, position);
            *start = memo()->send(Sci::SCI_POSITIONFROMLINE, row);
            *end = memo()->send(Sci::SCI_POSITIONFROMLINE, row + 1);
            if (*end < *start) // the last row
                *end = length;
            // The empty row behind a final line end is no unit: in "a\n" position 2 gives 2 to 2
            // and false. An empty memo is the exception and gives an empty row.
            return *end > *start || length == 0;
        }
        case QAccessible::NoBoundary:
            *start = 0;
            *end = length;
            return true;
        }
        return false;
    }
};

namespace memo_detail {

// MemoAccessible is local to this file; through this function the memo's own code counts offsets
// in the same way when it announces changes.
long accessibleOffsetOf(const TMemo *memo, long position)
{
    return MemoAccessible::offsetOf(memo, position);
}

QAccessibleInterface *memoAccessibleFactory(const QString &className, QObject *object)
{
    // Qt asks with the class name of the object and then of its base classes, so a class derived
    // from TMemo is served as well. For other names nullptr leaves the object to other factories.
    if (className == QLatin1String(TMemo::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new MemoAccessible(static_cast<TMemo *>(object));
    return nullptr;
}

} // namespace memo_detail

} // namespace platform
