/*
 * Checks how a command script is read from a file and how its commands are paced, with no port and
 * no real waiting. The pacing tests drive the script through a hand-moved clock: sends, missed
 * answers and the end are written to a trace with their millisecond, and that trace is compared as
 * a whole. The file tests compare the commands, their line numbers and the exact error text. A
 * script is refused as a whole, so an expected error goes with an empty list of commands.
 */
#include "CommandScript.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <stdexcept>

#include <sys/stat.h>

using tolvane::CommandScript;

namespace {

// The script with a clock of its own: its timer runs out when the clock passes the deadline, so a
// test says at which millisecond each thing happens and never sleeps.
struct ScriptOnAClock {
    qint64 now = 0;
    // Empty means that no timer is running. There is room for one deadline, so starting the timer
    // again replaces the earlier one, as the quiet time after an answer needs.
    std::optional<qint64> deadline;
    QStringList trace;
    bool refuseSends = false;
    // The callbacks hold the address of this object, so it must stay where it was made; in a copy
    // they would still write to the first one. The script comes last so that the members its
    // callbacks use are initialised before it.
    CommandScript script{{
        .send =
            [this](qsizetype, const QByteArray &line) {
                // The refusal comes before the trace entry, so a refused command leaves no line in
                // the trace.
                if (refuseSends)
                    throw std::runtime_error("refused");
                trace << QStringLiteral("%1 send %2").arg(now).arg(QString::fromLatin1(line));
            },
        .startTimer = [this](int ms) { deadline = now + ms; },
        .stopTimer = [this] { deadline.reset(); },
        .unanswered =
            [this](qsizetype index) {
                trace << QStringLiteral("%1 no answer %2").arg(now).arg(index);
            },
        .finished = [this] { trace << QStringLiteral("%1 done").arg(now); },
    }};

    // Jumps from deadline to deadline up to t, since a timeout may start a new timer that also
    // runs out before t. A deadline equal to t still fires, so it comes before an event of the
    // same millisecond: after a send at 0, a line at 2000 would be too late.
    void runUntil(qint64 t)
    {
        while (deadline && *deadline <= t) {
            now = *deadline;
            // Cleared before the call because timeout() may set the next deadline; clearing it
            // afterwards would wipe that out and the script would stand still.
            deadline.reset();
            script.timeout();
        }
        now = t;
    }
};

// An empty result means that nothing was thrown. Exceptions not derived from std::runtime_error
// pass through and fail the test.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

class TestCommandScript : public QObject {
    Q_OBJECT

private slots:
    // Events are "<ms> line" (the board sent a line) and "<ms> stop"; the script starts at 0.
    void pacing_data()
    {
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("trace");
        // Two times rule the pace: 2000 ms for a first answer, and 100 ms of quiet after the
        // latest line. The line at 30 lets "n" go at 130, the line at 500 ends the script at 600.
        QTest::newRow("answered, then quiet")
            << QByteArrayList{"u", "n"} << QStringList{"30 line", "500 line"}
            << QStringList{"0 send u\r\n", "130 send n\r\n", "600 done"};
        // The lines at 50, 120 and 219 each push the deadline on, to 150, 220 and then 319, when
        // "b" is sent. Nothing answers it, so it is given up at 319 + 2000 = 2319.
        QTest::newRow("each answer line starts the quiet time again")
            << QByteArrayList{"a", "b"} << QStringList{"50 line", "120 line", "219 line"}
            << QStringList{"0 send a\r\n", "319 send b\r\n", "2319 no answer 1", "2319 done"};
        QTest::newRow("no answer within 2 s")
            << QByteArrayList{"a", "b"} << QStringList{}
            << QStringList{"0 send a\r\n", "2000 no answer 0", "2000 send b\r\n",
                           "4000 no answer 1", "4000 done"};
        // One millisecond before the limit the line still counts: the wait changes to the quiet
        // time, and "b" goes at 1999 + 100 = 2099 with no missed answer noted.
        QTest::newRow("an answer just in time")
            << QByteArrayList{"a", "b"} << QStringList{"1999 line", "2100 line"}
            << QStringList{"0 send a\r\n", "2099 send b\r\n", "2200 done"};
        // The stop at 100 comes before the quiet time would end at 150, so "b" is not sent. There
        // is no "done" either, and the line at 300 must not start the script again.
        QTest::newRow("stopped while answered")
            << QByteArrayList{"a", "b"} << QStringList{"50 line", "100 stop", "300 line"}
            << QStringList{"0 send a\r\n"};
        QTest::newRow("stopped while waiting for an answer")
            << QByteArrayList{"a", "b"} << QStringList{"1000 stop"} << QStringList{"0 send a\r\n"};
        QTest::newRow("lines after the end change nothing")
            << QByteArrayList{"a"} << QStringList{"10 line", "90 line", "5000 line"}
            << QStringList{"0 send a\r\n", "190 done"};
    }
    void pacing()
    {
        QFETCH(QByteArrayList, commands);
        QFETCH(QStringList, events);
        QFETCH(QStringList, trace);
        ScriptOnAClock clock;
        // The first command goes out inside start(), at 0, before any event is played.
        clock.script.start(commands);
        for (const QString &event : events) {
            const qint64 at = event.section(u' ', 0, 0).toLongLong();
            clock.runUntil(at);
            if (event.endsWith(QLatin1String("line"))) {
                clock.script.lineReceived();
            } else {
                // stop() returns true when it has ended a running script, and it must also stop
                // the timer, or a later timeout would reach a script that is over.
                QVERIFY(clock.script.stop());
                QVERIFY(!clock.deadline);
            }
        }
        // Far beyond any deadline in the table, so a timer left running would show up as an extra
        // line in the trace.
        clock.runUntil(60'000);
        QCOMPARE(clock.trace, trace);
        QVERIFY(!clock.script.running());
        QVERIFY(!clock.deadline);
    }

    void aRefusedSendEndsTheScript()
    {
        ScriptOnAClock clock;
        clock.script.start({"a", "b", "c"});
        clock.script.lineReceived();
        clock.refuseSends = true;
        // The line at 0 starts the quiet time, so "b" is tried at 100. Its exception travels out
        // through timeout() and runUntil() to the caller instead of being swallowed.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, clock.runUntil(1000));
        QVERIFY(!clock.script.running());
        QVERIFY(!clock.deadline);
        // The refused "b" is counted along with "a"; "c" was never tried.
        QCOMPARE(clock.script.sentCount(), 2);
        clock.refuseSends = false;
        // Sending works again from here on, so if the script were still alive in some way, "c"
        // would turn up in the trace.
        clock.runUntil(60'000);
        QCOMPARE(clock.trace, QStringList{"0 send a\r\n"});
    }

    void scriptFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<QList<qsizetype>>("lineNumbers");
        QTest::addColumn<QString>("error");
        const QString sentNothing = QStringLiteral(" No command was sent.");
        QTest::newRow("every line end, empty lines skipped but counted")
            << QByteArray("u\r\n\r\nn\nt00000001012030\rp")
            << QByteArrayList{"u", "n", "t00000001012030", "p"} << QList<qsizetype>{1, 3, 4, 5}
            << QString();
        QTest::newRow("UTF-8 with a byte order mark")
            << QByteArray("\xEF\xBB\xBFo\xC3\xA9t\xC3\xA9\r\n") << QByteArrayList{"o\xE9t\xE9"}
            << QList<qsizetype>{1} << QString();
        // A lone 0xE9 in front of "t" is not valid UTF-8, so the bytes are taken as ISO 8859-1 and
        // stay as they are.
        QTest::newRow("ISO 8859-1, as the console saves")
            << QByteArray("o\xE9t\xE9\r\n") << QByteArrayList{"o\xE9t\xE9"} << QList<qsizetype>{1}
            << QString();
        QTest::newRow("blanks stay, they are the command's")
            << QByteArray(" u \r\n") << QByteArrayList{" u "} << QList<qsizetype>{1} << QString();
        // With its CR LF the line makes 4096 bytes; a line of 4095 characters, tested below, is
        // refused.
        QTest::newRow("longest line")
            << QByteArray(4094, 'x') << QByteArrayList{QByteArray(4094, 'x')} << QList<qsizetype>{1}
            << QString();
        QTest::newRow("a euro sign refuses the whole file")
            << QByteArray("u\r\nn\r\n5 \xE2\x82\xAC\r\n") << QByteArrayList{} << QList<qsizetype>{}
            << "Line 3 of the script \"s.txt\" holds \"\xE2\x82\xAC\" (U+20AC), which ISO 8859-1 "
               "cannot hold." +
                   sentNothing;
        QTest::newRow("a line too long for the port")
            << "u\r\n" + QByteArray(4095, 'x') << QByteArrayList{} << QList<qsizetype>{}
            << "Line 2 of the script \"s.txt\" has 4095 characters; a command line goes to the "
               "port "
               "whole with its CR LF, so it may have at most 4094." +
                   sentNothing;
        QTest::newRow("empty file")
            << QByteArray() << QByteArrayList{} << QList<qsizetype>{}
            << "The script \"s.txt\" is empty: it holds no command." + sentNothing;
        QTest::newRow("empty lines only")
            << QByteArray("\r\n\n\r") << QByteArrayList{} << QList<qsizetype>{}
            << "The script \"s.txt\" is empty: it holds no command." + sentNothing;
    }
    void scriptFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArrayList, commands);
        QFETCH(QList<qsizetype>, lineNumbers);
        QFETCH(QString, error);
        QList<tolvane::ScriptCommand> read;
        // When the call throws, the assignment does not happen and the list stays empty, which the
        // comparisons below then check.
        QCOMPARE(errorOf([&] { read = tolvane::scriptCommands(bytes, QStringLiteral("s.txt")); }),
                 error);
        QByteArrayList texts;
        QList<qsizetype> numbers;
        for (const auto &command : read) {
            texts << command.text;
            numbers << command.lineNumber;
        }
        QCOMPARE(texts, commands);
        QCOMPARE(numbers, lineNumbers);
    }

    // What cannot be a script is refused before a byte of it is held.
    void unfitFilesAreRefused()
    {
        QTemporaryDir dir;
        const QString big = dir.filePath(QStringLiteral("big.txt"));
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Growing the file by resizing fills it with zero bytes, without having to write a
        // megabyte.
        QVERIFY(file.resize(tolvane::MaxScriptFileBytes + 1));
        file.close();
        QCOMPARE(errorOf([&] { tolvane::readCommandScript(big); }),
                 "The script \"" + big +
                     "\" has 1048577 bytes; a command script may have at most 1048576 (1 MiB). No "
                     "command was sent.");
        // A file of exactly the limit passes the size check. Its zero bytes hold no line end, so
        // it is one line of 1048576 characters and the line check refuses it; that other message
        // proves the size was accepted.
        QVERIFY(file.resize(tolvane::MaxScriptFileBytes));
        QVERIFY(errorOf([&] {
                    tolvane::readCommandScript(big);
                }).startsWith("Line 1 of the script \"" + big + "\" has 1048576 characters"));

        const QString missing = dir.filePath(QStringLiteral("missing.txt"));
        QCOMPARE(errorOf([&] { tolvane::readCommandScript(missing); }),
                 "Cannot open file \"" + missing + "\". No such file or directory.");
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
        // kind of file must be known before such an open, or this test would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(errorOf([&] { tolvane::readCommandScript(fifo); }),
                 "Cannot open file \"" + fifo + "\". It is a FIFO, not a regular file.");
    }
};

QTEST_GUILESS_MAIN(TestCommandScript)
#include "tst_command_script.moc"
