#include "LogLines.h"

#include <QTest>

#include <stdexcept>
#include <utility>

class TestKemrowLines : public QObject {
    Q_OBJECT

private slots:
    void messageText_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("text and its zero")
            << QByteArray("Send this by IPC\0", 17) << 17 << QByteArray("Send this by IPC");
        QTest::newRow("no zero at all") << QByteArray("abc") << 3 << QByteArray("abc");
        QTest::newRow("zero inside") << QByteArray("ab\0cd", 5) << 5 << QByteArray("ab");
        // The size ends the text even where the buffer goes on.
        QTest::newRow("size before the zero") << QByteArray("abcdef") << 2 << QByteArray("ab");
        QTest::newRow("nothing received") << QByteArray() << 0 << QByteArray();
        QTest::newRow("latin-1 bytes")
            << QByteArray("\xe9\xff\0", 3) << 3 << QByteArray("\xe9\xff");
    }
    void messageText()
    {
        QFETCH(QByteArray, received);
        QFETCH(int, size);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(kemrow::messageText(received.constData(), size)), text);
    }

    void lines()
    {
        const char payload[] = "Send this by TCP\r\n";
        QCOMPARE(kemrow::clientDataLine(payload, 19, 0),
                 "Data from client: 0, message: Send this by TCP\r\n, size: 19");
        QCOMPARE(kemrow::serverDataLine("hi\0junk", 8), "Data from server, message: hi, size: 8");
        QCOMPARE(kemrow::udpDataLine("x", 2, "127.0.0.1", "1501"),
                 "Data by UDP, message: x, size: 2, remoteIp: 127.0.0.1, Port: 1501");
        QCOMPARE(kemrow::newClientLine(3, kemrow::UnknownClientPort),
                 "New Client: 3, Client-Port: ??????");
        QCOMPARE(kemrow::clientAbortedLine(1), "Client: 1 aborted");
        QCOMPARE(kemrow::notifyLine("Address already in use"),
                 "Notify message: Address already in use");
        QCOMPARE(kemrow::serverLoggedOffLine(), "Sever logged off");
    }

    void wireTextKeepsLatin1AndRefusesTheRest()
    {
        QCOMPARE(kemrow::wireText(QStringLiteral("caf\u00e9")), "caf\xe9");
        const std::pair<QString, QString> refused[] = {
            {QStringLiteral("5 \u20ac"), QStringLiteral("\u20ac")},
            {QStringLiteral("a\U0001F600b"), QStringLiteral("\U0001F600")}};
        for (const auto &[text, character] : refused) {
            try {
                kemrow::wireText(text);
                QFAIL("sent a character that has no ISO 8859-1 code");
            } catch (const std::runtime_error &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(character), e.what());
            }
        }
    }
};

QTEST_APPLESS_MAIN(TestKemrowLines)
#include "tst_kemrow_lines.moc"
