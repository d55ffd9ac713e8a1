/*
 * Tests for splitting, joining, loading and saving text as byte lines, and for finding and
 * describing characters outside Latin-1. Qt Test runs the private slots as tests; a slot with a
 * companion ending in _data runs once per row of it, and QFETCH reads the row's columns by name
 * and type. Tests that write files keep them in a QTemporaryDir of their own, so no test depends
 * on another having run.
 */
#include "gui/TextFile.h"
#include "gui/testing/Files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>

using platform::joinTextLines;
using platform::loadTextLines;
using platform::saveTextLines;
using platform::splitTextLines;

class TestTextFile : public QObject {
    Q_OBJECT
private slots:
    // A line end closes the line before it and opens no new one: "A\r\n" is one line, just as "A"
    // is, and a lone "\r\n" is one empty line, while empty text has no lines.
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
        // CR and LF make one end only in that order. Here LF closes "a", and CR closes an empty
        // line before "b".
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
        // Adds 254 bytes: 36 lines of seven, then a last line of two, 0xFE and 0xFF, which the
        // test for 255 appends although it is short.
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
        // The order matters: after a CR comes a line ended by CR LF, never by a bare LF. An empty
        // line between a CR and an LF would join them into one CR LF, and a line would be lost.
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
        // The second content is shorter, 3 bytes against 15, so anything left of the first would
        // show behind it.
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
            const QString text = QString::fromUtf8(e.what());
            QVERIFY(text.startsWith("Cannot open file \"" + missing + "\""));
            QVERIFY2(text.endsWith('.'), qPrintable(text)); // a sentence, like the others
        }
        const QString unwritable = dir.filePath("no/such/folder/f.txt");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, saveTextLines(unwritable, {"x"}));
    }

    // A FIFO without a writer would block for ever and /dev/zero would never end; a save renames
    // its new file over the name, which would put a plain file in the place of a FIFO or device.
    void onlyARegularFileIsReadOrReplaced_data()
    {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("load fifo") << false << "fifo"
                                   << "a FIFO";
        QTest::newRow("load endless device") << false << "/dev/zero"
                                             << "a device";
        QTest::newRow("load folder") << false << "folder"
                                     << "a folder";
        // Through a link, the kind expected is that of the target, while the message still names
        // the link.
        QTest::newRow("load link to a device") << false << "zero-link"
                                               << "a device";
        QTest::newRow("save over fifo") << true << "fifo"
                                        << "a FIFO";
        QTest::newRow("save over folder") << true << "folder"
                                          << "a folder";
        QTest::newRow("save over link to a fifo") << true << "fifo-link"
                                                  << "a FIFO";
    }
    void onlyARegularFileIsReadOrReplaced()
    {
        QFETCH(bool, save);
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        QVERIFY(QFile::link("/dev/zero", dir.filePath("zero-link")));
        QVERIFY(QFile::link(dir.filePath("fifo"), dir.filePath("fifo-link")));
        // An absolute name such as /dev/zero is used as it stands; the others lie in the temporary
        // folder.
        const QString path = name.startsWith('/') ? name : dir.filePath(name);
        try {
            if (save)
                saveTextLines(path, {"x"});
            else
                loadTextLines(path);
            QFAIL("only a regular file may be read or replaced");
        } catch (const std::runtime_error &e) {
            // Passing all three strings to one arg call fills the places in a single pass, so a
            // percent sign in the path is not taken for a place.
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("Cannot %1 file \"%2\". It is %3, not a regular file.")
                         .arg(save ? "write" : "open", path, kind));
        }
        struct stat info {};
        // lstat looks at the name itself and follows no link, so a plain file or a link put in the
        // FIFO's place would fail here.
        QVERIFY(::lstat(fifo.constData(), &info) == 0 && S_ISFIFO(info.st_mode));
    }

    // Qt reports a write cut short without a reason of its own; a full disk must still say so.
    void aWriteCutShortGivesTheSystemsReason()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        saveTextLines(path, {"old"});
        // A file size limit cuts the write as a full disk would, without needing one.
        QString text;
        {
            platform::testing::FileSizeLimit limit(4096);
            QVERIFY(limit.isSet());
            try {
                // 100,000 bytes and a line end are far more than the 4096 allowed. If nothing were
                // thrown, text would stay empty and the comparison below would fail.
                saveTextLines(path, {QByteArray(100'000, 'x')});
            } catch (const std::runtime_error &e) {
                text = QString::fromUtf8(e.what());
            }
        }
        QCOMPARE(text,
                 QStringLiteral("Cannot write file \"%1\". %2.").arg(path, qt_error_string(EFBIG)));
        // The failed save must leave the old content in place and, by the listing below, no second
        // file beside it.
        QCOMPARE(loadTextLines(path), QList<QByteArray>{"old"});
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"f.txt"});
    }

    void findsTheFirstCharacterOutsideLatin1_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("codePoint"); // 0: none
        QTest::addColumn<qsizetype>("lineIndex");
        QTest::newRow("all latin-1")
            << QString::fromLatin1("caf\xE9 \xA0\xFF\r\nx") << 0u << qsizetype(0);
        QTest::newRow("euro on the first line")
            << QString::fromUtf8("a\xE2\x82\xAC b") << 0x20ACu << qsizetype(0);
        QTest::newRow("first of two, after mixed line ends")
            << QString::fromUtf8("a\r\nb\rc\nd\xD0\x96\xE2\x82\xAC") << 0x416u << qsizetype(3);
        // U+2029 ends a line, so it is counted and not reported although it is outside Latin-1:
        // "a", an empty line, then "b" with the euro, at index 2. U+2028 in the next row ends no
        // line and is itself the character found.
        QTest::newRow("document block ends")
            << QString::fromUtf8("a\u2029\u2029b\xE2\x82\xAC") << 0x20ACu << qsizetype(2);
        QTest::newRow("line separator inside a line")
            << QString::fromUtf8("ab\u2028cd") << 0x2028u << qsizetype(0);
        // In UTF-16 this character is the surrogate pair D83D DE00; the result must be the whole
        // code point, not its first half.
        QTest::newRow("outside the basic plane")
            << QString::fromUtf8("x\n\xF0\x9F\x98\x80") << 0x1F600u << qsizetype(1);
    }
    void findsTheFirstCharacterOutsideLatin1()
    {
        QFETCH(QString, text);
        QFETCH(uint, codePoint);
        QFETCH(qsizetype, lineIndex);
        const auto found = platform::firstNonLatin1(text);
        // A codePoint of 0 means that nothing may be found; the row's lineIndex is then not looked
        // at.
        QCOMPARE(found.has_value(), codePoint != 0);
        if (found) {
            QCOMPARE(uint(found->codePoint), codePoint);
            QCOMPARE(found->lineIndex, lineIndex);
        }
    }

    void describesACharacterByItselfAndItsCode()
    {
        QCOMPARE(platform::describeCharacter(0x20AC),
                 QString::fromUtf8("\"\xE2\x82\xAC\" (U+20AC)"));
        QCOMPARE(platform::describeCharacter(0x1F600),
                 QString::fromUtf8("\"\xF0\x9F\x98\x80\" (U+1F600)"));
        QCOMPARE(platform::describeCharacter(0x2028), QStringLiteral("U+2028"));
    }
};

// Starts a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
