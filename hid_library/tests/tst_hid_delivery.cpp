// Input reports, notices and USB events arise on the library's own threads but must reach the
// program on the thread that registered the handler, one by one and in order, through its event
// loop; a loop that does not turn for a while must cost memory, not reports, and a loss must be
// told where it happened.
#include "Delivery.h"

#include <QtTest>

#include <cstring>
#include <thread>

namespace {

// Written on whichever thread a call reaches, read by the test. A report shows as its text, a
// notice as "notice: " and its line, a USB event as "usb".
QMutex receivedMutex;
QStringList received;
QList<QThread *> receivedOn;

void record(const QString &what)
{
    QMutexLocker lock(&receivedMutex);
    received.append(what);
    receivedOn.append(QThread::currentThread());
}

void recordReport(TInputReport report)
{
    if (report.Count == 0 && std::memcmp(report.Reserved1, "LOG", 3) == 0)
        record(QStringLiteral("notice: ") +
               QString::fromLatin1(reinterpret_cast<const char *>(report.Data)));
    else
        record(QString::fromLatin1(reinterpret_cast<const char *>(report.Data), report.Count));
}

int usbCalls = 0;
hidlib::Delivery *usbDelivery = nullptr;

void recordUsbEvent()
{
    record(QStringLiteral("usb"));
    // An event arising while the handler runs must not be taken for the one being handled.
    if (++usbCalls == 1)
        std::thread([] { usbDelivery->postUsbEvent(); }).join();
}

TInputReport report(const QByteArray &text)
{
    TInputReport r{};
    std::memcpy(r.Data, text.constData(), size_t(text.size()));
    r.Count = uint8_t(text.size());
    return r;
}

QStringList numbers(int from, int to)
{
    QStringList list;
    for (int i = from; i < to; ++i)
        list.append(QString::number(i));
    return list;
}

QStringList receivedNow()
{
    QMutexLocker lock(&receivedMutex);
    return received;
}

} // namespace

class TestHidDelivery : public QObject {
    Q_OBJECT
private slots:
    void init();
    void reachesTheRegisteringThreadInOrder();
    void replacedHandlerGetsNothingMore();
    void registeringThreadLaterTakesOver();
    void busyLoopLosesNothingWithinTheBound();
    void lossIsToldInItsPlace_data();
    void lossIsToldInItsPlace();
    void usbEventsWaitOnce();
    void threadWithoutEventLoopQueuesNothing();
    void noticeLayout_data();
    void noticeLayout();
};

void TestHidDelivery::init()
{
    QMutexLocker lock(&receivedMutex);
    received.clear();
    receivedOn.clear();
}

void TestHidDelivery::reachesTheRegisteringThreadInOrder()
{
    hidlib::Delivery delivery;
    usbDelivery = &delivery;
    usbCalls = 1; // no second event from inside the handler here
    delivery.setReportHandler(&recordReport);
    delivery.setUsbHandler(&recordUsbEvent);
    QStringList expected;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            delivery.postReport(report(QByteArray::number(i)));
            if (i == 99)
                delivery.postUsbEvent();
            if (i == 149)
                delivery.postNotice("reads fail");
        }
    });
    worker.join();
    QVERIFY(receivedNow().isEmpty()); // nothing runs inside the worker's call

    expected = numbers(0, 100) + QStringList{QStringLiteral("usb")} + numbers(100, 150) +
               QStringList{QStringLiteral("notice: reads fail")} + numbers(150, 200);
    QTRY_COMPARE(receivedNow().size(), expected.size());
    QCOMPARE(receivedNow(), expected);
    for (QThread *thread : receivedOn)
        QCOMPARE(thread, QThread::currentThread());
    usbDelivery = nullptr;
}

void TestHidDelivery::replacedHandlerGetsNothingMore()
{
    hidlib::Delivery delivery;
    delivery.setReportHandler(&recordReport);
    std::thread([&] { delivery.postReport(report("1")); }).join();
    delivery.setReportHandler(nullptr); // before the event loop had a chance to deliver
    QTest::qWait(20);
    QVERIFY(receivedNow().isEmpty());
}

void TestHidDelivery::registeringThreadLaterTakesOver()
{
    hidlib::Delivery delivery;
    delivery.setReportHandler(&recordReport);

    QThread other;
    other.start();
    QObject onOther;
    onOther.moveToThread(&other);
    QMetaObject::invokeMethod(
        &onOther, [&] { delivery.setReportHandler(&recordReport); }, Qt::BlockingQueuedConnection);

    std::thread([&] { delivery.postReport(report("7")); }).join();
    QTRY_COMPARE(receivedNow().size(), 1);
    other.quit();
    other.wait();
    QCOMPARE(receivedOn.first(), &other);
}

// A window busy for a few seconds while a device sends a thousand reports a second: with the
// library's own bound, every report waits and arrives.
void TestHidDelivery::busyLoopLosesNothingWithinTheBound()
{
    constexpr int reports = 20000;
    hidlib::Delivery delivery;
    delivery.setReportHandler(&recordReport);
    std::thread([&] {
        for (int i = 0; i < reports; ++i)
            delivery.postReport(report(QByteArray::number(i)));
    }).join();
    QCOMPARE(delivery.droppedUntold(), 0u);

    QTRY_COMPARE(receivedNow().size(), reports);
    QCOMPARE(receivedNow(), numbers(0, reports));
    QCOMPARE(delivery.waitingBytes(), size_t(0));
}

// Steps, each on a worker thread while the receiving loop stands still, except "turn", which lets
// it take everything waiting: "N-M" posts reports N to M - 1, "usb" a USB event. The room is for
// ten items, and a report is taken only while room for the notice and one more is left: nine wait.
void TestHidDelivery::lossIsToldInItsPlace_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    const auto lost = [](int count) {
        return QStringLiteral("notice: %1 input report(s) lost while the program was busy")
            .arg(count);
    };
    QTest::newRow("told when the queue runs dry")
        << QStringList{"0-30", "turn"} << numbers(0, 9) + QStringList{lost(21)};
    QTest::newRow("then nothing more") << QStringList{"0-30", "turn", "30-32", "turn"}
                                       << numbers(0, 9) + QStringList{lost(21)} + numbers(30, 32);
    QTest::newRow("a loss before a USB event is told before it")
        << QStringList{"0-12", "usb", "12-14", "turn"}
        << numbers(0, 9) + QStringList{lost(3), "usb", lost(2)};
    QTest::newRow("each loss its own count")
        << QStringList{"0-10", "turn", "10-25", "turn"}
        << numbers(0, 9) + QStringList{lost(1)} + numbers(10, 19) + QStringList{lost(6)};
}

void TestHidDelivery::lossIsToldInItsPlace()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    hidlib::Delivery delivery(10 * hidlib::Delivery::itemBytes);
    usbDelivery = &delivery;
    usbCalls = 1;
    delivery.setReportHandler(&recordReport);
    delivery.setUsbHandler(&recordUsbEvent);
    for (const QString &step : steps) {
        if (step == QLatin1String("turn")) {
            QTest::qWait(50);
            continue;
        }
        std::thread([&] {
            if (step == QLatin1String("usb")) {
                delivery.postUsbEvent();
                return;
            }
            const QStringList range = step.split(QLatin1Char('-'));
            for (int i = range[0].toInt(); i < range[1].toInt(); ++i)
                delivery.postReport(report(QByteArray::number(i)));
        }).join();
    }
    QCOMPARE(receivedNow(), expected);
    QCOMPARE(delivery.waitingBytes(), size_t(0));
    usbDelivery = nullptr;
}

void TestHidDelivery::usbEventsWaitOnce()
{
    hidlib::Delivery delivery;
    usbDelivery = &delivery;
    usbCalls = 0;
    delivery.setUsbHandler(&recordUsbEvent);
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            delivery.postUsbEvent();
    }).join();
    QTRY_COMPARE(usbCalls, 2); // the five as one, then the one posted during the call
    QTest::qWait(20);
    QCOMPARE(usbCalls, 2);
    usbDelivery = nullptr;
}

void TestHidDelivery::threadWithoutEventLoopQueuesNothing()
{
    hidlib::Delivery delivery;
    std::thread([&] {
        delivery.setReportHandler(&recordReport);
        delivery.setUsbHandler(&recordUsbEvent);
    }).join();
    for (int i = 0; i < 10000; ++i)
        delivery.postReport(report("x"));
    delivery.postNotice("nobody listens");
    delivery.postUsbEvent();
    QCOMPARE(delivery.waitingBytes(), size_t(0));
    QCOMPARE(delivery.droppedUntold(), 0u); // nothing was lost that anyone could have taken
    QTest::qWait(20);
    QVERIFY(receivedNow().isEmpty());
}

// The bytes any program reading the library's reports relies on.
void TestHidDelivery::noticeLayout_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("plain") << QByteArray("Device reads fail: Input/output error")
                           << QByteArray("Device reads fail: Input/output error");
    QTest::newRow("control characters cannot break the row")
        << QByteArray("a\nb\rc\0d\x7f", 8) << QByteArray("a?b?c?d?");
    QTest::newRow("cut at 64") << QByteArray(70, 'x') << QByteArray(64, 'x');
}

void TestHidDelivery::noticeLayout()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, data);
    const TInputReport notice = hidlib::logNotice(line.toStdString());
    const auto *bytes = reinterpret_cast<const char *>(&notice);
    QCOMPARE(int(notice.Count), 0);
    QCOMPARE(QByteArray(bytes + 65, 3), QByteArray("LOG"));
    QCOMPARE(QByteArray(bytes + 1, 64), data + QByteArray(64 - data.size(), '\0'));
    QCOMPARE(QByteArray(bytes + 69, 3), QByteArray(3, '\0'));
    QCOMPARE(int(notice.ReportID), 0);
}

QTEST_GUILESS_MAIN(TestHidDelivery)
#include "tst_hid_delivery.moc"
