// Loads busgate.dll the way an application without an import library does:
// LoadLibrary and GetProcAddress by name (or by ordinal).
#pragma once

#include <cstdlib>
#include <string>

#include "bench_boot.h"
#include "busgate.h"

namespace apitest {

// Holds one pointer per export, each typed by decltype from the header's declaration, so a call
// through it is checked against the same signature a linked application uses; Module is the handle
// LoadLibrary returned.
struct BusgateApi {
    HMODULE Module = nullptr;
    decltype(&::CAN_OpenDevice) OpenDevice = nullptr;
    decltype(&::CAN_CloseDevice) CloseDevice = nullptr;
    decltype(&::CAN_Init) Init = nullptr;
    decltype(&::CAN_Close) Close = nullptr;
    decltype(&::CAN_Status) Status = nullptr;
    decltype(&::CAN_Write) Write = nullptr;
    decltype(&::CAN_Read) Read = nullptr;
    decltype(&::CAN_ReadEx) ReadEx = nullptr;
    decltype(&::CAN_VersionInfo) VersionInfo = nullptr;
    decltype(&::CAN_SetParam) SetParam = nullptr;
    decltype(&::CAN_GetParam) GetParam = nullptr;
    decltype(&::CAN_SetBUSON) SetBUSON = nullptr;

    // True only when all twelve pointers are non-null; LoadBusgate does not check this itself, so
    // a caller that needs every export must.
    bool Complete() const {
        return OpenDevice && CloseDevice && Init && Close && Status && Write && Read && ReadEx &&
               VersionInfo && SetParam && GetParam && SetBUSON;
    }
};

template <typename Fn>
void Resolve(HMODULE module, const char16_t* name, Fn& fn) {
    // An export the module lacks makes GetProcAddress return null, which leaves that pointer null
    // instead of failing the load.
    fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

inline BusgateApi LoadBusgate() {
    BusgateApi api;
    api.Module = LoadLibrary(u"busgate.dll");
    // On a failed load the result has a null Module and every pointer still null, so Complete() is
    // false.
    if (!api.Module) return api;
    Resolve(api.Module, u"CAN_OpenDevice", api.OpenDevice);
    Resolve(api.Module, u"CAN_CloseDevice", api.CloseDevice);
    Resolve(api.Module, u"CAN_Init", api.Init);
    Resolve(api.Module, u"CAN_Close", api.Close);
    Resolve(api.Module, u"CAN_Status", api.Status);
    Resolve(api.Module, u"CAN_Write", api.Write);
    Resolve(api.Module, u"CAN_Read", api.Read);
    Resolve(api.Module, u"CAN_ReadEx", api.ReadEx);
    Resolve(api.Module, u"CAN_VersionInfo", api.VersionInfo);
    Resolve(api.Module, u"CAN_SetParam", api.SetParam);
    Resolve(api.Module, u"CAN_GetParam", api.GetParam);
    Resolve(api.Module, u"CAN_SetBUSON", api.SetBUSON);
    return api;
}

// Names the bench file the device boots from; must run before the first platform call.
inline void UseBench(const char* benchFile) { benchtest::NameBench(API_TEST_BENCH_DIR, benchFile); }

}  // namespace apitest
