// Input reports and USB events arise on the library's own threads but must reach the program on
// the thread that registered the handler, one by one and in order, through its event loop.
#include "Delivery.h"

#include "HID_Intf.h"

#include <QtTest>

#include <thread>

namespace {

using ReportHandler = void (*)(int);

// Written on whichever thread a call reaches, read by the test.
QMutex receivedMutex;
QList<int> received;
QList<QThread *> receivedOn;

void recordReport(int number)
{
    QMutexLocker lock(&receivedMutex);
    received.append(number);
    receivedOn.append(QThread::currentThread());
}

int usbCalls = 0;
hidlib::Delivery<void (*)()> *usbDelivery = nullptr;

void recordUsbEvent()
{
    // An event arising while the handler runs must not be taken for the one being handled.
    if (++usbCalls == 1)
        std::thread([] { usbDelivery->post(); }).join();
}

qsizetype receivedCount()
{
    QMutexLocker lock(&receivedMutex);
    return received.size();
}

} // namespace

class TestHidDelivery : public QObject {
    Q_OBJECT
private slots:
    void init();
    void reachesTheRegisteringThreadInOrder();
    void replacedHandlerGetsNothingMore();
    void registeringThreadLaterTakesOver();
    void waitingReportsAreBounded();
    void usbEventsWaitOnce();
    void threadWithoutEventLoopQueuesNothing();
};

void TestHidDelivery::init()
{
    received.clear();
    receivedOn.clear();
}

void TestHidDelivery::reachesTheRegisteringThreadInOrder()
{
    hidlib::Delivery<ReportHandler> delivery;
    delivery.set(&recordReport);
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            delivery.post(i);
    });
    worker.join();
    QVERIFY(received.isEmpty()); // nothing runs inside the worker's call

    QTRY_COMPARE(receivedCount(), 200);
    for (int i = 0; i < 200; ++i) {
        QCOMPARE(received.at(i), i);
        QCOMPARE(receivedOn.at(i), QThread::currentThread());
    }
}

void TestHidDelivery::replacedHandlerGetsNothingMore()
{
    hidlib::Delivery<ReportHandler> delivery;
    delivery.set(&recordReport);
    std::thread([&] { delivery.post(1); }).join();
    delivery.set(nullptr); // before the event loop had a chance to deliver
    QTest::qWait(20);
    QVERIFY(received.isEmpty());
}

void TestHidDelivery::registeringThreadLaterTakesOver()
{
    hidlib::Delivery<ReportHandler> delivery;
    delivery.set(&recordReport);

    QThread other;
    other.start();
    QObject onOther;
    onOther.moveToThread(&other);
    QMetaObject::invokeMethod(
        &onOther, [&] { delivery.set(&recordReport); }, Qt::BlockingQueuedConnection);

    std::thread([&] { delivery.post(7); }).join();
    QTRY_COMPARE(receivedCount(), 1);
    other.quit();
    other.wait();
    QCOMPARE(receivedOn.first(), &other);
}

void TestHidDelivery::waitingReportsAreBounded()
{
    constexpr int bound = hidlib::Delivery<ReportHandler>::maxWaiting;
    hidlib::Delivery<ReportHandler> delivery;
    delivery.set(&recordReport);
    std::thread([&] {
        for (int i = 0; i < bound + 500; ++i)
            delivery.post(i);
    }).join();
    QCOMPARE(delivery.waiting(), bound);

    QTRY_COMPARE(receivedCount(), bound);
    QCOMPARE(received.last(), bound - 1); // the oldest were kept, the overflow dropped
    QCOMPARE(delivery.waiting(), 0);
    std::thread([&] { delivery.post(-1); }).join();
    QTRY_COMPARE(receivedCount(), bound + 1);
}

void TestHidDelivery::usbEventsWaitOnce()
{
    hidlib::Delivery<void (*)()> delivery;
    usbDelivery = &delivery;
    usbCalls = 0;
    delivery.set(&recordUsbEvent);
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            delivery.post();
    }).join();
    QTRY_COMPARE(usbCalls, 2); // the five as one, then the one posted during the call
    QTest::qWait(20);
    QCOMPARE(usbCalls, 2);
    usbDelivery = nullptr;
}

void TestHidDelivery::threadWithoutEventLoopQueuesNothing()
{
    hidlib::Delivery<ReportHandler> delivery;
    std::thread([&] { delivery.set(&recordReport); }).join();
    for (int i = 0; i < 10000; ++i)
        delivery.post(i);
    QCOMPARE(delivery.waiting(), 0);
    QTest::qWait(20);
    QVERIFY(received.isEmpty());
}

QTEST_GUILESS_MAIN(TestHidDelivery)
#include "tst_hid_delivery.moc"
