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

// Results the program does not read (close, device info, both setters) are 0.
uint8_t HIDcloseDevice(void);
uint8_t HIDscanForDevices(void);
uint8_t HIDGetDeviceInfo(uint8_t index, void *deviceInfo);
uint8_t HIDopenDevice(uint8_t index);
uint8_t HIDwriteDevice(TOutputReport report);
uint8_t HIDsetEventHandler(THIDEventHandler handler);
uint8_t USBsetEventHandler(TUSBEventHandler handler);

#ifdef __cplusplus
}
#endif
