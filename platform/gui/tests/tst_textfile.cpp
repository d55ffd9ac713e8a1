#include "gui/TextFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using platform::joinTextLines;
using platform::loadTextLines;
using platform::saveTextLines;
using platform::splitTextLines;

class TestTextFile : public QObject {
    Q_OBJECT
private slots:
    void splitsAtEveryLineEnd_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
        QTest::newRow("no end") << QByteArray("A") << QList<QByteArray>{"A"};
        QTest::newRow("CR LF at end") << QByteArray("A\r\n") << QList<QByteArray>{"A"};
        QTest::newRow("lone line end") << QByteArray("\r\n") << QList<QByteArray>{""};
        QTest::newRow("mixed ends")
            << QByteArray("a\rb\nc\r\nd") << QList<QByteArray>{"a", "b", "c", "d"};
        QTest::newRow("LF CR is two ends")
            << QByteArray("a\n\rb") << QList<QByteArray>{"a", "", "b"};
        QTest::newRow("empty lines kept")
            << QByteArray("\r\n\r\nx\r\n") << QList<QByteArray>{"", "", "x"};
        QTest::newRow("CR at very end") << QByteArray("x\r") << QList<QByteArray>{"x"};
    }
    void splitsAtEveryLineEnd()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<QByteArray>, lines);
        QCOMPARE(splitTextLines(text), lines);
    }

    void everyByteRoundTripsThroughAFile()
    {
        // All byte values but the two line-end bytes, spread over lines of different lengths,
        // read back from a file written with mixed line ends.
        QList<QByteArray> lines;
        QByteArray line;
        for (int b = 0; b < 256; ++b) {
            if (b == '\r' || b == '\n')
                continue;
            line += char(b);
            if (line.size() == 7 || b == 255) {
                lines.append(line);
                line.clear();
            }
        }
        lines.append(QByteArray()); // an empty line in the middle survives too
        lines.append("\xa0\xff\x00 tail");

        QTemporaryDir dir;
        const QString path = dir.filePath("bytes.txt");
        saveTextLines(path, lines);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), joinTextLines(lines));
        file.close();
        QCOMPARE(loadTextLines(path), lines);

        QByteArray mixed;
        const char *ends[] = {"\r\n", "\n", "\r"};
        for (qsizetype i = 0; i < lines.size(); ++i)
            mixed += lines[i] + ends[i % 3];
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(mixed);
        file.close();
        QCOMPARE(loadTextLines(path), lines);
    }

    void savingReplacesAnExistingFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        saveTextLines(path, {"first", "second"});
        saveTextLines(path, {"x"});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("x\r\n"));
    }

    void failuresNameTheFile()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath("missing.txt");
        try {
            loadTextLines(missing);
            QFAIL("loading a missing file must fail");
        } catch (const std::runtime_error &e) {
            QVERIFY(QString::fromUtf8(e.what()).startsWith("Cannot open file \"" + missing + "\""));
        }
        const QString unwritable = dir.filePath("no/such/folder/f.txt");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, saveTextLines(unwritable, {"x"}));
    }
};

QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
