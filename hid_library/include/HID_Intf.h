// The C interface of HID_Library__. Any library exporting these seven functions with these records
// can stand in for ours, so the layout below is fixed byte for byte (packed, little-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

typedef struct {
    uint8_t ReportID; // report number; the device has none, so always 0
    uint8_t Data[64];
} TOutputReport;

typedef struct {
    uint8_t ReportID;
    uint8_t Data[64];
    uint8_t Reserved1[3];
    uint8_t Count; // valid bytes at the front of Data
    uint8_t Reserved2[3];
} TInputReport;

// Filled by HIDGetDeviceInfo. Only the named fields are read; the texts are a length byte followed
// by up to 255 characters.
typedef struct {
    uint8_t Reserved1[416];
    uint16_t VendorID;
    uint16_t ProductID;
    uint8_t Reserved2[2];
    uint8_t Text1[256];
    uint8_t Text2[256];
    uint8_t Reserved3[257];
} TDeviceInfo;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TOutputReport) == 65);
static_assert(sizeof(TInputReport) == 72);
static_assert(offsetof(TInputReport, Count) == 68);
static_assert(sizeof(TDeviceInfo) == 1191);
static_assert(offsetof(TDeviceInfo, VendorID) == 416);
static_assert(offsetof(TDeviceInfo, ProductID) == 418);
static_assert(offsetof(TDeviceInfo, Text1) == 422);
static_assert(offsetof(TDeviceInfo, Text2) == 678);
#endif

typedef void (*THIDEventHandler)(TInputReport report);
typedef void (*TUSBEventHandler)(void);

#ifdef __cplusplus
extern "C" {
#endif

// Every function is meant for one thread, the one running the program's windows, and may be
// called from inside a handler. Results the program does not read (close, device info, both
// setters) are 0.

// Closes the open device, if any; harmless when none is open.
uint8_t HIDcloseDevice(void);
// Lists the HID devices present, one entry per device (not per collection), at most 255. The
// indices 0 to count - 1 then name them until the next scan.
uint8_t HIDscanForDevices(void);
// Fills VendorID, ProductID, Text1 and Text2 (zeroes for an index beyond the last scan).
uint8_t HIDGetDeviceInfo(uint8_t index, void *deviceInfo);
// Nonzero when opened. From then on writes go to that device and its input reports reach the
// input handler; opening another device closes the first.
uint8_t HIDopenDevice(uint8_t index);
// Sends one report; the result is the number of Data bytes that went out: 64, or 0 for nothing
// (no device open, or the write failed).
uint8_t HIDwriteDevice(TOutputReport report);

// Handlers run on the thread that registered them, from its Qt event loop, one at a time and
// never inside a call of this library (so they may call it). Registering again from another
// thread moves later calls there; a null handler stops them. Nothing is queued for a thread that
// has never run a Qt event loop, since it would never take the calls. For one whose loop is busy,
// input reports wait in order, as many as 64 MiB hold (close to a million); only beyond that are
// reports dropped, and how many is then told (below). Pending USB events merge into one.

// The input handler gets each input report of the open device, in order. Between them it may get
// a notice: a line of the library's own for the program's log, in its place among the reports.
// A notice has Count 0, which no device report has, the three bytes in front of Count reading
// "LOG", and the line in Data: up to 64 printable characters, zero-filled behind. A program that
// takes the first Count bytes of every report sees nothing of it. Two notices are given:
//   "<n> input report(s) lost while the program was busy", where reports were dropped;
//   "Device reads fail: <reason>", once when reading the open device keeps failing while it is
//   still present, until a read works again. A USB event follows it, once, so that the program
//   scans again; the library then goes on trying to read, ever less often, at last every 5 s.
uint8_t HIDsetEventHandler(THIDEventHandler handler);
// The USB handler is called when a hidraw device comes or goes, once when the open device is
// lost (whoever notices it first), once when its reads start failing, and once after the library
// may have missed plug events.
uint8_t USBsetEventHandler(TUSBEventHandler handler);

#ifdef __cplusplus
}
#endif
