// The driver's request surface as any client can reach it: control codes with random
// lengths, contents and record addresses, stream reads and writes, interleaved with
// bus traffic, controller inits, the card vanishing and returning, and reopening.
//
// Oracles beyond "no crash": a TRUE answer leaves last error 0 and a FALSE one does
// not; the returned length never exceeds the output length; the input buffer is never
// written; nothing is written outside the output buffer or the records the request
// names; a stream read answers at most what it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "can_ioctl.h"
#include "fuzz_support.h"
#include "hw/bench.h"
#include "windows.h"

namespace {

constexpr DWORD kStaleError = 0xDEAD;
constexpr DWORD kStaleReturned = 0xBEEF;

const DWORD kCodes[] = {
    IOCTL_CAN_VERSIONINFO, IOCTL_CAN_INIT,     IOCTL_CAN_READ,      IOCTL_CAN_WRITE,
    IOCTL_CAN_STATUS,      IOCTL_CAN_CLOSE,    IOCTL_CAN_READEX,    IOCTL_CAN_SETPARAM,
    IOCTL_CAN_GETPARAM,    IOCTL_CAN_READMANY, IOCTL_CAN_WRITEMANY, IOCTL_CAN_SETBUSON,
    CAN_CTL_CODE(0),       CAN_CTL_CODE(213),  IOCTL_CAN_INIT | 3u, 0u,
};

// Record size and whether the code names an array (address, count) or one record.
struct Shape {
    size_t record = 0;
    bool array = false;
};

Shape ShapeOf(DWORD code) {
    switch (code) {
    case IOCTL_CAN_READ:
    case IOCTL_CAN_WRITE: return {sizeof(CanMessage), false};
    case IOCTL_CAN_READEX: return {sizeof(CanMessageTimed), false};
    case IOCTL_CAN_READMANY: return {sizeof(CanMessageTimed), true};
    case IOCTL_CAN_WRITEMANY: return {sizeof(CanMessage), true};
    default: return {};
    }
}

HANDLE g_device = INVALID_HANDLE_VALUE;
fuzz::ForbiddenPages* g_pages = nullptr;

void Open() {
    g_device = CreateFile(u"CAN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FUZZ_CHECK(g_device != INVALID_HANDLE_VALUE, "open failed: %u", (unsigned)GetLastError());
}

void Close() {
    if (g_device == INVALID_HANDLE_VALUE) return;
    FUZZ_CHECK(CloseHandle(g_device), "close failed: %u", (unsigned)GetLastError());
    g_device = INVALID_HANDLE_VALUE;
}

// A control code answers TRUE with last error 0 and FALSE with a reason.
void CheckAnswer(BOOL ok, DWORD error, const char* what) {
    FUZZ_CHECK(ok ? error == 0 : error != 0 && error != kStaleError, "%s answered %d with last error %u",
               what, ok, (unsigned)error);
}

// A stream request that fails says why (a success, as the platform's, may leave it).
void CheckStreamAnswer(BOOL ok, DWORD error, const char* what) {
    FUZZ_CHECK(ok || (error != 0 && error != kStaleError), "%s failed with last error %u", what,
               (unsigned)error);
}

void Control(FuzzedDataProvider& in) {
    DWORD code = in.ConsumeBool() ? in.PickValueInArray(kCodes) : in.ConsumeIntegral<DWORD>();
    std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
    Shape shape = ShapeOf(code);
    // Room for eight of the larger records, which the request may name.
    fuzz::Guarded records(8 * sizeof(CanMessageTimed));
    size_t namedAt = 0, named = 0;  // the bytes of `records` the request names
    if (shape.record != 0 && in.ConsumeBool()) {
        input.resize(std::max(input.size(), shape.array ? 2 * sizeof(uintptr_t) : sizeof(uintptr_t)));
        uintptr_t address = 0;
        size_t count = shape.array ? in.ConsumeIntegralInRange<size_t>(0, 8) : 1;
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: {
            size_t room = records.size() - count * shape.record;
            size_t offset = in.ConsumeIntegralInRange<size_t>(0, room);
            address = reinterpret_cast<uintptr_t>(records.data() + offset);
            namedAt = offset;
            named = count * shape.record;
            std::vector<uint8_t> contents = in.ConsumeBytes<uint8_t>(named);
            if (!contents.empty()) std::memcpy(records.data() + offset, contents.data(), contents.size());
            break;
        }
        case 1: address = 0; break;
        case 2: address = 0x1000; break;
        case 3: address = reinterpret_cast<uintptr_t>(g_pages->none); break;
        case 4: address = reinterpret_cast<uintptr_t>(g_pages->readEdge); break;
        case 5: address = ~uintptr_t{0} - in.ConsumeIntegralInRange<uintptr_t>(0, 64); break;
        case 6:  // an array too large for the address space or for what is mapped
            address = reinterpret_cast<uintptr_t>(records.data());
            count = in.ConsumeBool() ? 0x10000000u : in.ConsumeIntegralInRange<size_t>(9, 100000);
            break;
        case 7:  // readable, not writable: a record to send may live there, one to fill not
            address = reinterpret_cast<uintptr_t>(g_pages->readOnly);
            break;
        }
        fuzz::PutAddress(input, 0, address);
        if (shape.array) {
            DWORD word = static_cast<DWORD>(count);
            std::memcpy(input.data() + sizeof(uintptr_t), &word, sizeof word);
        }
    }
    const std::vector<uint8_t> sent = input;
    const std::vector<uint8_t> before(records.data(), records.data() + records.size());
    DWORD outLen = in.ConsumeIntegralInRange<DWORD>(0, 72);
    bool nullOut = in.ConsumeIntegralInRange(0, 7) == 0;
    bool nullReturned = in.ConsumeIntegralInRange(0, 7) == 0;
    fuzz::Guarded out(outLen);
    DWORD returned = kStaleReturned;
    SetLastError(kStaleError);
    BOOL ok = DeviceIoControl(g_device, code, input.empty() ? nullptr : input.data(),
                              static_cast<DWORD>(input.size()), nullOut ? nullptr : out.data(),
                              nullOut ? 0 : outLen, nullReturned ? nullptr : &returned, nullptr);
    CheckAnswer(ok, GetLastError(), "control code");
    FUZZ_CHECK(input == sent, "code %#x wrote into its input", (unsigned)code);
    FUZZ_CHECK(out.Intact(), "code %#x wrote past its output of %u bytes", (unsigned)code, (unsigned)outLen);
    if (ok && !nullReturned)
        FUZZ_CHECK(returned <= (nullOut ? 0 : outLen), "code %#x returned %u of %u", (unsigned)code,
                   (unsigned)returned, (unsigned)outLen);
    if (ok && !nullReturned && !nullOut)
        FUZZ_CHECK(out.Touched() <= returned, "code %#x wrote %zu bytes but returned %u", (unsigned)code,
                   out.Touched(), (unsigned)returned);
    FUZZ_CHECK(records.Intact(), "code %#x wrote past the room for records", (unsigned)code);
    for (size_t i = 0; i < records.size(); ++i)
        FUZZ_CHECK(records.data()[i] == before[i] || (i >= namedAt && i < namedAt + named),
                   "code %#x wrote byte %zu outside the records it named [%zu, %zu)", (unsigned)code, i,
                   namedAt, namedAt + named);
}

void StreamRead(FuzzedDataProvider& in) {
    static const DWORD kMarkers[] = {CAN_READ_ONE, CAN_READ_ONE_TIMED, CAN_READ_MANY_TIMED, 0};
    DWORD count = in.ConsumeIntegralInRange<DWORD>(0, 8 * sizeof(CanMessageTimed) + 8);
    fuzz::Guarded buffer(count);
    DWORD marker = in.ConsumeBool() ? in.PickValueInArray(kMarkers) : in.ConsumeIntegral<DWORD>();
    std::memcpy(buffer.data(), &marker, std::min<size_t>(count, sizeof marker));
    DWORD got = kStaleReturned;
    SetLastError(kStaleError);
    BOOL ok = ReadFile(g_device, count ? buffer.data() : nullptr, count, &got, nullptr);
    CheckStreamAnswer(ok, GetLastError(), "read");
    FUZZ_CHECK(buffer.Intact(), "a read of %u bytes wrote past them", (unsigned)count);
    if (ok) {
        FUZZ_CHECK(got <= count, "a read of %u bytes answered %u", (unsigned)count, (unsigned)got);
        FUZZ_CHECK(buffer.Touched() <= std::max<DWORD>(got, 4), "a read answered %u but wrote %zu",
                   (unsigned)got, buffer.Touched());
    }
}

void StreamWrite(FuzzedDataProvider& in) {
    DWORD count = in.ConsumeIntegralInRange<DWORD>(0, 40);
    fuzz::Guarded buffer(count);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(count);
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
    DWORD done = kStaleReturned;
    SetLastError(kStaleError);
    BOOL ok = WriteFile(g_device, count ? buffer.data() : nullptr, count, &done, nullptr);
    CheckStreamAnswer(ok, GetLastError(), "write");
    FUZZ_CHECK(buffer.Intact(), "a write of %u bytes wrote past them", (unsigned)count);
    if (ok) FUZZ_CHECK(done <= count, "a write of %u bytes answered %u", (unsigned)count, (unsigned)done);
}

void Init(FuzzedDataProvider& in) {
    static const uint16_t kTimings[] = {0x0014, 0x001C, 0x011C};
    std::vector<uint8_t> input(16, 0);
    uint16_t btr = in.PickValueInArray(kTimings);
    std::memcpy(input.data(), &btr, sizeof btr);
    DWORD word = 0, returned = 0;
    SetLastError(kStaleError);
    BOOL ok = DeviceIoControl(g_device, IOCTL_CAN_INIT, input.data(), 16, &word, 4, &returned, nullptr);
    CheckAnswer(ok, GetLastError(), "init");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!getenv("ORVAISA_BENCH")) setenv("ORVAISA_BENCH", FUZZ_BENCH_DIR "/driver_echo.reg", 1);
    // Held for the whole run: the coverage counters of a module must never be unmapped.
    if (!LoadLibrary(u"orvaisa.dll")) std::abort();
    if (!ActivateDeviceEx(u"Drivers\\ISA\\orvaisa", nullptr, 0, nullptr)) std::abort();
    g_pages = new fuzz::ForbiddenPages;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    hw::Bench* bench = hw::CurrentBench();
    // Every input starts from a fresh open with the card in place.
    Close();
    bench->SetCardPresent(0, true);
    Open();
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
        case 2: Control(in); break;
        case 3: StreamRead(in); break;
        case 4: StreamWrite(in); break;
        case 5: Init(in); break;
        case 6: fuzz::Settle(*bench); break;
        case 7: bench->SetCardPresent(0, in.ConsumeBool()); break;
        case 8:
            Close();
            Open();
            break;
        case 9: {
            CanMessage frame{};
            frame.ID = in.ConsumeIntegralInRange<uint32_t>(0, 0x7FF);
            frame.LEN = in.ConsumeIntegralInRange<uint16_t>(0, 8);
            DWORD done = 0;
            WriteFile(g_device, &frame, sizeof frame, &done, nullptr);
            fuzz::Settle(*bench);
            break;
        }
        }
    }
    return 0;
}
