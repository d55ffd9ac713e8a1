/*
 * Checks the console's text and byte handling without a port or a window: cutting text at a
 * separator, building the clock command, gathering received characters into log lines, cutting
 * bytes into rows for the hex view, and sending a memo line by line. Input goes in as literals,
 * and time, waiting bytes and cancelling come from the test itself, so results do not depend on a
 * device. Tables in the _data slots feed the test slot of the same name, which runs once for each
 * row. The gatherer, row and file-writing tests also check what is left over or still to come
 * after a cut, a clear or a cancel.
 */
#include "BoardProtocol.h"
#include "ByteLines.h"

#include <QLocale>
#include <QTest>

using namespace tolvane;

class TestBoardProtocol : public QObject {
    Q_OBJECT
private slots:
    void textCutting_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("separator inside")
            << QByteArray("24/05/17") << QByteArray("24") << QByteArray("05/17");
        // Without a separator the whole text counts as what comes after it and the part before is
        // empty. A caller that cuts fields off one by one thus still gets the last field.
        QTest::newRow("no separator") << QByteArray("2024") << QByteArray() << QByteArray("2024");
        QTest::newRow("separator first") << QByteArray("/17") << QByteArray() << QByteArray("17");
    }
    void textCutting()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QCOMPARE(TextBefore(text, '/'), before);
        QCOMPARE(TextAfter(text, '/'), after);
    }

    // The fields run seconds, minutes, hours, day, month, year. For 13:45:09 on 17 May 2024 the
    // memo shows "09 45 13 17 05 2024"; the command is "t", the same digits without blanks, and a
    // line feed.
    void clockLines_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QByteArray>("memoLine");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("afternoon")
            << QDateTime(QDate(2024, 5, 17), QTime(13, 45, 9)) << QByteArray("09 45 13 17 05 2024")
            << QByteArray("t09451317052024\n");
        // Zero and one-digit fields keep their leading zeros, so the command has the same length
        // at any time of day.
        QTest::newRow("midnight new year")
            << QDateTime(QDate(2030, 1, 1), QTime(0, 0, 0)) << QByteArray("00 00 00 01 01 2030")
            << QByteArray("t00000001012030\n");
    }
    void clockLines()
    {
        QFETCH(QDateTime, time);
        QFETCH(QByteArray, memoLine);
        QFETCH(QByteArray, command);
        // Regional settings with other separators and another time format change nothing.
        for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany),
                                      QLocale(QLocale::Dutch, QLocale::Netherlands)}) {
            // The default locale belongs to the whole process, which is why it is set to "C" again
            // after the loop; tests that run later would otherwise inherit the Dutch one.
            QLocale::setDefault(locale);
            const ClockLines lines = setClockLines(time);
            QCOMPARE(lines.memoLine, memoLine);
            QCOMPARE(lines.command, command);
        }
        QLocale::setDefault(QLocale::c());
    }

    void receivedLinesAreTrimmedAndLoseTheirCode_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("line feed in front, CR behind")
            << QByteArray("\nhello\r") << QByteArray("hello");
        // Trimming comes first and leaves "+OKdata"; then the plus and the two characters behind
        // it go, which leaves "data".
        QTest::newRow("blanks around a + line")
            << QByteArray(" \t+OKdata \r") << QByteArray("data");
        // The blank behind the code survives because the ends are trimmed before the code is
        // removed, not again afterwards.
        QTest::newRow("code then a space") << QByteArray("+ab rest\r") << QByteArray(" rest");
        QTest::newRow("control bytes inside stay")
            << QByteArray("a\x01 \tb") << QByteArray("a\x01 \tb");
        QTest::newRow("code alone") << QByteArray("+OK\r") << QByteArray();
        // A plus with fewer than two characters behind it must not make the cut run past the end
        // of the text; the result is empty.
        QTest::newRow("plus alone") << QByteArray("+\r") << QByteArray();
        QTest::newRow("only blanks") << QByteArray("\n\r") << QByteArray();
        // Where char is signed, 0xA0 and 0xFF are negative numbers. A plain comparison with 0x20
        // would take them for blanks and trim them away.
        QTest::newRow("latin-1 above 0x20 stays")
            << QByteArray("\xA0x\xFF") << QByteArray("\xA0x\xFF");
    }
    void receivedLinesAreTrimmedAndLoseTheirCode()
    {
        QFETCH(QByteArray, received);
        QFETCH(QByteArray, shown);
        QCOMPARE(displayLine(received), shown);
    }

    void gathererEmptiesOnEveryTriggerButShowsOnlyItsOwn()
    {
        LineGatherer gatherer;
        for (char c : QByteArray("half"))
            QVERIFY(!gatherer.append(c));
        // With 7 and 1 the trigger returns nothing, yet the buffer is emptied. Otherwise "half"
        // would still stand in front of "mine" when the trigger with 1 and 1 returns its line.
        QCOMPARE(gatherer.trigger(7, 1), std::nullopt);
        QVERIFY(gatherer.buffer().isEmpty());
        for (char c : QByteArray("\nmine\r"))
            gatherer.append(c);
        QCOMPARE(gatherer.trigger(1, 1), std::optional<QByteArray>("mine"));
    }

    // A line longer than the bound shows in pieces; together they read as the whole line would,
    // trimmed at its two ends only and without its "+" code.
    void gathererCutsLongLinesIntoPiecesOfTheWholeLine_data()
    {
        constexpr qsizetype Max = LineGatherer::MaxLine;
        QTest::addColumn<QByteArray>("received"); // up to the line feed that ends it
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<int>("memoLines");
        const QByteArray a(100000, 'a');
        QTest::newRow("plain") << "\n" + a + "\r" << a << 2;
        QTest::newRow("coded, blanks in front") << "\n  +OK" + a + "\r" << a << 2;
        // The bound falls next to or among the plus signs, so the second piece starts with "+". It
        // must not lose three characters as a coded line would, because a code can only stand at
        // the start of the whole line.
        QTest::newRow("a later piece starting with +")
            << "\n" + QByteArray(Max - 1, 'c') + "+++tail\r" << QByteArray(Max - 1, 'c') + "+++tail"
            << 2;
        // The blanks lie across the cut. They may not be trimmed from either piece, since the "f"
        // that follows shows that they are inside the line.
        QTest::newRow("blanks inside, across the cut")
            << "\n" + QByteArray(Max - 3, 'e') + "    f\r" << QByteArray(Max - 3, 'e') + "    f"
            << 2;
        // Here the blanks at the cut turn out to be the end of the line. They are dropped and make
        // no second piece, hence one memo line.
        QTest::newRow("blanks behind the cut end the line")
            << "\n" + QByteArray(Max - 1, 'g') + "   \r" << QByteArray(Max - 1, 'g') << 1;
        // Leading blanks use up the bound just before "+OK" is complete. The code must still be
        // recognised as one, and the skipped blanks must not appear as a piece of their own.
        QTest::newRow("code cut in two")
            << "\n" + QByteArray(Max - 2, ' ') + "+OKzz\r" << QByteArray("zz") << 1;
        // A line of blanks twice as long as the bound still gives exactly one empty memo line, as
        // a short blank line does.
        QTest::newRow("nothing but blanks")
            << "\n" + QByteArray(2 * Max, ' ') + "\r" << QByteArray() << 1;
    }
    void gathererCutsLongLinesIntoPiecesOfTheWholeLine()
    {
        QFETCH(QByteArray, received);
        QFETCH(QByteArray, shown);
        QFETCH(int, memoLines);
        LineGatherer gatherer;
        QList<QByteArray> pieces;
        for (const char c : received) {
            if (auto piece = gatherer.append(c))
                pieces.append(*piece);
            // However long the line, what is held stays below the bound after each byte, so a
            // board that never sends a line end cannot make the buffer grow without limit.
            QVERIFY(gatherer.buffer().size() < LineGatherer::MaxLine);
        }
        // The line feed that ends the line is not in the data; the trigger takes its place and
        // yields whatever has not been shown yet.
        if (auto rest = gatherer.trigger(1, 1))
            pieces.append(*rest);
        QCOMPARE(pieces.join(), shown);
        // The joined text alone cannot tell one empty piece from none, or one cut from two, so the
        // number of pieces is compared as well.
        QCOMPARE(pieces.size(), memoLines);
        QVERIFY(gatherer.buffer().isEmpty());

        // The next line starts afresh.
        for (const char c : QByteArray("\n+OKnext\r"))
            QVERIFY(!gatherer.append(c));
        // The code is removed again here, which shows that the gatherer no longer thinks it is in
        // the middle of a long line.
        QCOMPARE(gatherer.trigger(1, 1), std::optional<QByteArray>("next"));
    }

    // Chunks as the port reads them, each read one millisecond after the one before; the rows
    // the hex view shows, each as "bytes@read", the read that brought its last byte.
    void byteLinesCutAtLineEndsAndTheBound_data()
    {
        constexpr qsizetype Max = ByteLines::MaxRow;
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<QByteArray>>("rows");
        const QByteArray bin(Max, '\x01');
        QTest::newRow("CR LF, LF, lone CR")
            << QList<QByteArray>{"Hi\r\nyo\nab\rc\n"}
            << QList<QByteArray>{"Hi\r\n@0", "yo\n@0", "ab\r@0", "c\n@0"};
        // A CR at the end of a read is held back, as an LF may follow. When it comes, both form
        // one row, and that row keeps the time of the CR, read 0, though the LF came in read 1.
        QTest::newRow("CR LF split across reads")
            << QList<QByteArray>{"Hi\r", "\n"} << QList<QByteArray>{"Hi\r\n@0"};
        // The empty read decides nothing. Only "x" shows that no LF follows, and "x" itself then
        // waits for its own line end and is not among the rows.
        QTest::newRow("a lone CR shows when the next byte comes, with its own time")
            << QList<QByteArray>{"ab\r", "", "x"} << QList<QByteArray>{"ab\r@0"};
        QTest::newRow("no line end: cut at the bound, the rest waits")
            << QList<QByteArray>{bin + bin + "tail"} << QList<QByteArray>{bin + "@0", bin + "@0"};
        // Byte 0x02 fills the row in read 1, so the row carries that read's time although its
        // other bytes came in read 0.
        QTest::newRow("the bound reached over two reads")
            << QList<QByteArray>{bin.left(Max - 1), "\x02\x03\n"}
            << QList<QByteArray>{bin.left(Max - 1) + "\x02@1", "\x03\n@1"};
        // A full row goes out at once and does not wait to see whether an LF follows its CR; the
        // LF then makes a row by itself.
        QTest::newRow("a CR at the bound ends its row there")
            << QList<QByteArray>{bin.left(Max - 1) + "\r\n"}
            << QList<QByteArray>{bin.left(Max - 1) + "\r@0", "\n@0"};
        // The lengths are given because a QByteArray made from a bare literal would end at the
        // first zero byte. The expected row has 6 bytes, four of data and "@0"; the fifth zero
        // byte received is still waiting.
        QTest::newRow("zero bytes are bytes") << QList<QByteArray>{QByteArray("\0\0\r\n\0", 5)}
                                              << QList<QByteArray>{QByteArray("\0\0\r\n@0", 6)};
    }
    void byteLinesCutAtLineEndsAndTheBound()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<QByteArray>, rows);
        const QTime start(10, 0);
        ByteLines lines;
        QList<QByteArray> shown;
        // Read i arrives i milliseconds after the start, so the difference from the start gives
        // back the number of the read.
        for (qsizetype i = 0; i < reads.size(); ++i)
            for (const ByteLines::Row &row : lines.append(reads.at(i), start.addMSecs(int(i))))
                shown.append(row.bytes + '@' + QByteArray::number(start.msecsTo(row.arrival)));
        QCOMPARE(shown, rows);

        // A port opened afresh: what waited is gone.
        lines.clear();
        const QList<ByteLines::Row> next = lines.append("z\n", start);
        QCOMPARE(next.size(), 1);
        QCOMPARE(next.constFirst().bytes, QByteArray("z\n"));
    }

    // Each row: bytes waiting reported after each write (one entry per poll, a poll above 512
    // waits once); the writes and waits expected.
    void fileWriteHoldsBackAbove512Waiting_data()
    {
        QTest::addColumn<QList<int>>("waitingPolls");
        QTest::addColumn<int>("expectedWaits");
        QTest::newRow("exactly 512 does not hold") << QList<int>{512, 512} << 0;
        // After the first write 513 and 600 are above the limit, which makes two waits; 512 lets
        // the second line go, and 0 the third.
        QTest::newRow("513 waits until 512") << QList<int>{513, 600, 512, 0} << 2;
        QTest::newRow("the last line waits too") << QList<int>{0, 900, 100} << 1;
    }
    void fileWriteHoldsBackAbove512Waiting()
    {
        QFETCH(QList<int>, waitingPolls);
        QFETCH(int, expectedWaits);
        QStringList trace;
        qsizetype poll = 0;
        const QList<QByteArray> memo{"A", "", "C"};
        FileWriteSteps steps{
            .memoLine = [&](qsizetype i) { return memo.value(i); },
            .write = [&](const QByteArray &bytes) { trace << QString::fromLatin1(bytes); },
            .bytesWaiting = [&] { return poll < waitingPolls.size() ? waitingPolls[poll++] : 0; },
            .waitForProgress = [&] { trace << QStringLiteral("wait"); },
            .cancelled = [] { return false; }};
        writeFileLines(memo.size(), steps);
        QCOMPARE(trace.count(QStringLiteral("wait")), expectedWaits);
        trace.removeAll(QStringLiteral("wait"));
        // An empty memo line is sent as well, as "o" with CR LF, so the file on the card keeps its
        // blank lines.
        QCOMPARE(trace, (QStringList{"oA\r\n", "o\r\n", "oC\r\n"}));
    }

    void fileWriteSendsEveryLineOfAHugeMemoAndVanishedLinesEmpty()
    {
        constexpr qsizetype count = 70000; // more than a 16-bit count could hold
        qsizetype writes = 0;
        QByteArray last;
        FileWriteSteps steps{
            .memoLine = [](qsizetype i) { return i < 5 ? QByteArray("x") : QByteArray(); },
            .write =
                [&](const QByteArray &bytes) {
                    ++writes;
                    last = bytes;
                },
            .bytesWaiting = [] { return 0; },
            .waitForProgress = [] {},
            .cancelled = [] { return false; }};
        writeFileLines(count, steps);
        QCOMPARE(writes, count);
        QCOMPARE(last, QByteArray("o\r\n"));
    }

    // With 4000 bytes waiting for good, the writer stays in its holding loop after the first line.
    // The third wait turns the cancel on; if that loop did not ask for it, the test would never
    // end.
    void fileWriteStopsWhenCancelledEvenWhileHeldBack()
    {
        int writes = 0;
        int waits = 0;
        FileWriteSteps steps{.memoLine = [](qsizetype) { return QByteArray("x"); },
                             .write = [&](const QByteArray &) { ++writes; },
                             .bytesWaiting = [] { return 4000; }, // the line never drains
                             .waitForProgress = [&] { ++waits; },
                             .cancelled = [&] { return waits == 3; }};
        writeFileLines(10, steps);
        QCOMPARE(writes, 1);
    }
};

// This main creates only a core application, so the tests run without a display. The moc file is
// included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestBoardProtocol)
#include "tst_board_protocol.moc"
