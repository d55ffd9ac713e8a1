#include "gui/Memo.h"
#include "gui/MemoText.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using platform::TMemo;
using Sci = QsciScintillaBase;

namespace {

QString accessibleText(QWidget *widget)
{
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(widget)->textInterface();
    return text->text(0, text->characterCount());
}

// The row as assistive technology reads it: a NUL would end its string.
QString shownRow(const QByteArray &line)
{
    QString row = QString::fromLatin1(line);
    row.replace(QChar(0), QChar(0x2400));
    return row;
}

QByteArray longLine(qsizetype size)
{
    QByteArray line(size, 'x');
    for (qsizetype i = 0; i < size; i += 7)
        line[i] = char('a' + i % 26);
    return line;
}

// Where the user is in a log that has filled its view, before more lines arrive.
enum class Place {
    AtEnd,
    ScrolledUp,           // the caret left at the end, as the wheel or the scroll bar leave it
    ScrolledUpCaretAbove, // the caret put on a row of the view first
    SelectionAtEnd,       // rows selected without scrolling
    SelectionFromEnd,     // selected from the end up, so that one end of it is the text's end
    SelectionScrolledUp,
};
enum class Back { CtrlEnd, ScrollBar };

} // namespace

class TestMemo : public QObject {
    Q_OBJECT
private slots:
    void linesFollowTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("empty memo") << QString() << QList<QByteArray>{};
        QTest::newRow("no line end") << "A" << QList<QByteArray>{"A"};
        QTest::newRow("ends with line end") << "A\n" << QList<QByteArray>{"A"};
        QTest::newRow("empty row below a line") << "A\n\n" << QList<QByteArray>{"A", ""};
        QTest::newRow("only a line end") << "\n" << QList<QByteArray>{""};
        QTest::newRow("CR LF is one end") << "A\r\nB" << QList<QByteArray>{"A", "B"};
    }
    void linesFollowTheText()
    {
        QFETCH(QString, text);
        QFETCH(QList<QByteArray>, lines);
        TMemo memo;
        memo.setPlainText(text);
        QCOMPARE(memo.lines(), lines);
        QCOMPARE(memo.lineCount(), lines.size());
    }

    void appendedLinesCountAndLeaveTheCaretOnAnEmptyRow()
    {
        TMemo memo;
        memo.appendLine("one");
        memo.appendLine("");
        memo.appendLine("three");
        QCOMPARE(memo.lines(), (QList<QByteArray>{"one", "", "three"}));
        QCOMPARE(memo.line(2), QByteArray("three"));
        QCOMPARE(memo.caretRow(), 3);
        QCOMPARE(memo.send(Sci::SCI_GETCURRENTPOS), memo.send(Sci::SCI_GETLENGTH));
    }

    void appendedLineStartsARowOfItsOwn_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("empty memo") << QString() << QList<QByteArray>{"A visible"};
        QTest::newRow("text without line end")
            << "typed" << QList<QByteArray>{"typed", "A visible"};
        QTest::newRow("text with line end") << "typed\n" << QList<QByteArray>{"typed", "A visible"};
        QTest::newRow("empty row kept") << "typed\n\n"
                                        << QList<QByteArray>{"typed", "", "A visible"};
    }
    void appendedLineStartsARowOfItsOwn()
    {
        QFETCH(QString, before);
        QFETCH(QList<QByteArray>, lines);
        TMemo memo;
        memo.setPlainText(before);
        memo.appendLine("A visible");
        QCOMPARE(memo.lines(), lines);
        QCOMPARE(memo.caretRow(), lines.size());
    }

    void typingWhileLinesWaitKeepsTheOrder()
    {
        TMemo memo;
        memo.show();
        memo.appendLine("first");
        QVERIFY(memo.hasPendingLines());
        QTest::keyClicks(&memo, "typed"); // the caret was left behind the waiting line
        memo.appendLine("report");
        QCOMPARE(memo.lines(), (QList<QByteArray>{"first", "typed", "report"}));
    }

    void undoTakesBackTypingButNoAppendedLine()
    {
        TMemo memo;
        memo.show();
        QTest::keyClicks(&memo, "typed");
        memo.appendLine("from the board");
        memo.appendLine("and more");
        memo.flushPendingLines();
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"typed", "from the board", "and more"}));
        QTest::keyClicks(&memo, "note");
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"typed", "from the board", "and more"}));
        QVERIFY(!memo.isUndoAvailable());
    }

    void copyOffersPlainText()
    {
        TMemo memo;
        memo.appendLine("one");
        memo.appendLine(QByteArray(100000, 'x'));
        memo.flushPendingLines();
        memo.selectAll();
        memo.copy();
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        QCOMPARE(copied->formats(), QStringList{"text/plain"});
        QCOMPARE(copied->text(), "one\n" + QString(100000, 'x') + "\n");
    }

    void waitingLinesGoOutTogetherWithoutARead()
    {
        TMemo memo;
        for (int i = 0; i < 100; ++i)
            memo.appendLine(QByteArray::number(i));
        // The editor's own length, so that looking does not take the lines in.
        QCOMPARE(memo.send(Sci::SCI_GETLENGTH), 0);
        QTRY_VERIFY(!memo.hasPendingLines());
        QCOMPARE(memo.send(Sci::SCI_GETLINECOUNT), 101);
        QCOMPARE(memo.line(99), QByteArray("99"));
    }

    void streamedLinesShowAsTheyAre_data()
    {
        QTest::addColumn<int>("bursts");
        QTest::addColumn<int>("linesPerBurst"); // at most; bursts vary from 1 line up
        QTest::addColumn<int>("height");        // of the memo
        QTest::newRow("a few lines, rows fit") << 16 << 5 << 150;
        QTest::newRow("a few lines, half a row more") << 16 << 5 << 156;
        QTest::newRow("batches longer than the view") << 16 << 60 << 150;
        QTest::newRow("batches longer than the view, half a row more") << 16 << 60 << 156;
    }

    void streamedLinesShowAsTheyAre()
    {
        // What is on the screen, batch after batch, must be what a fresh paint of the memo
        // gives: rows copied up by the scroll and rows drawn anew have to fit together.
        QFETCH(int, bursts);
        QFETCH(int, linesPerBurst);
        QFETCH(int, height);
        TMemo memo;
        memo.setCaretWidth(0); // a blinking caret would differ between the two pictures
        memo.resize(300, height);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        int number = 0;
        for (int burst = 0; burst < bursts; ++burst) {
            for (int i = 0; i <= burst % linesPerBurst; ++i)
                memo.appendLine("line " + QByteArray::number(number++) + " gyp|");
            QTRY_VERIFY(!memo.hasPendingLines());
            QTest::qWait(5); // its paint
        }
        const QImage shown = memo.screen()->grabWindow(memo.winId()).toImage();
        const QImage drawn = memo.grab().toImage();
        QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
                 drawn.convertToFormat(QImage::Format_RGB32));

        // The vertical scroll bar knows all of the text, and the view rests at its end.
        TMemo loaded;
        loaded.resize(memo.size());
        loaded.show();
        QVERIFY(QTest::qWaitForWindowExposed(&loaded));
        loaded.setLines(memo.lines());
        QCOMPARE(memo.verticalScrollBar()->maximum(), loaded.verticalScrollBar()->maximum());
        QCOMPARE(memo.verticalScrollBar()->value(), loaded.verticalScrollBar()->value());
        QVERIFY(memo.showsLastRow());
    }

    void scrollBarsComeAndGoWithTheText()
    {
        TMemo memo;
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QVERIFY(!memo.verticalScrollBar()->isVisible());
        QVERIFY(!memo.horizontalScrollBar()->isVisible());

        for (int i = 0; i < 50; ++i)
            memo.appendLine("a line");
        memo.appendLine(QByteArray(400, 'w'));
        memo.flushPendingLines();
        QTRY_VERIFY(memo.verticalScrollBar()->isVisible());
        QTRY_VERIFY(memo.horizontalScrollBar()->isVisible());

        memo.clear();
        QTRY_VERIFY(!memo.verticalScrollBar()->isVisible());
        QTRY_VERIFY(!memo.horizontalScrollBar()->isVisible());
    }

    void horizontalBarShowsWhereTheViewIs()
    {
        TMemo memo;
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        for (int i = 0; i < 200; ++i)
            memo.appendLine("a wide row " + QByteArray(i % 50 * 3, 'w') + " end");
        QTRY_VERIFY(!memo.hasPendingLines());
        QTest::qWait(50);
        QCOMPARE(memo.horizontalScrollBar()->value(), int(memo.send(Sci::SCI_GETXOFFSET)));
        QCOMPARE(memo.send(Sci::SCI_GETXOFFSET), 0);
    }

    void viewFollowsTheEndOrKeepsThePlace_data()
    {
        QTest::addColumn<Place>("place");
        QTest::addColumn<Back>("back");
        QTest::newRow("at the end") << Place::AtEnd << Back::CtrlEnd;
        QTest::newRow("scrolled up, back by Ctrl+End") << Place::ScrolledUp << Back::CtrlEnd;
        QTest::newRow("scrolled up, back by the scroll bar")
            << Place::ScrolledUp << Back::ScrollBar;
        QTest::newRow("caret above, scrolled up, back by the scroll bar")
            << Place::ScrolledUpCaretAbove << Back::ScrollBar;
        QTest::newRow("selection at the end") << Place::SelectionAtEnd << Back::CtrlEnd;
        QTest::newRow("selection from the end up") << Place::SelectionFromEnd << Back::CtrlEnd;
        QTest::newRow("selection scrolled up") << Place::SelectionScrolledUp << Back::CtrlEnd;
    }
    void viewFollowsTheEndOrKeepsThePlace()
    {
        QFETCH(Place, place);
        QFETCH(Back, back);
        TMemo memo;
        memo.setCaretWidth(0); // a blinking caret would differ between two pictures
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QScrollBar *bar = memo.verticalScrollBar();
        int number = 0;
        // Through the batching, as received lines come: a short batch and one longer than the
        // view is high.
        const auto stream = [&] {
            for (const int size : {3, 40}) {
                for (int i = 0; i < size; ++i)
                    memo.appendLine("line " + QByteArray::number(number++));
                QTRY_VERIFY(!memo.hasPendingLines());
            }
        };
        // The editor's own caret and top row, so that looking does not take waiting lines in.
        const auto caret = [&memo] { return memo.send(Sci::SCI_GETCURRENTPOS); };
        const auto anchorOf = [&memo] { return memo.send(Sci::SCI_GETANCHOR); };
        const auto topRow = [&memo] { return memo.send(Sci::SCI_GETFIRSTVISIBLELINE); };
        const auto follows = [&] {
            return caret() == memo.send(Sci::SCI_GETLENGTH) && anchorOf() == caret() &&
                   memo.showsLastRow();
        };
        const auto rowStart = [&memo](long row) {
            return memo.send(Sci::SCI_POSITIONFROMLINE, row);
        };
        const auto select = [&memo](long anchor, long position) {
            memo.send(Sci::SCI_SETSEL, anchor, position);
        };
        for (int i = 0; i < 200; ++i)
            memo.appendLine("line " + QByteArray::number(number++));
        memo.flushPendingLines();
        QVERIFY(follows());

        switch (place) {
        case Place::AtEnd:
            break;
        case Place::ScrolledUp:
            bar->setValue(50);
            break;
        case Place::ScrolledUpCaretAbove:
            select(rowStart(196) + 2, rowStart(196) + 2);
            bar->setValue(50);
            break;
        case Place::SelectionAtEnd:
            select(rowStart(195) + 2, rowStart(197) + 4);
            break;
        case Place::SelectionFromEnd:
            select(memo.send(Sci::SCI_GETLENGTH), rowStart(193) + 1);
            break;
        case Place::SelectionScrolledUp:
            select(rowStart(20), rowStart(22) + 3);
            bar->setValue(15);
            break;
        }
        const long anchor = anchorOf();
        const long position = caret();
        const long top = topRow();
        const int value = bar->value();
        const QString selected = memo.selectedText();

        stream();
        if (place == Place::AtEnd) {
            QVERIFY(follows());
            return;
        }
        QCOMPARE(bar->value(), value);
        QCOMPARE(topRow(), top);
        QCOMPARE(anchorOf(), anchor);
        QCOMPARE(caret(), position);
        QCOMPARE(memo.selectedText(), selected);
        // And the screen shows the place kept.
        QTest::qWait(5); // its paint
        QCOMPARE(
            memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32),
            memo.grab().toImage().convertToFormat(QImage::Format_RGB32));
        if (anchor != position) {
            memo.copy();
            QCOMPARE(QGuiApplication::clipboard()->text(), selected);
        }

        if (back == Back::CtrlEnd)
            QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
        else
            bar->setValue(bar->maximum());
        stream();
        QVERIFY(follows());
    }

    void textFollowsTheMemosFont()
    {
        // Tolvane gives its memo a font of its own after the memo is made.
        TMemo memo;
        const QFont courier(QStringLiteral("Courier New"), 8);
        memo.setFont(courier);
        QCOMPARE(memo.send(Sci::SCI_STYLEGETSIZEFRACTIONAL, Sci::STYLE_DEFAULT), 800);
        QByteArray family(256, '\0');
        memo.SendScintilla(Sci::SCI_STYLEGETFONT, Sci::STYLE_DEFAULT, family.data());
        QCOMPARE(QString::fromUtf8(family.constData()), QFontInfo(courier).family());
        // The marks of control bytes in the same font.
        QCOMPARE(memo.send(Sci::SCI_STYLEGETSIZEFRACTIONAL, Sci::STYLE_CONTROLCHAR), 800);
    }

    void replacingTheTextDropsWaitingLines()
    {
        TMemo memo;
        memo.appendLine("gone");
        memo.clear();
        memo.appendLine("gone too");
        memo.setPlainText("kept\n");
        QTest::qWait(3 * TMemo::FlushIntervalMs);
        QCOMPARE(memo.lines(), QList<QByteArray>{"kept"});
        memo.appendLine("after");
        memo.setLines({"loaded"});
        QTest::qWait(3 * TMemo::FlushIntervalMs);
        QCOMPARE(memo.lines(), QList<QByteArray>{"loaded"});
    }

    void tabMovesToTheNextControl()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *memo = new TMemo(&window);
        auto *edit = new QLineEdit(&window);
        layout->addWidget(memo);
        layout->addWidget(edit);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        memo->setFocus();
        memo->appendLine("log");
        QTest::keyClick(memo, Qt::Key_Tab);
        QVERIFY(edit->hasFocus());
        QCOMPARE(memo->lines(), QList<QByteArray>{"log"});
    }

    void everyByteButLfSurvives()
    {
        QByteArray line;
        for (int b = 0; b < 256; ++b)
            if (b != '\n')
                line += char(b);
        TMemo memo;
        memo.appendLine(line);
        QCOMPARE(memo.lines(), QList<QByteArray>{line});
        QCOMPARE(memo.lineText(0), QString::fromLatin1(line));
    }

    void heldTextSurvivesHowItGetsIn_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("how");
        QByteArray nuls = longLine(1 << 20);
        for (const qsizetype at : {qsizetype(0), qsizetype(4095), qsizetype(1 << 19)})
            nuls[at] = '\0';
        const QList<std::pair<const char *, QByteArray>> lines{
            {"NUL inside", QByteArray("a\0b\0c", 5)},
            {"NULs only", QByteArray(3, '\0')},
            {"upper half", QByteArray("\xa0\xe9\xff\x80\x9f")},
            {"1 MiB", longLine(1 << 20)},
            {"1 MiB with NULs", nuls},
        };
        for (const auto &[name, line] : lines)
            for (const char *how : {"appended", "set", "pasted", "file"})
                QTest::addRow("%s, %s", name, how) << line << QString::fromLatin1(how);
    }
    void heldTextSurvivesHowItGetsIn()
    {
        // However a line gets in, the memo gives back its bytes (its lines, its text, Save,
        // a copy), while assistive technology gets it with a NUL it can read.
        QFETCH(QByteArray, line);
        QFETCH(QString, how);
        TMemo memo;
        memo.show();
        QTemporaryDir dir;
        if (how == "appended") {
            memo.appendLine(line);
            memo.flushPendingLines();
        } else if (how == "set") {
            memo.setLines({line});
        } else if (how == "pasted") {
            QGuiApplication::clipboard()->setText(QString::fromLatin1(line));
            memo.paste();
        } else {
            QFile file(dir.filePath("loaded.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(line + "\r\n");
            file.close();
            memo.loadFromFile(file.fileName());
        }
        // The editor lays out a row whole whenever it draws it: it holds a bounded part of a
        // long one.
        QVERIFY(memo.send(Sci::SCI_LINELENGTH, 0) <= 8192);
        QCOMPARE(memo.lines(), QList<QByteArray>{line});
        QCOMPARE(memo.lineText(0), QString::fromLatin1(line));
        const QString ending = how == "pasted" ? QString()
                               : how == "file" ? QStringLiteral("\r\n")
                                               : QStringLiteral("\n");
        QCOMPARE(memo.toPlainText(), QString::fromLatin1(line) + ending);

        const QString path = dir.filePath("saved.txt");
        memo.saveToFile(path);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), line + "\r\n");

        memo.selectAll();
        memo.copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(line) + ending);

        QCOMPARE(accessibleText(&memo), shownRow(line) + ending);
    }

    void aCrInsideALineStaysInItsRow_data()
    {
        QTest::addColumn<QByteArray>("appended");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("inside") << QByteArray("a\rb") << QList<QByteArray>{"a\rb"};
        QTest::newRow("at the end") << QByteArray("ends\r") << QList<QByteArray>{"ends\r"};
        QTest::newRow("alone") << QByteArray("\r") << QList<QByteArray>{"\r"};
        QTest::newRow("before CR LF") << QByteArray("a\r\r\nb") << QList<QByteArray>{"a\r", "b"};
        QTest::newRow("behind LF") << QByteArray("a\n\rb") << QList<QByteArray>{"a", "\rb"};
        QTest::newRow("CR LF ends a row") << QByteArray("a\r\nb") << QList<QByteArray>{"a", "b"};
    }
    void aCrInsideALineStaysInItsRow()
    {
        // A board's line may carry a CR inside it: it is one line, read back, written to the
        // board's card and saved with the CR as received, and shown as a mark in its row.
        QFETCH(QByteArray, appended);
        QFETCH(QList<QByteArray>, lines);
        TMemo memo;
        memo.show();
        memo.appendLine(appended);
        memo.appendLine("next");
        lines.append("next");
        QCOMPARE(memo.lines(), lines);
        QCOMPARE(memo.send(Sci::SCI_GETLINECOUNT), lines.size() + 1);
        QCOMPARE(memo.lineText(0), QString::fromLatin1(lines[0]));

        QTemporaryDir dir;
        const QString path = dir.filePath("saved.txt");
        memo.saveToFile(path);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QByteArray expected;
        for (const QByteArray &line : lines)
            expected += line + "\r\n";
        QCOMPARE(saved.readAll(), expected);

        memo.setLines(lines);
        QCOMPARE(memo.lines(), lines);
        QString shown = QString::fromLatin1(expected).replace("\r\n", "\n");
        shown.replace(u'\r', QChar(0x240d));
        QCOMPARE(accessibleText(&memo), shown);
    }

    void aLongRowsRestFollowsItsMark()
    {
        // The rest of a long row waits behind one mark in the editor, and goes where the mark
        // goes: deleted with it, back with undo, read in its place by assistive technology.
        QByteArray row = longLine(100000);
        row[50000] = '\0';
        row[60000] = '\xe9';
        TMemo memo;
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        memo.appendLine("one");
        memo.appendLine(row);
        memo.appendLine("three");
        memo.flushPendingLines();
        const QList<QByteArray> lines{"one", row, "three"};
        QCOMPARE(memo.lines(), lines);

        QAccessibleTextInterface *text =
            QAccessible::queryAccessibleInterface(&memo)->textInterface();
        const QString shown = shownRow(row);
        QCOMPARE(text->characterCount(), 4 + shown.size() + 1 + 6);
        QCOMPARE(text->text(4 + 49990, 4 + 60010), shown.mid(49990, 10020));
        QCOMPARE(text->text(4 + 99990, 4 + 100000 + 4), shown.mid(99990) + "\nthr");
        int start = 0;
        int end = 0;
        QCOMPARE(text->textAtOffset(4 + 50000, QAccessible::CharBoundary, &start, &end),
                 QStringLiteral("\u2400"));
        QCOMPARE(start, 4 + 50000);
        QCOMPARE(text->textAfterOffset(4 + 60000, QAccessible::CharBoundary, &start, &end),
                 shown.mid(60001, 1));
        int rowStart = 0;
        int rowEnd = 0;
        QCOMPARE(text->textAtOffset(4 + 70000, QAccessible::LineBoundary, &rowStart, &rowEnd),
                 shown + "\n");
        QCOMPARE(rowEnd, 4 + int(shown.size()) + 1);
        // The caret behind the row, as a reader sets it, and where the reader hears it.
        text->setCursorPosition(rowEnd);
        QCOMPARE(memo.caretRow(), 2);
        QCOMPARE(text->cursorPosition(), rowEnd);

        // The user selects the row's end, mark included, and deletes it; then takes it back.
        memo.send(Sci::SCI_SETSEL, memo.send(Sci::SCI_POSITIONFROMLINE, 1) + 10,
                  memo.send(Sci::SCI_GETLINEENDPOSITION, 1));
        QTest::keyClick(&memo, Qt::Key_Delete);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"one", row.left(10), "three"}));
        QCOMPARE(text->characterCount(), 4 + 10 + 1 + 6);
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lines(), lines);
        QCOMPARE(text->characterCount(), 4 + shown.size() + 1 + 6);
        // Typing at the row's start moves it on.
        memo.send(Sci::SCI_GOTOPOS, memo.send(Sci::SCI_POSITIONFROMLINE, 1));
        QTest::keyClicks(&memo, "> ");
        QCOMPARE(memo.line(1), "> " + row);
        QCOMPARE(text->text(4 + 2 + 99990, 4 + 2 + 100000), shown.mid(99990));

        memo.selectAll();
        memo.copy();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("one\n> ") + QString::fromLatin1(row) + "\nthree\n");

        // Deleted for good once the next line has come, past which no undo reaches: the rest
        // is let go, and its mark shows nothing any more.
        const QByteArray mark = memo.text(1).trimmed().right(2).toUtf8();
        QCOMPARE(mark.size(), 4);
        const auto shownAs = [&memo, &mark] {
            QByteArray shown(64, '\0');
            memo.SendScintilla(Sci::SCI_GETREPRESENTATION, mark.constData(), shown.data());
            return QByteArray(shown.constData());
        };
        QVERIFY(shownAs().startsWith("\u2026"));
        memo.send(Sci::SCI_SETSEL, memo.send(Sci::SCI_POSITIONFROMLINE, 1),
                  memo.send(Sci::SCI_POSITIONFROMLINE, 2));
        QTest::keyClick(&memo, Qt::Key_Delete);
        memo.appendLine("four");
        memo.flushPendingLines();
        QCOMPARE(memo.lines(), (QList<QByteArray>{"one", "three", "four"}));
        QCOMPARE(shownAs(), QByteArray());
    }

    void aCharacterBeyondLatin1IsKeptAndRefused()
    {
        // Typed or pasted, it stays as the user gave it, through undo and redo, and what would
        // have to write it as a byte refuses, naming it and its line.
        TMemo memo;
        memo.show();
        memo.setLines({"first", "second"});
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("5 €"));
        QCoreApplication::sendEvent(&memo, &typed);
        QCOMPARE(memo.lineText(2), QStringLiteral("5 €"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lineCount(), 2);
        QTest::keyClick(&memo, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(memo.lineText(2), QStringLiteral("5 €"));

        QTemporaryDir dir;
        const QString path = dir.filePath("saved.txt");
        const QString refused =
            QStringLiteral("Line 3 of the memo holds \"€\" (U+20AC), which ISO 8859-1 cannot hold. "
                           "Nothing was saved.");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, memo.saveToFile(path));
        try {
            memo.refuseNonLatin1(QStringLiteral("Nothing was saved."));
            QFAIL("not refused");
        } catch (const std::runtime_error &error) {
            QCOMPARE(QString::fromStdString(error.what()), refused);
        }
        QVERIFY(!QFile::exists(path));

        // Taken back out, the text saves again.
        memo.moveCursor(QTextCursor::End);
        QTest::keyClick(&memo, Qt::Key_Backspace);
        QCOMPARE(memo.lineText(2), QStringLiteral("5 "));
        memo.refuseNonLatin1(QStringLiteral("Nothing was saved."));
        memo.saveToFile(path);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("first\r\nsecond\r\n5 \r\n"));
    }

    void assistiveTechnologyReadsTheTextAsItChanges()
    {
        // Offsets count UTF-16 units from the text's start, found through the editor's index of
        // rows; the events that tell a reader of changes carry these offsets (Qt sends them only
        // with a bridge on, so they are seen from outside, in bench/memo).
        TMemo memo;
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        memo.setLines({"one", "tw\xe9"});
        QAccessibleTextInterface *text =
            QAccessible::queryAccessibleInterface(&memo)->textInterface();
        memo.appendLine(QByteArray("a\0b", 3));
        memo.appendLine("c");
        QCOMPARE(accessibleText(&memo), QStringLiteral("one\ntw\u00e9\na\u2400b\nc\n"));
        QCOMPARE(text->characterCount(), 14);
        QCOMPARE(text->cursorPosition(), 14);

        // The user's typing and deleting, and where the caret went.
        memo.moveCursor(QTextCursor::Start);
        memo.moveCursor(QTextCursor::NextBlock);
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("\u20ac"));
        QCoreApplication::sendEvent(&memo, &typed);
        QTest::keyClick(&memo, Qt::Key_Delete);
        QCOMPARE(text->cursorPosition(), 5);
        int start = 0;
        int end = 0;
        QCOMPARE(text->textAtOffset(6, QAccessible::LineBoundary, &start, &end),
                 QStringLiteral("\u20acw\u00e9\n"));
        QCOMPARE(start, 4);
        QCOMPARE(end, 8);
        QCOMPARE(text->textAtOffset(9, QAccessible::CharBoundary, &start, &end),
                 QStringLiteral("\u2400"));
        QCOMPARE(start, 9);
        QCOMPARE(text->text(12, 14), QStringLiteral("c\n"));

        // A reader that moves the caret and selects.
        text->setCursorPosition(7);
        QCOMPARE(memo.send(Sci::SCI_GETCURRENTPOS), 10); // "\u20ac" and "\u00e9" take 5 bytes
        text->setSelection(0, 4, 7);
        QCOMPARE(memo.selectedText(), QStringLiteral("\u20acw\u00e9"));
    }

    void loadsAndSavesFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("memo.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a\rb\nc\r\n\xa0");
        file.close();

        TMemo memo;
        memo.appendLine("replaced");
        memo.loadFromFile(path);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"a", "b", "c", "\xa0"}));
        QCOMPARE(memo.caretRow(), 0); // a file is read from its start
        QVERIFY(!memo.isUndoAvailable());
        memo.saveToFile(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("a\r\nb\r\nc\r\n\xa0\r\n"));
    }

    void longRowsAreCutWhereverThePiecesEnd()
    {
        // Text goes into the buffer in pieces as a file is read, and a row may go on from one
        // piece into the next two: the part of it in the buffer stays bounded all the same,
        // and the marks give back every byte.
        using platform::memo_detail::RowCutter;
        using platform::memo_detail::RowTails;
        const QByteArray text = "short\r\n" + longLine(3000) + "\r\n" + longLine(5000) + "\n" +
                                longLine(9000) + "\r" + longLine(4096) + "\r\nend";
        for (qsizetype first = 0; first < text.size(); first += 97) {
            const qsizetype second = std::min(first + 1500, text.size());
            RowTails tails;
            RowCutter cutter(tails);
            QByteArray held;
            cutter.feed(text.constData(), first, held);
            cutter.feed(text.constData() + first, second - first, held);
            cutter.feed(text.constData() + second, text.size() - second, held);
            QCOMPARE(tails.expanded(held.constData(), held.size()), text);
            for (const QByteArray &row : held.replace('\r', '\n').split('\n'))
                QVERIFY2(
                    row.size() <= RowTails::ShownBytes + 4,
                    qPrintable(QStringLiteral("pieces from %1 and %2").arg(first).arg(second)));
        }
    }

    void failedLoadKeepsTheText()
    {
        TMemo memo;
        memo.appendLine("kept");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, memo.loadFromFile("/nonexistent/x.txt"));
        QCOMPARE(memo.lines(), QList<QByteArray>{"kept"});
    }
};

QTEST_MAIN(TestMemo)
#include "tst_memo.moc"
