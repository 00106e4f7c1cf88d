// busgate.dll for programs linked with it, in the device-binaries runs: each of the twelve
// calls goes on into the device build's busgate (busgate_device.dll beside it, a PE32 DLL
// the platform maps), so that a program the host's linker bound to busgate.dll runs the
// device's code. Nothing is done here but the forwarding: the device's busgate keeps its
// own state, and its DllMain is told of attach and detach by the platform's loader.
#include <atomic>
#include <cstdlib>

#include "busgate.h"
#include "ce_crt.h"

namespace {

// Never freed: the program's link to busgate.dll lasts the process. The first call of the
// program boots the device, which attaches this module (DllMain below) from inside that
// first LoadLibrary; a load more only counts a reference.
std::atomic<HMODULE> g_device{nullptr};

FARPROC DeviceCall(const char16_t* name) {
    HMODULE device = g_device.load();
    if (!device) {
        device = LoadLibrary(u"busgate_device.dll");
        g_device.store(device);
    }
    FARPROC call = device ? GetProcAddress(device, name) : nullptr;
    if (!call) {
        char ascii[64] = {};  // export names are ASCII
        for (size_t i = 0; name[i] && i + 1 < sizeof ascii; ++i) ascii[i] = static_cast<char>(name[i]);
        CePrintf("busgate forwarder: the device's busgate_device.dll gives no %s\n", ascii);
        std::abort();
    }
    return call;
}

template <class Call>
Call Device(const char16_t* name) {
    return reinterpret_cast<Call>(DeviceCall(name));
}

}  // namespace

#define CE_FORWARD(name, params, args)                                              \
    DWORD name params {                                                              \
        static const auto call = Device<decltype(&name)>(u"" #name);                \
        return call args;                                                            \
    }

extern "C" {

CE_FORWARD(CAN_OpenDevice, (LPCWSTR key), (key))
CE_FORWARD(CAN_CloseDevice, (void), ())
CE_FORWARD(CAN_Init, (WORD btr), (btr))
CE_FORWARD(CAN_Close, (void), ())
CE_FORWARD(CAN_Status, (void), ())
CE_FORWARD(CAN_Write, (CanMessage* msg), (msg))
CE_FORWARD(CAN_Read, (CanMessage* msg), (msg))
CE_FORWARD(CAN_ReadEx, (CanMessageTimed* msg), (msg))
CE_FORWARD(CAN_VersionInfo, (LPWSTR text), (text))
CE_FORWARD(CAN_SetParam, (DWORD type, LPVOID value, DWORD length), (type, value, length))
CE_FORWARD(CAN_GetParam, (DWORD type, LPVOID value, int size), (type, value, size))
CE_FORWARD(CAN_SetBUSON, (void), ())

// The device's busgate is loaded here, while the program's link is attached, so that it
// joins the load order right after this module and is detached before it at exit. It is
// given back with this module: a program that loaded busgate.dll itself sees the device's
// busgate close its connection before its FreeLibrary returns.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DeviceCall(u"CAN_OpenDevice");
    if (reason == DLL_PROCESS_DETACH) {
        if (HMODULE device = g_device.exchange(nullptr)) FreeLibrary(device);
    }
    return TRUE;
}

}  // extern "C"
