// Test controls of the fake HID_Library__: scripted devices instead of hardware, every written
// report kept, and input reports and USB events handed to the GUI thread on request.
#pragma once

#include "HID_Intf.h"

#include <QByteArray>
#include <QList>

#include <functional>

namespace fakehid {

struct Device {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x0001;
    QByteArray text1;
    QByteArray text2;
    bool opens = true;
    QByteArray path{};
    QByteArray serialNumber{};
    // Whether the record tells path and serial number, as ours does; a library that merely has
    // the same seven functions need not.
    bool tellsIdentity = true;
};

// Back to no devices, no records and default write results; the handlers stay registered.
void reset();
// What the next scan lists; until then, the last scan's list stands.
void setDevices(const QList<Device> &devices);
// Whether the device at that index of the last scan opens from now on, as when its rights change.
void setOpens(int index, bool opens);

// The results of the next writes, in order. When they run out, a write takes 64 characters
// while a device is open and nothing otherwise.
void queueWriteResults(const QList<int> &results);
// Runs inside every write, after the report has been recorded.
void setOnWrite(std::function<void()> hook);

QList<TOutputReport> writes();
QByteArray writtenData(qsizetype index); // the 64 data bytes of one write
int closeCalls();
int scanCalls();
QList<int> openCalls();
int openIndex(); // -1 when no device is open

// Queued on the GUI thread's event loop, as the real library delivers them. A count above 64
// is passed on as it is, with at most 64 bytes of data.
void postInputReport(const QByteArray &data, int count = -1);
void postInputReport(const TInputReport &report); // every byte as given
void postUsbEvent();

} // namespace fakehid
