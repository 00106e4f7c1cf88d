/*
 * A PE32 DLL built as the device's DLLs are: no C runtime, an entry of its own, imports
 * from the device's system DLLs only. The loader's suite loads it, its variants, and
 * damaged copies of it.
 *
 * Its entry marks the loading thread's priority (kAttachPriority), so a test sees
 * whether any code of a file ran; at detach it counts in the word the test handed over.
 */
typedef int BOOL;
typedef unsigned long DWORD;
typedef void *HANDLE;
typedef void *LPVOID;
#define WINAPI __stdcall
#define CURRENT_THREAD ((HANDLE)-2)

__declspec(dllimport) BOOL WINAPI CeSetThreadPriority(HANDLE thread, int priority);
__declspec(dllimport) int WINAPI CeGetThreadPriority(HANDLE thread);
__declspec(dllimport) LPVOID WINAPI MapCallerPtr(LPVOID pointer, DWORD length);
__declspec(dllimport) BOOL WINAPI EventModify(HANDLE event, DWORD action);
#ifdef PE_IMPORT_MISSING
__declspec(dllimport) DWORD WINAPI FunctionTheDeviceLacks(void);
#endif

enum { kAttachPriority = 252, kSeed = 0x5EED };

/* Reached only through a relocated address: a wrong relocation reads elsewhere. */
static int g_seed = kSeed;
static int *volatile g_seedAddress = &g_seed;
static int g_calls;  /* load-time value 0: a new load starts again from it */
static volatile long *g_detachCounter;

BOOL WINAPI DllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    if (reason == 1) {
        CeSetThreadPriority(CURRENT_THREAD, kAttachPriority);
#ifdef PE_REFUSE_ATTACH
        return 0;
#endif
    } else if (reason == 0 && g_detachCounter) {
        ++*g_detachCounter;
    }
    return 1;
}

int PeAnswer(void) { return 42; }

int PeSeed(void) { return *g_seedAddress; }

int PeCountCalls(void) { return ++g_calls; }

void PeWatchDetach(volatile long *counter) { g_detachCounter = counter; }

/* Many stdcall imports in a row: a convention mismatch moves the stack by their
   arguments each time and the return goes astray. */
int PePriorityRoundTrip(int priority, int times) {
    int i, seen = -1;
    for (i = 0; i < times; ++i) {
        if (MapCallerPtr(&seen, sizeof seen) != &seen) return -2;
        CeSetThreadPriority(CURRENT_THREAD, priority);
        seen = CeGetThreadPriority(CURRENT_THREAD);
    }
#ifdef PE_IMPORT_MISSING
    seen += (int)FunctionTheDeviceLacks();
#endif
    return seen;
}

/* SetEvent, PulseEvent and ResetEvent as the device's headers make them. */
BOOL PeModifyEvent(HANDLE event, DWORD action) { return EventModify(event, action); }

/* What the loader wrote into the import address table for CeGetThreadPriority. */
void *PeBoundGetPriority(void) { return (void *)&CeGetThreadPriority; }
