// busgate.dll's calls with random arguments, in random order: the parameter calls
// (every type, numeric and text forms, every size), reads, writes, the version text,
// inits, closes and the connection itself, with bus traffic and a vanishing card.
//
// Oracles beyond "no crash": nothing is written outside the caller's buffer, and no
// more than each call promises (CAN_GetParam at most max(4, min(size, 128)) bytes,
// CAN_VersionInfo 255 characters, a read one record); a text parameter is read no
// further than its length (the buffer ends there, so AddressSanitizer sees an
// over-read); every answer is a word of known error bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "busgate.h"
#include "fuzz_support.h"
#include "hw/bench.h"

namespace {

constexpr DWORD kKnownBits = CAN_ERR_DATAOVERRUN | CAN_ERR_BUSERROR | CAN_ERR_BUSWARNING | CAN_ERR_BUSOFF |
                             CAN_ERR_RCVQUEUEEMPTY | CAN_ERR_RCVQUEUEOVERRUN | CAN_ERR_XMTQUEUEFULL |
                             CAN_ERR_REGTEST | CAN_ERR_NOVXD | CAN_ERR_RESOURCE | CAN_ERR_PARAMTYPE |
                             CAN_ERR_PARAMVALUE;

void CheckWord(DWORD word, const char* call) {
    FUZZ_CHECK((word & ~kKnownBits) == 0, "%s answered %#x", call, (unsigned)word);
}

DWORD Type(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange(0, 5) == 0 ? in.ConsumeIntegral<DWORD>()
                                                : in.ConsumeIntegralInRange<DWORD>(0, 9);
}

void SetParam(FuzzedDataProvider& in) {
    DWORD type = Type(in);
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {  // a number
        DWORD value = in.ConsumeBool() ? in.ConsumeIntegral<DWORD>() : in.ConsumeIntegralInRange<DWORD>(0, 2);
        CheckWord(CAN_SetParam(type, &value, 0), "CAN_SetParam");
        break;
    }
    case 1:  // null value, any length
        CheckWord(CAN_SetParam(type, nullptr, in.ConsumeIntegralInRange<DWORD>(0, 80)), "CAN_SetParam");
        break;
    case 2: {  // a text in a buffer that ends where the caller says, terminated or not
        DWORD length = in.ConsumeIntegralInRange<DWORD>(1, 80);
        size_t chars = in.ConsumeIntegralInRange<size_t>(1, length);
        std::unique_ptr<WCHAR[]> text(new WCHAR[chars]);
        for (size_t i = 0; i < chars; ++i) text[i] = static_cast<WCHAR>(in.ConsumeIntegralInRange(0x20, 0x7E));
        if (in.ConsumeBool()) text[chars - 1] = 0;
        // Without a terminator the library may read `length` characters: give it them.
        if (text[chars - 1] != 0) {
            std::unique_ptr<WCHAR[]> full(new WCHAR[length]);
            for (size_t i = 0; i < length; ++i) full[i] = i < chars ? text[i] : u'x';
            text = std::move(full);
        }
        CheckWord(CAN_SetParam(type, text.get(), length), "CAN_SetParam");
        break;
    }
    }
}

void GetParam(FuzzedDataProvider& in) {
    DWORD type = Type(in);
    int size = in.ConsumeIntegralInRange(-8, 140);
    size_t room = size <= 4 ? 4 : static_cast<size_t>(std::min(size, 128));
    fuzz::Guarded value(room);
    DWORD word = CAN_GetParam(type, value.data(), size);
    CheckWord(word, "CAN_GetParam");
    FUZZ_CHECK(value.Intact(), "CAN_GetParam(size %d) wrote past %zu bytes", size, room);
}

void Read(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        fuzz::Guarded msg(sizeof(CanMessage));
        CheckWord(CAN_Read(reinterpret_cast<CanMessage*>(msg.data())), "CAN_Read");
        FUZZ_CHECK(msg.Intact(), "CAN_Read wrote past its record");
    } else {
        fuzz::Guarded msg(sizeof(CanMessageTimed));
        CheckWord(CAN_ReadEx(reinterpret_cast<CanMessageTimed*>(msg.data())), "CAN_ReadEx");
        FUZZ_CHECK(msg.Intact(), "CAN_ReadEx wrote past its record");
    }
}

void Write(FuzzedDataProvider& in) {
    fuzz::Guarded msg(sizeof(CanMessage));
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(CanMessage));
    if (!bytes.empty()) std::memcpy(msg.data(), bytes.data(), bytes.size());
    CheckWord(CAN_Write(reinterpret_cast<CanMessage*>(msg.data())), "CAN_Write");
    FUZZ_CHECK(msg.Intact(), "CAN_Write wrote past its record");
}

void Version() {
    fuzz::Guarded text(BUSGATE_VERSION_CHARS * sizeof(WCHAR));
    CheckWord(CAN_VersionInfo(reinterpret_cast<LPWSTR>(text.data())), "CAN_VersionInfo");
    FUZZ_CHECK(text.Intact(), "CAN_VersionInfo wrote past 255 characters");
}

void OpenDevice(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1: CheckWord(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), "CAN_OpenDevice"); break;
    case 2: CheckWord(CAN_OpenDevice(nullptr), "CAN_OpenDevice"); break;
    case 3: {  // a key of random text: a module name the library must not load blindly
        std::string text = in.ConsumeRandomLengthString(100);
        std::u16string key(u"Drivers\\ISA\\");
        for (char c : text) key.push_back(static_cast<unsigned char>(c) % 0x5F + 0x20);
        CheckWord(CAN_OpenDevice(reinterpret_cast<LPCWSTR>(key.c_str())), "CAN_OpenDevice");
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!getenv("ORVAISA_BENCH")) setenv("ORVAISA_BENCH", FUZZ_BENCH_DIR "/driver_echo.reg", 1);
    // Held for the whole run: the coverage counters of a module must never be unmapped.
    if (!LoadLibrary(u"orvaisa.dll")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    hw::Bench* bench = hw::CurrentBench();
    // Every input starts from a fresh connection with the card in place.
    CAN_CloseDevice();
    bench->SetCardPresent(0, true);
    CAN_OpenDevice(BUSGATE_DEFAULT_KEY);
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 13)) {
        case 0:
        case 1: SetParam(in); break;
        case 2:
        case 3: GetParam(in); break;
        case 4: Read(in); break;
        case 5: Write(in); break;
        case 6: Version(); break;
        case 7: CheckWord(CAN_Init(in.ConsumeBool() ? BUSGATE_BTR_1M : in.ConsumeIntegral<WORD>()), "CAN_Init"); break;
        case 8: CheckWord(CAN_Close(), "CAN_Close"); break;
        case 9: CheckWord(CAN_Status(), "CAN_Status"); break;
        case 10: CheckWord(CAN_SetBUSON(), "CAN_SetBUSON"); break;
        case 11: fuzz::Settle(*bench); break;
        case 12: bench->SetCardPresent(0, in.ConsumeBool()); break;
        case 13:
            if (in.ConsumeBool()) CheckWord(CAN_CloseDevice(), "CAN_CloseDevice");
            else OpenDevice(in);
            break;
        }
    }
    return 0;
}
