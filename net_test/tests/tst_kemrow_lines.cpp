/*
 * Checks the exact text of log rows for TCP, UDP and connection events, and the conversion of
 * QString text to single-byte Latin-1 for sending.
 */
#include "LogLines.h"

#include <QTest>

#include <stdexcept>
#include <utility>

class TestKemrowLines : public QObject {
    Q_OBJECT

private slots:
    void lines()
    {
        // Sizes count the terminating NUL: 16 visible characters plus CR, LF and NUL make 19. The
        // row must show CR and LF as escapes so that it stays on one line.
        const char payload[] = "Send this by TCP\r\n";
        QCOMPARE(kemrow::clientDataLine(payload, 19, 0),
                 "Data from client: 0, message: Send this by TCP\\r\\n, size: 19");
        // The message ends at the first NUL, yet the size still reports all 8 bytes received.
        QCOMPARE(kemrow::serverDataLine("hi\0junk", 8), "Data from server, message: hi, size: 8");
        QCOMPARE(kemrow::udpDataLine("x", 2, "127.0.0.1", "1501"),
                 "Data by UDP, message: x, size: 2, remoteIp: 127.0.0.1, Port: 1501");
        QCOMPARE(kemrow::newClientLine(3, kemrow::UnknownClientPort),
                 "New Client: 3, Client-Port: ??????");
        QCOMPARE(kemrow::clientAbortedLine(1), "Client: 1 aborted");
        QCOMPARE(kemrow::notifyLine("Address already in use"),
                 "Notify message: Address already in use");
        // Whatever text a handler's exception carries, it stays on its own row.
        QCOMPARE(kemrow::notifyLine("Exception: one\ntwo"), "Notify message: Exception: one\\ntwo");
        QCOMPARE(kemrow::serverLoggedOffLine(), "Sever logged off");
    }

    void wireTextKeepsLatin1AndRefusesTheRest()
    {
        QCOMPARE(kemrow::wireText(QStringLiteral("caf\u00e9")), "caf\xe9");
        // The emoji takes two UTF-16 units, so the error must name the whole surrogate pair, not
        // half of it.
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

// Runs without an application object, so tests here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestKemrowLines)
#include "tst_kemrow_lines.moc"
