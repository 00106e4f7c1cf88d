// Whether the calling process can reach a range of its memory, and the mapping and
// locking calls built on it: the device's kernel refuses a buffer its caller cannot
// access rather than let a driver fault on it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

// The kernel copies one byte of each page of the range into a pipe and stops with
// EFAULT where the process cannot read, instead of faulting it. Unlike a look at the
// mappings this also refuses mapped pages without access (guard pages), takes no lock,
// and works the same under a user-mode emulator, which checks guest pages on every
// copy. The bytes are never read back one by one: when the pipe is full, whoever finds
// it full empties it, so a probe costs one system call.
class AccessProbe {
public:
    AccessProbe() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
        if (pipe2(writeFds_, O_CLOEXEC | O_NONBLOCK) != 0) writeFds_[0] = writeFds_[1] = -1;
        page_ = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    }

    // False only when some byte of the range cannot be read or written. The copy of the
    // range onto itself does it in one call where the host offers it; else the kernel
    // copies a byte of each page into a second pipe and back into the same place, and
    // stops with EFAULT where the process cannot read or write: the same value goes back,
    // so the probe changes nothing (a caller does not write a buffer while a request fills
    // it). One pipe probe at a time, since the byte waits in the pipe.
    bool Writable(uintptr_t start, DWORD length) const {
        if (length == 0 || OnLiveStack(start, length)) return true;
        switch (WritableInOneCall(start, length)) {
            case Verdict::Yes: return true;
            case Verdict::No: return false;
            case Verdict::CannotTell: break;
        }
        if (writeFds_[1] < 0) return true;
        MutexLock lock(writeMutex_);
        const uintptr_t last = start + (length - 1);
        for (uintptr_t at = start;;) {
            struct iovec byte = {reinterpret_cast<void*>(at), 1};
            if (syscall(SYS_writev, writeFds_[1], &byte, 1) != 1) return false;
            if (syscall(SYS_readv, writeFds_[0], &byte, 1) != 1) {
                char sink;
                while (syscall(SYS_read, writeFds_[0], &sink, 1) > 0) {
                }
                return false;
            }
            uintptr_t next = (at | (page_ - 1)) + 1;
            if (next == 0 || next > last) return true;
            at = next;
        }
    }

    // False only when some byte of the range cannot be read; when the host does not
    // let the probe be made (no pipe), the range passes.
    bool Readable(uintptr_t start, DWORD length) const {
        if (fds_[1] < 0 || length == 0 || OnLiveStack(start, length)) return true;
        const uintptr_t last = start + (length - 1);
        struct iovec bytes[kBatch];
        for (uintptr_t at = start;;) {
            bool more = true;
            const int count = NextBatch(&at, last, bytes, &more);
            if (!WriteAll(bytes, count)) return false;
            if (!more) return true;
        }
    }

private:
    static constexpr int kBatch = 64;

    enum class Verdict { Yes, No, CannotTell };

    // Up to kBatch bytes to probe from *at on: the range's first byte, then the first byte
    // of each further page up to `last`. Moves *at past them; *more says whether any are left.
    int NextBatch(uintptr_t* at, uintptr_t last, struct iovec* bytes, bool* more) const {
        int count = 0;
        *more = true;
        while (count < kBatch && *more) {
            bytes[count++] = {reinterpret_cast<void*>(*at), 1};
            const uintptr_t next = (*at | (page_ - 1)) + 1;
            *more = next != 0 && next <= last;
            *at = next;
        }
        return count;
    }

    // The kernel copies a byte of each page of the range onto itself, from this process to
    // this process, and stops where it cannot read or write: the same value goes back, so
    // nothing changes, and one system call covers the range with no lock. A host that does
    // not offer the call (a user-mode emulator, a filter on system calls) leaves the pipes.
    Verdict WritableInOneCall(uintptr_t start, DWORD length) const {
        if (!selfCopyWorks_.load(std::memory_order_relaxed)) return Verdict::CannotTell;
        const uintptr_t last = start + (length - 1);
        struct iovec bytes[kBatch];
        for (uintptr_t at = start;;) {
            bool more = true;
            const int count = NextBatch(&at, last, bytes, &more);
            const long copied = syscall(SYS_process_vm_writev, static_cast<long>(OwnPid()), bytes,
                                        static_cast<unsigned long>(count), bytes, static_cast<unsigned long>(count), 0UL);
            if (copied < 0 && errno != EFAULT) {
                selfCopyWorks_.store(false, std::memory_order_relaxed);
                return Verdict::CannotTell;
            }
            if (copied != count) return Verdict::No;
            if (!more) return Verdict::Yes;
        }
    }

    // This process's id without a system call per probe. Refreshed in a forked child:
    // a stale id there would make the probe copy the child's bytes into its parent.
    static pid_t OwnPid() {
        static std::atomic<pid_t> pid = [] {
            pthread_atfork(nullptr, nullptr, [] { pid.store(getpid(), std::memory_order_relaxed); });
            return getpid();
        }();
        return pid.load(std::memory_order_relaxed);
    }

    // Records usually live on the calling thread's stack, and the part of it above the
    // running frame is mapped and readable for sure: no probe needed there.
    // (A frame outside the stack, on a signal stack say, proves nothing.)
    static bool OnLiveStack(uintptr_t start, DWORD length) {
        struct Bounds {
            uintptr_t low = 0, high = 0;
        };
        thread_local Bounds stack = [] {
            Bounds b;
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                b.low = reinterpret_cast<uintptr_t>(base);
                b.high = b.low + size;
            }
            pthread_attr_destroy(&attr);
            return b;
        }();
        auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        return frame >= stack.low && frame < stack.high && start >= frame && start < stack.high &&
               stack.high - start >= length;
    }

    // Writes every byte (the system call itself: a library wrapper, a sanitizer's say,
    // would look at the bytes on its own first). False on the first unreadable one.
    bool WriteAll(struct iovec* bytes, int count) const {
        int done = 0;
        int fullTries = 0;
        while (done < count) {
            long written = syscall(SYS_writev, fds_[1], bytes + done, count - done);
            if (written > 0) {
                done += static_cast<int>(written);  // a short write ends at a fault or a full pipe
                continue;
            }
            if (errno == EFAULT) return false;
            if (errno == EAGAIN && ++fullTries <= 4) {
                Drain();
            } else if (errno != EINTR) {
                return true;  // the probe cannot be made: no verdict
            }
        }
        return true;
    }

    void Drain() const {
        char buffer[4096];
        while (syscall(SYS_read, fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

    int fds_[2];
    int writeFds_[2];
    mutable std::atomic<bool> selfCopyWorks_{true};
    mutable Mutex writeMutex_;  // the write pipe: one byte in it at a time
    uintptr_t page_;
};

const AccessProbe& Probe() {
    static const AccessProbe probe;
    return probe;
}

bool RangeWraps(uintptr_t start, DWORD length) { return length > 0 && start + (length - 1) < start; }

}  // namespace

bool CallerCanRead(const void* start, DWORD length) {
    const auto at = reinterpret_cast<uintptr_t>(start);
    return !RangeWraps(at, length) && Probe().Readable(at, length);
}

bool CallerCanWrite(void* start, DWORD length) {
    const auto at = reinterpret_cast<uintptr_t>(start);
    return !RangeWraps(at, length) && Probe().Writable(at, length);  // the write probe reads too
}

}  // namespace ceplat

using namespace ceplat;

extern "C" {

LPVOID WINAPI MapCallerPtr(LPVOID pointer, DWORD length) {
    if (!pointer || !CallerCanRead(pointer, length)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return pointer;
}

// Nothing is ever paged out here: "locking" is the access check alone.
BOOL WINAPI LockPages(LPVOID address, DWORD size, PDWORD pPFNs, int options) {
    const bool write = (options & LOCKFLAG_WRITE) != 0;
    const bool read = !write && (options & LOCKFLAG_READ) != 0;  // the write probe reads too
    if (!address || RangeWraps(reinterpret_cast<uintptr_t>(address), size) ||
        (read && !CallerCanRead(address, size)) || (write && !CallerCanWrite(address, size))) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pPFNs && size > 0) {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<uintptr_t>(address);
        for (uintptr_t at = start & ~(page - 1); at <= start + (size - 1); at += page) {
            *pPFNs++ = static_cast<DWORD>(at / page);
            if (at + page < at) break;
        }
    }
    return TRUE;
}

BOOL WINAPI UnlockPages(LPVOID address, DWORD size) {
    if (!address) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
