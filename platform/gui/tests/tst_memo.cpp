#include "gui/Memo.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using platform::TMemo;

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
        QCOMPARE(memo.textCursor().blockNumber(), 3);
        QVERIFY(memo.textCursor().block().text().isEmpty());
    }

    void everyByteButLineEndsSurvives()
    {
        QByteArray line;
        for (int b = 0; b < 256; ++b)
            if (b != '\r' && b != '\n')
                line += char(b);
        TMemo memo;
        memo.appendLine(line);
        QCOMPARE(memo.lines(), QList<QByteArray>{line});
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
        memo.loadFromFile(path);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"a", "b", "c", "\xa0"}));
        memo.saveToFile(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("a\r\nb\r\nc\r\n\xa0\r\n"));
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
