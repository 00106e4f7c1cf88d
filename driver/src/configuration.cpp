// CAN_Init: the registry configuration read into the driver-wide record.
#include <string.h>

#include "ce_crt.h"
#include "console.h"
#include "driver_record.h"

namespace {

// A queue length the masked index arithmetic can use and whose array size in bytes
// still fits 32 bits.
bool QueueLengthUsable(DWORD length, DWORD elementSize) {
    return QueueLengthIsValid(length) && length <= 0xFFFFFFFFu / elementSize;
}

// A 32-bit number value: counts only as REG_DWORD that fits 4 bytes.
bool QueryNumber(HKEY key, const WCHAR* name, DWORD* value) {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    LONG rc = RegQueryValueEx(key, name, NULL, &type, reinterpret_cast<LPBYTE>(&data), &size);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
    *value = data;
    return true;
}

// A name value of at most 32 characters: counts only as a string terminated within
// the 64 bytes (a value of another type, or without a terminator, would later be
// handed to the platform as a name it cannot end).
bool QueryIsrName(HKEY key, const WCHAR* name, WCHAR (&value)[kIsrNameChars]) {
    WCHAR text[kIsrNameChars] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof text;
    LONG rc = RegQueryValueEx(key, name, NULL, &type, reinterpret_cast<LPBYTE>(text), &size);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    DWORD chars = size / sizeof(WCHAR);
    bool terminated = false;
    for (DWORD i = 0; i < chars && !terminated; ++i) terminated = text[i] == 0;
    if (!terminated) return false;
    memcpy(value, text, sizeof text);
    return true;
}

// A value whose absence leaves what is stored, and is reported.
void ReadReported(HKEY key, const WCHAR* name, const char* label, DWORD* value) {
    if (!QueryNumber(key, name, value)) ConsoleLine("ORVAISA Registry-Value: %s ->Error \r\n", label);
}

void ReadReportedName(HKEY key, const WCHAR* name, const char* label,
                      WCHAR (&value)[kIsrNameChars]) {
    if (!QueryIsrName(key, name, value)) ConsoleLine("ORVAISA Registry-Value: %s ->Error \r\n", label);
}

// A queue length: absent gives the default silently; present but unusable is
// reported like the other registry values and gives the default all the same.
DWORD ReadQueueLength(HKEY key, const WCHAR* name, const char* label, DWORD elementSize) {
    const DWORD kDefaultQueueLength = 128;
    DWORD length = 0;
    if (!QueryNumber(key, name, &length)) return kDefaultQueueLength;
    if (QueueLengthUsable(length, elementSize)) return length;
    ConsoleLine("ORVAISA Registry-Value: %s ->Error \r\n", label);
    return kDefaultQueueLength;
}

// The device name from the active key; false when it cannot be had.
bool ReadDeviceName(LPCWSTR activeKey, WCHAR (&name)[kDeviceNameChars]) {
    HKEY key = NULL;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, activeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR text[kDeviceNameChars + 1] = {};  // one spare character keeps it terminated
    DWORD type = REG_NONE;
    DWORD size = kDeviceNameChars * sizeof(WCHAR);
    LONG rc = RegQueryValueEx(key, TEXT("Name"), NULL, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    wcsncpy(name, text, kDeviceNameChars);
    name[kDeviceNameChars - 1] = 0;
    return true;
}

void ReadDriverKey(HKEY key, DriverConfig& config) {
    const DWORD kDefaultPriority = 144;
    ReadReported(key, TEXT("IoBase"), "IoBase", &config.IoBase);
    if (!QueryNumber(key, TEXT("Priority256"), &config.Priority256)) config.Priority256 = kDefaultPriority;
    config.QueueXMT = ReadQueueLength(key, TEXT("QueueXMT"), "QueueXMT", sizeof(CanMessage));
    config.QueueRCV = ReadQueueLength(key, TEXT("QueueRCV"), "QueueRCV", sizeof(CanMessageTimed));
    ReadReported(key, TEXT("Irq"), "Irq", &config.Irq);
    ReadReported(key, TEXT("Sysintr"), "Sysintr", &config.SysIntr);
    ReadReportedName(key, TEXT("IsrDll"), "IsrDll", config.IsrDll);
    ReadReportedName(key, TEXT("IsrHandler"), "IsrHandler", config.IsrHandler);
}

}  // namespace

CAN_EXPORT DWORD_PTR CAN_Init(LPCWSTR activeKey, LPCVOID busContext) {
    DriverRecord& driver = Driver();
    WCHAR name[kDeviceNameChars] = {};
    if (activeKey == NULL || !ReadDeviceName(activeKey, name)) return 0;
    memcpy(driver.Context.Name, name, sizeof name);

    // Without a driver key the configuration keeps what it holds: the values at load,
    // or those an earlier CAN_Init read.
    HKEY key = OpenDeviceKey(activeKey);
    if (key != NULL) {
        ReadDriverKey(key, driver.Config);
        RegCloseKey(key);
    }
    return DeviceContextHandle();
}
