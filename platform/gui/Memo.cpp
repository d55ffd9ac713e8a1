#include "Memo.h"
#include "MemoText.h"

#include "Editors.h"
#include "QuietScrollBar.h"

#include "threads/Host.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QMimeData>
#include <QScrollBar>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace platform {

using namespace memo_detail;

namespace {

// An appended line as the memo's rows, as appendLineUtf8 makes them: LF and CR LF inside it
// end a row, any other CR is part of its row.
void appendRows(QList<QByteArray> &rows, const QByteArray &line)
{
    qsizetype start = 0;
    for (qsizetype lf = line.indexOf('\n'); lf >= 0; lf = line.indexOf('\n', start)) {
        const qsizetype end = lf > start && line[lf - 1] == '\r' ? lf - 1 : lf;
        rows.append(line.mid(start, end - start));
        start = lf + 1;
    }
    rows.append(start == 0 ? line : line.mid(start));
}

// The scroll area lays out its scroll bars again after every change of a bar's range, and each
// layout raises both bars in turn, which repaints both whole (Qt's raster engine hands such
// fills to its thread pool). A log that grows changes the range with every batch, yet a bar
// can only come or go when its range becomes empty or stops being so: only then is the layout
// asked for. Where the scroll area would not let go of its own connection, it keeps it.
void layOutWhenNeedChanges(QAbstractScrollArea *area, QScrollBar *bar)
{
    if (!QObject::disconnect(bar, SIGNAL(rangeChanged(int, int)), area,
                             SLOT(_q_showOrHideScrollBars())))
        return;
    auto needed = std::make_shared<bool>(bar->minimum() < bar->maximum());
    QObject::connect(bar, &QScrollBar::rangeChanged, area, [area, needed](int min, int max) {
        if ((min < max) == *needed)
            return;
        *needed = min < max;
        QMetaObject::invokeMethod(area, "_q_showOrHideScrollBars", Qt::QueuedConnection);
    });
}

} // namespace

TMemo::TMemo(QWidget *parent) : QsciScintilla(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(memoAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    m_tails = std::make_unique<RowTails>();
    useNewDocument(0);
    SendScintilla(SCI_SETREPRESENTATION, "\xff", "CR");
    send(SCI_SETMODEVENTMASK, EditNotices);
    for (int margin = 0; margin < 5; ++margin)
        send(SCI_SETMARGINWIDTHN, margin, 0);
    // The horizontal scroll bar reaches as far as the widest row drawn so far.
    send(SCI_SETSCROLLWIDTH, 1);
    send(SCI_SETSCROLLWIDTHTRACKING, 1);
    // Rows in view keep their layout while new ones scroll in below, instead of being measured
    // again for every paint; and they are drawn straight into the window's own back buffer.
    send(SCI_SETLAYOUTCACHE, SC_CACHE_PAGE);
    send(SCI_SETBUFFEREDDRAW, 0);
    // The editor paints every pixel of its view: no background fill beneath it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // A log that follows its end moves the bar's range and value with every batch; once the
    // handle is at its smallest it looks the same batch after batch, and painting it again
    // anyway was a good part of the cost of a batch. The editor's own connection comes along.
    auto *bar = new QuietScrollBar(Qt::Vertical, this);
    setVerticalScrollBar(bar);
    connect(bar, SIGNAL(valueChanged(int)), this, SLOT(handleVSb(int)));
    layOutWhenNeedChanges(this, bar);
    layOutWhenNeedChanges(this, horizontalScrollBar());
    connect(this, &QsciScintillaBase::SCN_MODIFIED, this,
            [this](int position, int type, const char *text, int length) {
                onModified(position, type, text, length);
            });
    connect(this, &QsciScintillaBase::SCN_UPDATEUI, this, [this] { onUpdateUi(); });
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { insertPendingLines(); });
    m_sinceFlush.start();
    applyFont();
    keepAltFromTyping(this);
}

TMemo::~TMemo() = default;

long TMemo::send(unsigned message, unsigned long wParam, long lParam) const
{
    return SendScintilla(message, wParam, lParam);
}

QByteArray TMemo::bytesAt(long from, long to) const
{
    if (to <= from)
        return {};
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, from, to - from));
    return QByteArray(data, to - from);
}

QByteArray TMemo::heldAt(long from, long to) const
{
    if (to <= from)
        return {};
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, from, to - from));
    return m_tails->expanded(data, to - from);
}

QByteArray TMemo::rowsCut(const QByteArray &utf8)
{
    RowCutter cutter(*m_tails);
    if (cutter.asIs(utf8.constData(), utf8.size()))
        return utf8;
    QByteArray out;
    out.reserve(utf8.size());
    cutter.feed(utf8.constData(), utf8.size(), out);
    showTails(cutter.finished());
    return out;
}

void TMemo::showTails(const std::vector<int> &ids)
{
    for (const int id : ids) {
        m_tails->tail(id).squeeze(); // it grew piece by piece, and is done
        const QByteArray marker = tailMarker(id);
        // The mark says how many characters it stands for.
        const QByteArray &tail = m_tails->tail(id);
        const auto chars = std::count_if(tail.begin(), tail.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        });
        const QByteArray shown = QStringLiteral("\u2026 %1 more").arg(chars).toUtf8();
        SendScintilla(SCI_SETREPRESENTATION, marker.constData(), shown.constData());
    }
}

void TMemo::dropUnmarkedTails()
{
    m_tailsDeleted = false;
    if (m_tails->empty())
        return;
    const long length = send(SCI_GETLENGTH);
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, 0, length));
    std::unordered_set<int> marked;
    for (long i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if ((c == 0xf3 || c == 0xf4) && m_tails->at(data + i, length - i)) {
            marked.insert(tailIdAt(data + i, length - i));
            i += 3;
        }
    }
    std::vector<int> unmarked;
    m_tails->forEach([&](int id, const QByteArray &) {
        if (!marked.count(id))
            unmarked.push_back(id);
    });
    for (const int id : unmarked) {
        const QByteArray marker = tailMarker(id);
        SendScintilla(SCI_CLEARREPRESENTATION, reinterpret_cast<uintptr_t>(marker.constData()),
                      static_cast<const char *>(nullptr));
        m_tails->remove(id);
    }
}

void TMemo::forgetTails()
{
    m_tails->forEach([this](int id, const QByteArray &) {
        const QByteArray marker = tailMarker(id);
        SendScintilla(SCI_CLEARREPRESENTATION, reinterpret_cast<uintptr_t>(marker.constData()),
                      static_cast<const char *>(nullptr));
    });
    m_tails = std::make_unique<RowTails>();
}

qsizetype TMemo::lineCount() const
{
    flushPendingLines();
    const long rows = send(SCI_GETLINECOUNT);
    // An empty last row is no line.
    const long last = rows - 1;
    if (send(SCI_POSITIONFROMLINE, last) == send(SCI_GETLINEENDPOSITION, last))
        return rows - 1;
    return rows;
}

QByteArray TMemo::line(qsizetype index) const
{
    flushPendingLines();
    if (index < 0 || index >= lineCount())
        return {};
    return latin1FromUtf8(
        heldAt(send(SCI_POSITIONFROMLINE, index), send(SCI_GETLINEENDPOSITION, index)));
}

QString TMemo::lineText(qsizetype index) const
{
    flushPendingLines();
    if (index < 0 || index >= lineCount())
        return {};
    return heldText(heldAt(send(SCI_POSITIONFROMLINE, index), send(SCI_GETLINEENDPOSITION, index)));
}

QList<QByteArray> TMemo::lines() const
{
    flushPendingLines();
    const qsizetype count = lineCount();
    QList<QByteArray> result;
    result.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        result.append(
            latin1FromUtf8(heldAt(send(SCI_POSITIONFROMLINE, i), send(SCI_GETLINEENDPOSITION, i))));
    return result;
}

QString TMemo::toPlainText() const
{
    flushPendingLines();
    return heldText(heldAt(0, send(SCI_GETLENGTH)));
}

void TMemo::insertQuietly(const QByteArray &utf8)
{
    // No undo record (a received line is the record, not an edit of the user's) and no change
    // notice, which would cost time in proportion to the text before it.
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    send(SCI_SETUNDOCOLLECTION, 0);
    SendScintilla(SCI_APPENDTEXT, utf8.size(), utf8.constData());
    send(SCI_SETUNDOCOLLECTION, 1);
    // The user's own edits before it cannot be undone across it either, as after a load, and a
    // long-running log keeps no history of every batch.
    send(SCI_EMPTYUNDOBUFFER);
    send(SCI_SETMODEVENTMASK, EditNotices);
    --m_quiet;
}

void TMemo::replaceAll(const QByteArray &given)
{
    discardPendingLines();
    const long oldLength = send(SCI_GETLENGTH);
    const int oldChars = heard() ? int(accessibleOffsetOf(this, oldLength)) : 0;
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    send(SCI_SETUNDOCOLLECTION, 0);
    send(SCI_CLEARALL);
    send(SCI_SETSCROLLWIDTH, 1);
    --m_quiet;
    forgetTails();
    const QByteArray utf8 = rowsCut(given);
    insertQuietly(utf8);
    send(SCI_SETSAVEPOINT);
    if (heard()) {
        // Qt's own editors tell of removed text by its length, in spaces.
        if (oldChars > 0) {
            QAccessibleTextRemoveEvent removed(
                this, 0, QString(std::min(oldChars, int(AnnouncedChars)), u' '));
            QAccessible::updateAccessibility(&removed);
        }
        if (!utf8.isEmpty()) {
            QAccessibleTextInsertEvent inserted(
                this, 0,
                given.size() <= AnnouncedChars ? shownText(heldAt(0, utf8.size())) : QString());
            QAccessible::updateAccessibility(&inserted);
        }
    }
}

void TMemo::setLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    qsizetype size = 0;
    for (const QByteArray &line : lines)
        size += line.size() + 1;
    text.reserve(size);
    for (const QByteArray &line : lines) {
        appendLineUtf8(text, line);
        text += '\n';
    }
    replaceAll(text);
    send(SCI_DOCUMENTEND);
}

void TMemo::setPlainText(const QString &text)
{
    replaceAll(text.toUtf8());
    send(SCI_DOCUMENTSTART);
}

void TMemo::clear()
{
    replaceAll({});
    // The buffer's memory went back to the heap; the heap gives it back to the system.
    host::releaseFreeMemory();
}

void TMemo::appendLine(const QByteArray &line)
{
    appendLineUtf8(m_pending, line);
    m_pending += '\n';
    if (isSignalConnected(QMetaMethod::fromSignal(&TMemo::linesAppended))) {
        appendRows(m_pendingHeld, line);
    }
    if (m_flushTimer.isActive())
        return;
    // After a quiet spell the line goes out in the next pass of the event loop, together with
    // whatever else that pass brings; under a stream, one batch per interval.
    const qint64 wait = FlushIntervalMs - m_sinceFlush.elapsed();
    m_flushTimer.start(int(std::max<qint64>(0, wait)));
}

void TMemo::flushPendingLines() const
{
    if (!m_pending.isEmpty())
        const_cast<TMemo *>(this)->insertPendingLines();
}

void TMemo::discardPendingLines()
{
    m_flushTimer.stop();
    m_pending.clear();
    m_pendingHeld.clear();
}

bool TMemo::showsLastRow() const
{
    const long rows = send(SCI_GETLINECOUNT);
    return send(SCI_GETFIRSTVISIBLELINE) + send(SCI_LINESONSCREEN) >= rows;
}

qsizetype TMemo::caretRow() const
{
    flushPendingLines();
    return send(SCI_LINEFROMPOSITION, send(SCI_GETCURRENTPOS));
}

void TMemo::insertPendingLines()
{
    m_flushTimer.stop();
    if (m_pending.isEmpty())
        return;
    QByteArray pending;
    pending.swap(m_pending);
    QList<QByteArray> held;
    held.swap(m_pendingHeld);
    const long end = send(SCI_GETLENGTH);
    // The undo history ends with this batch, so a tail whose mark the user deleted can never
    // come back: its memory and its id go.
    if (m_tailsDeleted || m_tails->full())
        dropUnmarkedTails();
    QByteArray text = rowsCut(pending);
    if (end > 0) {
        const char last = char(send(SCI_GETCHARAT, end - 1));
        if (last != '\n' && last != '\r') // the user left text without a line end
            text.prepend('\n');
    }
    // The view follows the end only while it shows the end and nothing is selected. Once the
    // user has scrolled up to read, or selected something to copy, the lines go in below
    // without taking the view, the caret or the selection away; back at the end (Ctrl+End, or
    // the scroll bar) with nothing selected, the view follows again. A memo not shown has no
    // view to keep.
    const bool follow = send(SCI_GETSELECTIONEMPTY) && (!isVisible() || showsLastRow());
    auto *bar = qobject_cast<QuietScrollBar *>(verticalScrollBar());
    if (bar)
        bar->holdRepaints();
    insertQuietly(text);
    if (follow)
        send(SCI_GOTOPOS, send(SCI_GETLENGTH));
    if (bar)
        bar->releaseRepaints();
    if (heard()) {
        QAccessibleTextInsertEvent inserted(this, int(accessibleOffsetOf(this, end)),
                                            pending.size() <= AnnouncedChars
                                                ? shownText(heldAt(end, end + text.size()))
                                                : QString());
        QAccessible::updateAccessibility(&inserted);
    }
    m_sinceFlush.restart();
    if (!held.isEmpty())
        emit linesAppended(held);
}

void TMemo::onModified(int position, int type, const char *text, int length)
{
    if (m_quiet > 0 || length <= 0)
        return;
    // Where the markers behind the edit are is looked for again (a reader's offsets need it).
    const bool told = heard();
    const int offset = told ? int(accessibleOffsetOf(this, position)) : 0;
    m_tails->forgetFrom(position);
    if ((type & SC_MOD_BEFOREDELETE) && !m_tails->empty()) {
        const auto *deleted =
            reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, position, length));
        m_tailsDeleted = m_tailsDeleted || m_tails->marks(deleted, length);
    }
    if (!told)
        return;
    // The text as held, marks read as their rests, unless that is too long to tell.
    if (type & SC_MOD_BEFOREINSERT) {
        const bool tell = text && m_tails->expandedSize(text, length) <= AnnouncedChars;
        QAccessibleTextInsertEvent event(
            this, offset, tell ? shownText(m_tails->expanded(text, length)) : QString());
        QAccessible::updateAccessibility(&event);
    } else if (type & SC_MOD_BEFOREDELETE) {
        const auto *deleted =
            reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, position, length));
        const bool tell = m_tails->expandedSize(deleted, length) <= AnnouncedChars;
        QAccessibleTextRemoveEvent event(
            this, offset, tell ? shownText(m_tails->expanded(deleted, length)) : QString());
        QAccessible::updateAccessibility(&event);
    }
}

bool TMemo::heard()
{
    // The bridge is on, or something (a test, an in-process reader) has asked for the memo's
    // text: only then are offsets worth finding. They are found through the index that the
    // accessible text builds when it is made.
    if (m_asked)
        return true;
    if (!QAccessible::isActive())
        return false;
    QAccessible::queryAccessibleInterface(this);
    return m_asked;
}

void TMemo::onUpdateUi()
{
    if (!heard())
        return;
    const long caret = send(SCI_GETCURRENTPOS);
    const long anchor = send(SCI_GETANCHOR);
    if (caret == m_toldCaret && anchor == m_toldAnchor)
        return;
    m_toldCaret = caret;
    m_toldAnchor = anchor;
    const int offset = int(accessibleOffsetOf(this, caret));
    if (caret != anchor) {
        QAccessibleTextSelectionEvent selected(
            this, int(accessibleOffsetOf(this, std::min(caret, anchor))),
            int(accessibleOffsetOf(this, std::max(caret, anchor))));
        selected.setCursorPosition(offset);
        QAccessible::updateAccessibility(&selected);
    }
    QAccessibleTextCursorEvent moved(this, offset);
    QAccessible::updateAccessibility(&moved);
}

void TMemo::moveCursor(QTextCursor::MoveOperation operation, QTextCursor::MoveMode mode)
{
    flushPendingLines();
    const bool keep = mode == QTextCursor::KeepAnchor;
    const long caret = send(SCI_GETCURRENTPOS);
    const long row = send(SCI_LINEFROMPOSITION, caret);
    long target = caret;
    switch (operation) {
    case QTextCursor::Start:
        target = 0;
        break;
    case QTextCursor::End:
        target = send(SCI_GETLENGTH);
        break;
    case QTextCursor::StartOfBlock:
    case QTextCursor::StartOfLine:
        target = send(SCI_POSITIONFROMLINE, row);
        break;
    case QTextCursor::EndOfBlock:
    case QTextCursor::EndOfLine:
        target = send(SCI_GETLINEENDPOSITION, row);
        break;
    case QTextCursor::PreviousBlock:
    case QTextCursor::Up:
        target = row > 0 ? send(SCI_POSITIONFROMLINE, row - 1) : caret;
        break;
    case QTextCursor::NextBlock:
    case QTextCursor::Down:
        target = row + 1 < send(SCI_GETLINECOUNT) ? send(SCI_POSITIONFROMLINE, row + 1) : caret;
        break;
    case QTextCursor::Left:
    case QTextCursor::PreviousCharacter:
        target = send(SCI_POSITIONBEFORE, caret);
        break;
    case QTextCursor::Right:
    case QTextCursor::NextCharacter:
        target = send(SCI_POSITIONAFTER, caret);
        break;
    default:
        break;
    }
    if (keep)
        send(SCI_SETSEL, send(SCI_GETANCHOR), target);
    else
        send(SCI_GOTOPOS, target);
    send(SCI_SCROLLCARET);
}

void TMemo::keyPressEvent(QKeyEvent *event)
{
    flushPendingLines();
    if (event == QKeySequence::Paste) {
        paste();
        event->accept();
        return;
    }
    QsciScintilla::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event)
{
    flushPendingLines();
    QsciScintilla::inputMethodEvent(event);
}

void TMemo::mousePressEvent(QMouseEvent *event)
{
    flushPendingLines();
    // A middle click pastes the selection of another window where it is made; the editor's own
    // paste would end the text at its first NUL.
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection() && !isReadOnly()) {
        const QPoint at = event->position().toPoint();
        const long position = send(SCI_POSITIONFROMPOINT, at.x(), at.y());
        send(SCI_SETEMPTYSELECTION, position);
        insertAtCaret(clipboard->text(QClipboard::Selection));
        event->accept();
        return;
    }
    QsciScintilla::mousePressEvent(event);
}

void TMemo::paste()
{
    flushPendingLines();
    if (!isReadOnly())
        insertAtCaret(QGuiApplication::clipboard()->text());
}

void TMemo::insertAtCaret(const QString &text)
{
    // Line ends as the editor's own (LF), one undo step, in place of the selection.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(u'\r', u'\n');
    const QByteArray utf8 = rowsCut(shown.toUtf8());
    send(SCI_BEGINUNDOACTION);
    send(SCI_CLEAR);
    SendScintilla(SCI_ADDTEXT, utf8.size(), utf8.constData());
    send(SCI_ENDUNDOACTION);
    send(SCI_SCROLLCARET);
}

QMimeData *TMemo::toMimeData(const QByteArray &text, bool rectangular) const
{
    // The editor hands over a copy with every NUL made a space, for the C strings of other
    // clipboards; Qt's clipboard takes them as they are.
    const long start = send(SCI_GETSELECTIONSTART);
    const long end = send(SCI_GETSELECTIONEND);
    if (!rectangular && end - start == text.size()) {
        auto *data = new QMimeData;
        data->setText(heldText(heldAt(start, end)));
        return data;
    }
    return QsciScintilla::toMimeData(text, rectangular);
}

QByteArray TMemo::fromMimeData(const QMimeData *source, bool &rectangular) const
{
    flushPendingLines(); // a paste or a drop goes into the text as it is now
    const QByteArray utf8 = QsciScintilla::fromMimeData(source, rectangular);
    return rectangular ? utf8 : const_cast<TMemo *>(this)->rowsCut(utf8);
}

bool TMemo::focusNextPrevChild(bool next)
{
    // The editor keeps Tab for itself; a log hands it on.
    return QWidget::focusNextPrevChild(next);
}

void TMemo::contextMenuEvent(QContextMenuEvent *event)
{
    // Its undo, cut and paste act on the text as it is now.
    flushPendingLines();
    QMenu *menu = createStandardContextMenu();
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (!actions().isEmpty()) {
        menu->addSeparator();
        menu->addActions(actions());
    }
    menu->popup(event->globalPos());
}

void TMemo::setFont(const QFont &font)
{
    QWidget::setFont(font); // and changeEvent passes it on to the text
}

void TMemo::changeEvent(QEvent *event)
{
    QsciScintilla::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyFont();
}

void TMemo::applyFont()
{
    // The text follows the memo's own font, also one its window passes down to it.
    const QFont f = font();
    const QByteArray family = QFontInfo(f).family().toUtf8();
    SendScintilla(SCI_STYLESETFONT, STYLE_DEFAULT, family.constData());
    const qreal points = f.pointSizeF() > 0 ? f.pointSizeF() : QFontInfo(f).pointSizeF();
    send(SCI_STYLESETSIZEFRACTIONAL, STYLE_DEFAULT, long(points * int(SC_FONT_SIZE_MULTIPLIER)));
    send(SCI_STYLESETWEIGHT, STYLE_DEFAULT, f.weight());
    send(SCI_STYLESETITALIC, STYLE_DEFAULT, f.italic());
    send(SCI_STYLECLEARALL); // every other style, the marks of control bytes too
}

void TMemo::useNewDocument(long bytes)
{
    // A document without a style byte for every character: the log has one style, and the
    // style bytes would double its memory. Its code page, line ends and undo are its own.
    const long document = send(SCI_CREATEDOCUMENT, bytes, long(SC_DOCUMENTOPTION_STYLES_NONE));
    SendScintilla(SCI_SETDOCPOINTER, 0, reinterpret_cast<void *>(document));
    send(SCI_RELEASEDOCUMENT, 0, document);
    send(SCI_SETCODEPAGE, SC_CP_UTF8);
    send(SCI_SETEOLMODE, SC_EOL_LF);
    if (m_asked)
        send(SCI_ALLOCATELINECHARACTERINDEX, SC_LINECHARACTERINDEX_UTF16);
}

} // namespace platform
