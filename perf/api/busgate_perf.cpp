// busgate.dll end to end on the real driver and an echo peer in virtual time, and each
// call beside the bare platform call it makes, to show what the library adds: the ratio
// of each library call to its bare peer is printed after the table.
//
// The driver allows one open at a time, so the library's connection and the bare
// handle take turns; the driver stays activated by the benchmark throughout.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "busgate.h"
#include "perf_report.h"
#include "virtual_bench.h"

namespace {

enum class Client { None, Library, Bare };

struct Device {
    Client client = Client::None;
    HANDLE bare = INVALID_HANDLE_VALUE;
    bool ready = false;
};

Device& TheDevice() {
    static Device device = [] {
        Device d;
        std::string bench = std::string(API_PERF_BENCH_DIR) + "/echo_virtual.reg";
        setenv("ORVAISA_BENCH", bench.c_str(), 1);
        d.ready = ActivateDeviceEx(BUSGATE_DEFAULT_KEY, nullptr, 0, nullptr) != nullptr;
        return d;
    }();
    return device;
}

bool BareInit(HANDLE device) {
    uint8_t init[16] = {BUSGATE_BTR_1M & 0xFF, BUSGATE_BTR_1M >> 8};
    uint32_t reply = 0xFFFFFFFF;
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_CAN_INIT, init, sizeof init, &reply, 4, &returned, nullptr) &&
           reply == CAN_ERR_OK;
}

void Release(Device& d) {
    if (d.client == Client::Library) {
        CAN_Close();
        CAN_CloseDevice();
    } else if (d.client == Client::Bare) {
        CloseHandle(d.bare);
        d.bare = INVALID_HANDLE_VALUE;
    }
    d.client = Client::None;
}

// The library's connection, open and initialised at 1 Mbit/s.
bool UseLibrary(benchmark::State& state) {
    Device& d = TheDevice();
    if (d.client != Client::Library) {
        Release(d);
        if (!d.ready || CAN_OpenDevice(BUSGATE_DEFAULT_KEY) != CAN_ERR_OK ||
            CAN_Init(BUSGATE_BTR_1M) != CAN_ERR_OK) {
            state.SkipWithError("the library did not open the device");
            return false;
        }
        d.client = Client::Library;
    }
    return true;
}

// A handle of the benchmark's own on "CAN1:", initialised at 1 Mbit/s.
HANDLE UseBare(benchmark::State& state) {
    Device& d = TheDevice();
    if (d.client != Client::Bare) {
        Release(d);
        d.bare = d.ready ? CreateFile(u"CAN1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
        if (d.bare == INVALID_HANDLE_VALUE || !BareInit(d.bare)) {
            state.SkipWithError("the device did not open");
            return INVALID_HANDLE_VALUE;
        }
        d.client = Client::Bare;
    }
    return d.bare;
}

CanMessage Frame(uint32_t id) {
    CanMessage msg{};
    msg.ID = id & 0x7FF;
    msg.LEN = 8;
    for (int i = 0; i < 8; ++i) msg.DATA[i] = static_cast<uint8_t>(id + i);
    return msg;
}

// ---- One call on an empty receive queue: the cost of a request, nothing else ----

void BM_Library_Read_Empty(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    CanMessage msg{};
    for (auto _ : state) benchmark::DoNotOptimize(CAN_Read(&msg));
    if (msg.ID != CAN_ERR_RCVQUEUEEMPTY) state.SkipWithError("the queue was not empty");
}
BENCHMARK(BM_Library_Read_Empty);

void BM_Bare_ReadFile_Empty(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    CanMessage msg{};
    DWORD count = 0;
    for (auto _ : state) {
        msg.ID = CAN_READ_ONE;
        benchmark::DoNotOptimize(ReadFile(device, &msg, sizeof msg, &count, nullptr));
    }
    if (count != 4) state.SkipWithError("the queue was not empty");
}
BENCHMARK(BM_Bare_ReadFile_Empty);

void BM_Library_ReadEx_Empty(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    CanMessageTimed msg{};
    for (auto _ : state) benchmark::DoNotOptimize(CAN_ReadEx(&msg));
}
BENCHMARK(BM_Library_ReadEx_Empty);

void BM_Bare_ReadFileTimed_Empty(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    CanMessageTimed msg{};
    DWORD count = 0;
    for (auto _ : state) {
        msg.ID = CAN_READ_ONE_TIMED;
        benchmark::DoNotOptimize(ReadFile(device, &msg, sizeof msg, &count, nullptr));
    }
}
BENCHMARK(BM_Bare_ReadFileTimed_Empty);

void BM_Library_Status(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(CAN_Status());
}
BENCHMARK(BM_Library_Status);

void BM_Bare_DeviceIoControl_Status(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    uint32_t reply = 0;
    DWORD returned = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            DeviceIoControl(device, IOCTL_CAN_STATUS, nullptr, 0, &reply, 4, &returned, nullptr));
    }
}
BENCHMARK(BM_Bare_DeviceIoControl_Status);

void BM_Library_GetParam(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    DWORD value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(CAN_GetParam(CAN_PARAM_ACCMASK, &value, 4));
}
BENCHMARK(BM_Library_GetParam);

void BM_Bare_DeviceIoControl_GetParam(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    uint32_t type = CAN_PARAM_ACCMASK;
    uint32_t reply[2] = {};
    DWORD returned = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceIoControl(device, IOCTL_CAN_GETPARAM, &type, sizeof type, reply,
                                                 sizeof reply, &returned, nullptr));
    }
}
BENCHMARK(BM_Bare_DeviceIoControl_GetParam);

// ---- Writes: the library and the bare call on a bus that does not move, so after the
// queue fills every request is a complete refusal (4 bytes, CAN_ERR_XMTQUEUEFULL) ----

void DrainBus() {
    apitest::RunBusUntilIdle();
    CanMessage msg{};
    while (CAN_Read(&msg) == CAN_ERR_OK) {
    }
}

void BM_Library_Write_QueueFull(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    CanMessage msg = Frame(1);
    for (int i = 0; i < 300; ++i) {
        msg = Frame(1);
        CAN_Write(&msg);
    }
    DWORD result = 0;
    for (auto _ : state) {
        msg.ID = 1;
        benchmark::DoNotOptimize(result = CAN_Write(&msg));
    }
    if (result != CAN_ERR_XMTQUEUEFULL) state.SkipWithError("the queue did not fill");
    DrainBus();
}
BENCHMARK(BM_Library_Write_QueueFull);

void BM_Bare_WriteFile_QueueFull(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    CanMessage msg = Frame(1);
    DWORD count = 0;
    for (int i = 0; i < 300; ++i) {
        msg = Frame(1);
        WriteFile(device, &msg, sizeof msg, &count, nullptr);
    }
    for (auto _ : state) {
        msg.ID = 1;
        benchmark::DoNotOptimize(WriteFile(device, &msg, sizeof msg, &count, nullptr));
    }
    if (count != 4) state.SkipWithError("the queue did not fill");
    apitest::RunBusUntilIdle();
    CanMessageTimed drain{};
    do {
        drain.ID = CAN_READ_ONE_TIMED;
        ReadFile(device, &drain, sizeof drain, &count, nullptr);
    } while (count == sizeof drain);
}
BENCHMARK(BM_Bare_WriteFile_QueueFull);

// ---- End to end: a batch written, carried by the bus and echoed, then read back ----
//
// The bus moves in steps shorter than a frame, and the driver's interrupt thread
// finishes each step's work before the next, as a host keeps up with a real bus; one
// long step would let frames pile up in the controller's small receive FIFO.

constexpr uint64_t kStepNs = 40'000;
constexpr int kMaxSteps = 100'000;

// Steps the bus until `batch` messages were taken by `read`; false if they never came.
template <class ReadOne>
bool CarryAndRead(int batch, ReadOne read) {
    hw::VirtualBus* bus = hw::CurrentBench()->Bus(size_t{0});
    int received = 0;
    for (int step = 0; received < batch && step < kMaxSteps; ++step) {
        bus->AdvanceBy(kStepNs);
        cetest::WaitForInterruptsIdle();
        while (received < batch && read()) ++received;
    }
    return received == batch;
}

template <bool kTimed>
void BM_Library_EchoBatch(benchmark::State& state) {
    if (!UseLibrary(state)) return;
    const int batch = static_cast<int>(state.range(0));
    bool complete = true;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            CanMessage msg = Frame(static_cast<uint32_t>(i));
            CAN_Write(&msg);
        }
        complete &= CarryAndRead(batch, [] {
            if constexpr (kTimed) {
                CanMessageTimed msg;
                return CAN_ReadEx(&msg) == CAN_ERR_OK;
            } else {
                CanMessage msg;
                return CAN_Read(&msg) == CAN_ERR_OK;
            }
        });
    }
    if (!complete) state.SkipWithError("echoes went missing");
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK_TEMPLATE(BM_Library_EchoBatch, false)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Library_EchoBatch, true)->Arg(1)->Arg(64)->UseRealTime();

template <bool kTimed>
void BM_Bare_EchoBatch(benchmark::State& state) {
    HANDLE device = UseBare(state);
    if (device == INVALID_HANDLE_VALUE) return;
    const int batch = static_cast<int>(state.range(0));
    bool complete = true;
    for (auto _ : state) {
        DWORD count = 0;
        for (int i = 0; i < batch; ++i) {
            CanMessage msg = Frame(static_cast<uint32_t>(i));
            WriteFile(device, &msg, sizeof msg, &count, nullptr);
        }
        complete &= CarryAndRead(batch, [device] {
            DWORD got = 0;
            if constexpr (kTimed) {
                CanMessageTimed msg;
                msg.ID = CAN_READ_ONE_TIMED;
                return ReadFile(device, &msg, sizeof msg, &got, nullptr) && got == sizeof msg;
            } else {
                CanMessage msg;
                msg.ID = CAN_READ_ONE;
                return ReadFile(device, &msg, sizeof msg, &got, nullptr) && got == sizeof msg;
            }
        });
    }
    if (!complete) state.SkipWithError("echoes went missing");
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK_TEMPLATE(BM_Bare_EchoBatch, false)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bare_EchoBatch, true)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<perfreport::Peer> peers = {
        {"BM_Library_Read_Empty", "BM_Bare_ReadFile_Empty"},
        {"BM_Library_ReadEx_Empty", "BM_Bare_ReadFileTimed_Empty"},
        {"BM_Library_Status", "BM_Bare_DeviceIoControl_Status"},
        {"BM_Library_GetParam", "BM_Bare_DeviceIoControl_GetParam"},
        {"BM_Library_Write_QueueFull", "BM_Bare_WriteFile_QueueFull"},
    };
    for (const char* timed : {"false", "true"})
        for (const char* batch : {"1", "64"})
            peers.push_back({std::string("BM_Library_EchoBatch<") + timed + ">/" + batch,
                             std::string("BM_Bare_EchoBatch<") + timed + ">/" + batch});
    return perfreport::Main(argc, argv, std::move(peers));
}
