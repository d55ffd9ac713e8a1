#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTextCursor>
#include <QTimer>

#include <Qsci/qsciscintilla.h>

#include <memory>
#include <vector>

namespace platform {

namespace memo_detail {
class RowTails;
} // namespace memo_detail

// The log memo. Its lines are its text split at line ends; a text that ends with a line end
// has no empty line behind it, and an empty memo has no lines. Every byte is one ISO 8859-1
// character, so a line read back is the bytes that went in. An appended line or one set by
// setLines is one row up to its LF or CR LF: a CR inside it stays in the row, shown as a mark
// and saved as the CR it is; in a file, a text set as a whole or a paste, CR, LF and CR LF each
// end a row, as in any text editor. Tab moves on to the next control: a log has no use for tab
// characters, and the keyboard must be able to leave it.
//
// The text lives in a Scintilla editor: a gap buffer with a line index, in which only the rows
// in view are laid out and drawn, so a log of millions of lines costs little more than its
// bytes and stays quick to scroll, resize and clear. The buffer holds UTF-8, which for the
// bytes of a log (mostly ASCII) is the bytes themselves: that way a character the user types
// or pastes that ISO 8859-1 cannot hold ("€") is kept as typed, and the save or send that
// would have to change it refuses instead (refuseNonLatin1). NUL and the other control bytes
// show as marks; assistive technology reads a NUL as U+2400, since it takes text as C strings.
// A row of more than a few thousand characters shows its start and then one mark for the rest,
// which the editor would otherwise lay out whole at every paint; everything that reads the text
// (the lines, Save, a copy, assistive technology) reads the rest in the mark's place.
//
// Appended lines reach the editor in batches, at most one per FlushIntervalMs: one insertion,
// one scroll and one paint for all the lines of a batch. Every read (the line functions, the
// text, the caret) and every edit by the user takes the waiting lines in first, so a handler
// never sees a stale memo.
//
// Actions added to the memo (QWidget::addAction) follow the editor's own in its context menu.
class TMemo : public QsciScintilla {
    Q_OBJECT
public:
    // A line waits no longer than this before it is shown; a line after a quiet spell is
    // shown in the next pass of the event loop.
    static constexpr int FlushIntervalMs = 30;

    explicit TMemo(QWidget *parent = nullptr);
    ~TMemo() override;

    QList<QByteArray> lines() const;
    qsizetype lineCount() const;
    QByteArray line(qsizetype index) const;
    // The line as held, also any character the user typed that ISO 8859-1 cannot hold.
    QString lineText(qsizetype index) const;
    void setLines(const QList<QByteArray> &lines); // the caret at the end

    // Appends the line and a line end. While the view shows the end of the text and nothing is
    // selected, the view follows and the caret then rests on the empty last row; otherwise the
    // view, the caret and the selection stay where they are. A text the user left without a
    // line end is ended first, so the line always starts a row of its own.
    void appendLine(const QByteArray &line);

    // Replaces the text with the file's lines (CR, LF and CR LF each end one), the caret and
    // the view at its start. The memo is unchanged when the file cannot be read.
    void loadFromFile(const QString &path);
    // Every line followed by CR LF, straight from the editor's buffer. Throws as
    // refuseNonLatin1 does, and as saveTextLines does when the file cannot be written.
    void saveToFile(const QString &path) const;

    // Throws std::runtime_error naming the line and the first character of the text that
    // ISO 8859-1 cannot hold, followed by the outcome ("Nothing was saved.").
    void refuseNonLatin1(const QString &outcome) const;

    void clear() override;
    // Pastes the clipboard's text at the caret as it is, NULs too.
    void paste() override;
    // A new text as a whole (no undo back to the old one), the caret at its start.
    void setPlainText(const QString &text);
    // The text as held, rows as the text ends them.
    QString toPlainText() const;

    void setFont(const QFont &font);
    // The caret moves as QTextCursor would move it; the view follows the caret.
    void moveCursor(QTextCursor::MoveOperation operation,
                    QTextCursor::MoveMode mode = QTextCursor::MoveAnchor);
    // The caret's row (from 0), and whether the view shows the last row.
    qsizetype caretRow() const;
    bool showsLastRow() const;

    // Shows the waiting lines now.
    void flushPendingLines() const;
    bool hasPendingLines() const { return !m_pending.isEmpty(); }

    // Raw Scintilla messages for what the class does not wrap.
    long send(unsigned message, unsigned long wParam = 0, long lParam = 0) const;

signals:
    // Appended lines that have just been shown, as held and one per row, which is what a save
    // writes for them. Never the user's typing, nor a text set or loaded as a whole.
    void linesAppended(const QList<QByteArray> &lines);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    QByteArray fromMimeData(const QMimeData *source, bool &rectangular) const override;
    QMimeData *toMimeData(const QByteArray &text, bool rectangular) const override;

private:
    friend class MemoAccessible;
    void discardPendingLines();
    void insertPendingLines();
    // Replaces the whole text with UTF-8 bytes, as a new text: no undo, no change events.
    void replaceAll(const QByteArray &utf8);
    // The text as the buffer holds it, long rows cut behind their markers, which are shown.
    QByteArray rowsCut(const QByteArray &utf8);
    void showTails(const std::vector<int> &ids);
    void forgetTails(); // with the text they belonged to
    void dropUnmarkedTails();
    void useNewDocument(long bytes);            // in place of the one shown, empty
    void insertQuietly(const QByteArray &utf8); // at the end
    void insertAtCaret(const QString &text);    // as the user's edit
    bool heard();                               // by assistive technology
    void applyFont();
    void onModified(int position, int type, const char *text, int length);
    void onUpdateUi();
    QByteArray bytesAt(long from, long to) const; // UTF-8, as held in the buffer
    QByteArray heldAt(long from, long to) const;  // the same with every tail in its place

    std::unique_ptr<memo_detail::RowTails> m_tails;
    bool m_tailsDeleted = false;     // the user deleted a mark since the last batch
    QByteArray m_pending;            // UTF-8 lines, each with its line end
    QList<QByteArray> m_pendingHeld; // their rows as given, only while linesAppended is heard
    QTimer m_flushTimer;
    QElapsedTimer m_sinceFlush;
    int m_quiet = 0;       // insertions of our own under way: no change events for them
    bool m_asked = false;  // assistive technology has asked for the memo's accessible text
    long m_toldCaret = -1; // where assistive technology was last told the caret is
    long m_toldAnchor = -1;
};

} // namespace platform
