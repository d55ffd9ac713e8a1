// Which device an entry of the last scan is: the path the library opens it by and its USB serial
// number. TDeviceInfo has no field for either, and its layout and the seven functions are fixed,
// so HIDGetDeviceInfo writes them into the record's first 416 bytes, which the record leaves to
// the library and no program reads for anything else. A program that does not look there sees
// the record as before; another library with the same seven functions may leave those bytes as
// anything, so only a record whose Tag reads "PSN1" carries them.
#pragma once

#include "HID_Intf.h"

#pragma pack(push, 1)

typedef struct {
    uint8_t Tag[4];            // HID_DEVICE_IDENTITY_TAG when the two texts below are filled
    uint8_t Path[256];         // length byte and up to 255 characters, as hidapi opens the device
    uint8_t SerialNumber[156]; // length byte and up to 155 characters; length 0 for none
} TDeviceIdentity;

#pragma pack(pop)

#define HID_DEVICE_IDENTITY_TAG "PSN1"

#ifdef __cplusplus
static_assert(sizeof(TDeviceIdentity) == sizeof(TDeviceInfo::Reserved1));
static_assert(offsetof(TDeviceInfo, Reserved1) == 0);
#endif
