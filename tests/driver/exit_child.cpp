// A process that ends with "CAN1:" open while frames flow both ways: nothing closes the
// device before exit. The lifecycle suite runs it and watches for a clean end.
#include "can_ioctl.h"
#include "can_message.h"
#include "windows.h"

int main() {
    if (ActivateDeviceEx(u"Drivers\\ISA\\orvaisa", nullptr, 0, nullptr) == nullptr) return 2;
    HANDLE device = CreateFile(u"CAN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 3;
    BYTE init[16] = {0x14, 0x00};  // 1 Mbit/s
    DWORD reply = 0xFFFF, returned = 0;
    if (!DeviceIoControl(device, IOCTL_CAN_INIT, init, sizeof init, &reply, sizeof reply, &returned, nullptr) ||
        reply != CAN_ERR_OK)
        return 4;
    CanMessage msg{};
    msg.ID = 0x123;
    msg.LEN = 8;
    for (int i = 0; i < 100; ++i) {
        DWORD written = 0;
        WriteFile(device, &msg, sizeof msg, &written, nullptr);
    }
    Sleep(20);
    return 0;  // the device still open, the IST busy
}
