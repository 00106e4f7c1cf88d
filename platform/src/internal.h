// Shared internals of the platform layer. Nothing outside platform/src includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce_hal.h"
#include "ce_testing.h"
#include "windows.h"

namespace ceplat {

// Process-wide state lives in objects that are never destroyed: modules are told
// of process exit after the program's static destructors may already have run, and
// they still call into the platform then.
template <class T>
T& Immortal() {
    static T* instance = new T;
    return *instance;
}

// ---- Kernel objects behind handles ----
enum class Kind { Event, Thread, RegKey, Module, Device, File, IntHandler };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Objects a thread can wait on (events, threads).
struct Waitable : Object {
    using Object::Object;
    virtual DWORD Wait(DWORD milliseconds) = 0;
};

HANDLE AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
// Removes the handle when it names an object of that kind; answers the object.
std::shared_ptr<Object> RemoveHandle(HANDLE handle, Kind kind);

template <class T>
std::shared_ptr<T> Lookup(HANDLE handle, Kind kind) {
    auto object = LookupHandle(handle);
    if (!object || object->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}

// ---- Events (used by the interrupt controller to signal a SysIntr) ----
class Event;
std::shared_ptr<Event> LookupEvent(HANDLE handle);
void SignalEvent(Event& event);

// ---- Boot ----
// Boots the device from the bench file on first use; exits the process on a bad bench.
void EnsureBooted();
inline std::atomic<bool> g_booted{false};
inline void Boot() {
    if (!g_booted.load(std::memory_order_acquire)) EnsureBooted();
}
bool IsShuttingDown();
// The front end's hook (CeConsoleSetFatalExitHook), run once before a fatal exit.
void RunFatalExitHook();

// ---- Registry internals (never fault-injected) ----
LONG OpenKey(HKEY key, LPCWSTR subKey, PHKEY result);
LONG ReadString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string* out);
LONG ReadDword(std::u16string_view keyPath, std::u16string_view valueName, DWORD* out);
bool KeyExists(std::u16string_view keyPath);

// ---- Pieces the boot and the exit sequence drive ----
void RegistryLoad(const cehal::BenchDocument& doc);
bool ParseBenchText(const std::string& text, const std::string& file, cehal::BenchDocument* doc,
                    std::string* error);
// Boot: adopts and attaches the modules the program linked at build time, in load order;
// false with the reason when one refuses to attach.
bool AttachLinkedModules(std::string* error);
std::vector<HMODULE> ActiveDeviceModules();  // the modules behind the devices still active
void TakeDownDevicesAtExit();   // process exit: open files closed, then Deinit, newest first
// Process exit: detach notifications in reverse load order, to all but the spared.
void DetachAllModules(const std::vector<HMODULE>& spared = {});
void RegisterExitSequence();    // (re-)registers the exit handler after a module loaded
void StopInterruptDelivery();
// First boot: chooses the device's processor (CE_DEVICE_CPU, else the bench's DeviceCpu,
// else where the booting thread runs) and keeps the booting thread there; false with
// "file:line: problem" when the bench's value is unreadable. Later boots keep the choice.
bool ChooseProcessors(const cehal::BenchDocument& doc, std::string* error);
// Keeps the calling thread on the device's processor (nothing while the device floats):
// every thread the platform starts calls it first.
void PlaceDeviceThread();
// Reboot: whether a handler is still chained (its owner would go on using it), and
// every line low and unlatched, every SysIntr unbound once the hardware has stopped.
bool InterruptHandlerChained(std::string* which);
void ResetInterruptController();
size_t ActiveDeviceCount();
void ResetDeviceNumbering();  // reboot, with no device active: "Drivers\Active\01" again

// Module loader internals for the device manager.
HMODULE LoadModule(const std::u16string& fileName, DWORD* error);
bool FreeModule(HMODULE module);
void* ModuleSymbol(HMODULE module, const char* name);

// ---- Caller memory ----
// Whether the calling process can read (write) every byte of the range; a range that
// wraps the address space cannot be. Where the host lets no probe be made, it can.
bool CallerCanRead(const void* start, DWORD length);
bool CallerCanWrite(void* start, DWORD length);

// ---- Faults ----
bool FaultHit(cetest::Fault fault);

// ---- Text ----
// Malformed input (a byte that starts no valid UTF-8 sequence, an overlong form, an encoded
// surrogate, a lone surrogate in UTF-16) becomes U+FFFD and sets *malformed when given.
std::u16string Utf8ToUtf16(std::string_view text, bool* malformed = nullptr);
std::string Utf16ToUtf8(std::u16string_view text, bool* malformed = nullptr);
std::u16string FoldCase(std::u16string_view text);  // ASCII case folding
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
inline std::u16string FromWide(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// Thread-local last error without going through the exported entry.
void SetError(DWORD error);

}  // namespace ceplat
