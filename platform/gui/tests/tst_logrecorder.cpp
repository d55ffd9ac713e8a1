#include "gui/LogRecorder.h"
#include "gui/Memo.h"
#include "gui/TextFile.h"
#include "gui/testing/Files.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>

using platform::joinTextLines;
using platform::LogRecorder;
using platform::TMemo;
using platform::testing::FileSizeLimit;

namespace {

QByteArray contents(const QString &path)
{
    // Opened anew each time, as another program reading the record would.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Every byte but the line ends, over lines of a few lengths, and an empty line.
QList<QByteArray> everyByte()
{
    QList<QByteArray> lines;
    QByteArray line;
    for (int b = 0; b < 256; ++b) {
        if (b == '\r' || b == '\n')
            continue;
        line += char(b);
        if (line.size() == 11 || b == 255) {
            lines.append(line);
            line.clear();
        }
    }
    lines.append(QByteArray());
    lines.append(QByteArray("\xa0\xff\x00 end", 8));
    return lines;
}

} // namespace

class TestLogRecorder : public QObject {
    Q_OBJECT
private slots:
    void writesTheBytesASaveWrites_data()
    {
        QTest::addColumn<QByteArray>("before"); // empty: no file
        QTest::addColumn<bool>("append");
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("new file, append") << QByteArray() << true << QByteArray();
        QTest::newRow("new file, replace") << QByteArray() << false << QByteArray();
        // An earlier record that ended without a line end is added to as it is.
        QTest::newRow("existing, append")
            << QByteArray("old\r\nhalf") << true << QByteArray("old\r\nhalf");
        QTest::newRow("existing, replace") << QByteArray("old\r\nhalf") << false << QByteArray();
    }
    void writesTheBytesASaveWrites()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, append);
        QFETCH(QByteArray, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("log.txt");
        if (!before.isEmpty())
            writeFile(path, before);
        const QList<QByteArray> lines = everyByte();
        {
            LogRecorder recorder;
            recorder.start(path, append ? LogRecorder::Mode::Append : LogRecorder::Mode::Replace);
            // Replacing empties the file at once: nothing of the old record may be mistaken for
            // this one's, even before its first line.
            QCOMPARE(contents(path), kept);
            recorder.record(lines.mid(0, 3));
            recorder.record({});
            recorder.record(lines.mid(3));
        }
        QCOMPARE(contents(path), kept + joinTextLines(lines));
    }

    void linesReachTheFileWhileTheRecordRuns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log.txt");
        LogRecorder recorder;
        recorder.start(path, LogRecorder::Mode::Replace);
        // Each batch after a quiet spell is written by itself, without a stop or more lines;
        // the timeouts leave room for a busy machine.
        recorder.record({"one"});
        QTRY_COMPARE_WITH_TIMEOUT(contents(path), QByteArray("one\r\n"), 2000);
        recorder.record({"two", "three"});
        QTRY_COMPARE_WITH_TIMEOUT(contents(path), QByteArray("one\r\ntwo\r\nthree\r\n"), 2000);
        // A fast stream is written as it comes, not held in memory until the timer.
        const QByteArray big(LogRecorder::MaxWaitingBytes, 'x');
        recorder.record({big});
        QCOMPARE(contents(path).size(), qsizetype(17 + big.size() + 2));
        QVERIFY(recorder.isRecording());
    }

    void writeErrorEndsTheRecordWithOneReport()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log.txt");
        LogRecorder recorder;
        QSignalSpy failed(&recorder, &LogRecorder::failed);
        recorder.start(path, LogRecorder::Mode::Replace);
        recorder.record({"fits"});
        recorder.flush();
        {
            FileSizeLimit limit(100);
            QVERIFY(limit.isSet());
            recorder.record({QByteArray(200, 'y')});
            recorder.flush();
            QVERIFY(!recorder.isRecording());
            recorder.record({"after"}); // the log goes on; the record does not
            recorder.flush();
            recorder.stop();
        }
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("Cannot write file \"%1\". %2. Recording stopped.")
                     .arg(path, qt_error_string(EFBIG)));
        QTest::qWait(LogRecorder::FlushIntervalMs + 100);
        QCOMPARE(failed.size(), 1);
        QVERIFY(contents(path).startsWith("fits\r\n"));
        QVERIFY(!contents(path).contains("after"));
        // A new start records again.
        recorder.start(path, LogRecorder::Mode::Replace);
        recorder.record({"again"});
        recorder.stop();
        QCOMPARE(contents(path), QByteArray("again\r\n"));
    }

    void onlyRegularFilesAreOpened_data()
    {
        QTest::addColumn<QString>("name"); // in the temporary folder, or a full path
        QTest::addColumn<QString>("reason");
        QTest::newRow("device") << "/dev/full"
                                << "It is a device, not a regular file.";
        QTest::newRow("FIFO") << "fifo"
                              << "It is a FIFO, not a regular file.";
        QTest::newRow("folder") << "folder"
                                << "It is a folder, not a regular file.";
        QTest::newRow("no such folder")
            << "missing/log.txt" << qt_error_string(ENOENT) + QLatin1Char('.');
    }
    void onlyRegularFilesAreOpened()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        const QString path = name.startsWith('/') ? name : dir.filePath(name);
        LogRecorder recorder;
        QString error;
        try {
            // A FIFO without a reader would hold an open for writing forever.
            recorder.start(path, LogRecorder::Mode::Append);
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
        QVERIFY(!recorder.isRecording());
        QVERIFY2(error.startsWith(QStringLiteral("Cannot ")), qPrintable(error));
        QVERIFY2(error.endsWith(QStringLiteral("\"%1\". %2").arg(path, reason)), qPrintable(error));
    }

    // Through a real memo: the record holds what a save of the same log writes, however the
    // lines are shown, and nothing the user typed or loaded.
    void recordsWhatTheMemoShows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log.txt");
        TMemo memo;
        memo.resize(300, 200);
        memo.show();
        LogRecorder recorder;
        QObject::connect(&memo, &TMemo::linesAppended, &recorder, &LogRecorder::record);
        recorder.start(path, LogRecorder::Mode::Replace);

        const QByteArray longRow = QByteArray(4096 + 10, 'L') + '\0' + "\xa0";
        memo.appendLine("first");
        memo.appendLine(QByteArray("nul\0and\xff", 8));
        memo.appendLine(longRow);
        // LF or CR LF inside a line starts a row; a lone CR stays in its row, recorded as is.
        memo.appendLine("a\rb\r\nc\n\rd");
        memo.appendLine("ends in CR\r");
        memo.appendLine("\r");
        memo.appendLine({});
        memo.flushPendingLines();
        const QList<QByteArray> shown = memo.lines();
        recorder.flush();
        QCOMPARE(contents(path), joinTextLines(shown));

        // Typed text is no received line: it is ended by the next line, and not recorded.
        memo.moveCursor(QTextCursor::End);
        QTest::keyClicks(&memo, QStringLiteral("typed"));
        memo.appendLine("after typing");
        memo.flushPendingLines();
        QCOMPARE(memo.lines().mid(shown.size()), (QList<QByteArray>{"typed", "after typing"}));
        // Nor is a text loaded or set as a whole; a cleared log records on.
        memo.setLines({"loaded"});
        memo.clear();
        memo.appendLine("after clear");
        QTRY_COMPARE_WITH_TIMEOUT(contents(path),
                                  joinTextLines(shown) + "after typing\r\nafter clear\r\n", 2000);
    }
};

QTEST_MAIN(TestLogRecorder)
#include "tst_logrecorder.moc"
