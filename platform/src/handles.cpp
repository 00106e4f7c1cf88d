// The handle table, CloseHandle and the per-thread last error.
//
// Handle values are multiples of four from 0x100 upward and are never reused, so a
// stale or forged handle names nothing rather than someone else's object; neither
// INVALID_HANDLE_VALUE, the current-thread pseudo handle nor HKEY_LOCAL_MACHINE can
// ever be issued.
#include <unordered_map>

#include "internal.h"
#include "locks.h"

namespace ceplat {

BOOL CloseFile(HANDLE handle);  // devices.cpp

namespace {

struct HandleTable {
    SharedMutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects CE_GUARDED_BY(mutex);
    uintptr_t next CE_GUARDED_BY(mutex) = 0x100;
};

thread_local DWORD t_lastError = ERROR_SUCCESS;

}  // namespace

HANDLE AddHandle(std::shared_ptr<Object> object) {
    auto& table = Immortal<HandleTable>();
    WriterLock lock(table.mutex);
    uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    auto& table = Immortal<HandleTable>();
    ReaderLock lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle, Kind kind) {
    auto& table = Immortal<HandleTable>();
    WriterLock lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end() || it->second->kind != kind) return nullptr;
    auto object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

void SetError(DWORD error) { t_lastError = error; }

}  // namespace ceplat

namespace cetest {

size_t OpenHandles() {
    auto& table = ceplat::Immortal<ceplat::HandleTable>();
    ceplat::ReaderLock lock(table.mutex);
    return table.objects.size();
}

}  // namespace cetest

using namespace ceplat;

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

BOOL WINAPI CloseHandle(HANDLE handle) {
    auto object = LookupHandle(handle);
    if (!object) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (object->kind) {
        case Kind::Event:
        case Kind::Thread:
            if (RemoveHandle(handle, object->kind)) return TRUE;
            break;
        case Kind::File:
            return CloseFile(handle);
        default:
            break;
    }
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // extern "C"
