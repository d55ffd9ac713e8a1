/*
 * Implements the library's seven C functions on a single State, which tests script and inspect
 * through the fakehid functions. A scan copies the scripted devices into a snapshot, and device
 * info and opening work on that snapshot by index. Writes are recorded and answered from a queue
 * of results. Posted reports and USB events become queued calls on the application object, so they
 * need a QCoreApplication and a turning event loop. The state has no lock.
 */
#include "FakeHid.h"

#include "HID_DeviceIdentity.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstring>

namespace {

struct State {
    QList<fakehid::Device> devices;
    QList<fakehid::Device> scanned; // what the last scan listed
    QList<int> writeResults;
    std::function<void()> onWrite;
    QList<TOutputReport> writes;
    int closeCalls = 0;
    int scanCalls = 0;
    QList<int> openCalls;
    int openIndex = -1;
    THIDEventHandler hidHandler = nullptr;
    TUSBEventHandler usbHandler = nullptr;
};

State &state()
{
    static State instance;
    return instance;
}

// Writes a length byte and then the text, cut to what the field holds: "abc" becomes 3, 'a', 'b',
// 'c'. Bytes behind the text keep their old content. FieldSize may be at most 256, or the length
// would not fit its byte.
template <size_t FieldSize>
void copyShortString(uint8_t (&field)[FieldSize], const QByteArray &text)
{
    const auto size = std::min<qsizetype>(text.size(), FieldSize - 1);
    field[0] = static_cast<uint8_t>(size);
    std::memcpy(field + 1, text.constData(), static_cast<size_t>(size));
}

} // namespace

namespace fakehid {

void reset()
{
    State &s = state();
    const THIDEventHandler hid = s.hidHandler;
    const TUSBEventHandler usb = s.usbHandler;
    s = State{};
    s.hidHandler = hid;
    s.usbHandler = usb;
}

void setDevices(const QList<Device> &devices)
{
    state().devices = devices;
}

void setOpens(int index, bool opens)
{
    State &s = state();
    // Changes the snapshot only, so the next scan brings back the value given to setDevices. An
    // index past the end is ignored.
    if (index < s.scanned.size())
        s.scanned[index].opens = opens;
}

void queueWriteResults(const QList<int> &results)
{
    state().writeResults = results;
}

void setOnWrite(std::function<void()> hook)
{
    state().onWrite = std::move(hook);
}

QList<TOutputReport> writes()
{
    return state().writes;
}

QByteArray writtenData(qsizetype index)
{
    // The index must name a recorded write. The report number is left out of the result.
    const TOutputReport &report = state().writes.at(index);
    return QByteArray(reinterpret_cast<const char *>(report.Data), sizeof report.Data);
}

int closeCalls()
{
    return state().closeCalls;
}

int scanCalls()
{
    return state().scanCalls;
}

QList<int> openCalls()
{
    return state().openCalls;
}

int openIndex()
{
    return state().openIndex;
}

void postInputReport(const QByteArray &data, int count)
{
    TInputReport report{};
    std::memcpy(report.Data, data.constData(),
                static_cast<size_t>(std::min<qsizetype>(data.size(), sizeof report.Data)));
    // A negative count means the size of the data: 3 bytes with the default count give Count 3,
    // while an explicit 70 stays 70. Bytes behind the data are zero.
    report.Count = static_cast<uint8_t>(count < 0 ? data.size() : count);
    postInputReport(report);
}

void postInputReport(const TInputReport &report)
{
    // The report is captured by value because the call outlives this function. The handler is
    // looked up on delivery, so one registered in between gets the report, and with none it is
    // dropped.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [report] {
            if (THIDEventHandler handler = state().hidHandler)
                handler(report);
        },
        Qt::QueuedConnection);
}

void postUsbEvent()
{
    // Each post queues its own call; pending ones are not merged, so five posts call the handler
    // five times.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (TUSBEventHandler handler = state().usbHandler)
                handler();
        },
        Qt::QueuedConnection);
}

} // namespace fakehid

extern "C" {

uint8_t HIDcloseDevice(void)
{
    // Counted even when no device is open.
    ++state().closeCalls;
    state().openIndex = -1;
    return 0;
}

uint8_t HIDscanForDevices(void)
{
    State &s = state();
    ++s.scanCalls;
    // Capped at 255 so that the count fits the return type; 256 entries would come back as 0.
    s.scanned = s.devices.mid(0, 255);
    return static_cast<uint8_t>(s.scanned.size());
}

uint8_t HIDGetDeviceInfo(uint8_t index, void *deviceInfo)
{
    const State &s = state();
    auto &info = *static_cast<TDeviceInfo *>(deviceInfo);
    // Filler where the program must not look, so that reading the wrong bytes shows.
    std::memset(&info, 0xA5, sizeof info);
    if (index >= s.scanned.size())
        return 0;
    const fakehid::Device &device = s.scanned.at(index);
    info.VendorID = device.vendorId;
    info.ProductID = device.productId;
    copyShortString(info.Text1, device.text1);
    copyShortString(info.Text2, device.text2);
    // Without an identity the filler stays in Reserved1, so the tag does not match. With one, the
    // zeroed record overwrites that filler completely, and the tag is copied without the literal's
    // closing zero.
    if (device.tellsIdentity) {
        TDeviceIdentity identity{};
        std::memcpy(identity.Tag, HID_DEVICE_IDENTITY_TAG, sizeof identity.Tag);
        copyShortString(identity.Path, device.path);
        copyShortString(identity.SerialNumber, device.serialNumber);
        std::memcpy(info.Reserved1, &identity, sizeof identity);
    }
    return 0;
}

uint8_t HIDopenDevice(uint8_t index)
{
    State &s = state();
    // Recorded before the index is checked, so failed attempts show up in openCalls too.
    s.openCalls.append(index);
    // Like the real library: opening another device closes the first.
    s.openIndex = -1;
    if (index >= s.scanned.size() || !s.scanned.at(index).opens)
        return 0;
    s.openIndex = index;
    return 1;
}

uint8_t HIDwriteDevice(TOutputReport report)
{
    State &s = state();
    s.writes.append(report);
    // A queued result takes precedence over this default, even with no device open. The result is
    // settled before the hook runs, so a hook that closes the device affects later writes, not
    // this one.
    int result = s.openIndex >= 0 ? 64 : 0;
    if (!s.writeResults.isEmpty())
        result = s.writeResults.takeFirst();
    if (s.onWrite)
        s.onWrite();
    return static_cast<uint8_t>(result);
}

uint8_t HIDsetEventHandler(THIDEventHandler handler)
{
    state().hidHandler = handler;
    return 0;
}

uint8_t USBsetEventHandler(TUSBEventHandler handler)
{
    state().usbHandler = handler;
    return 0;
}

} // extern "C"
