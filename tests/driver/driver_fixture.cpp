/*
 * Drives one device's control codes through DeviceIoControl and holds the DriverTest fixture that
 * every case runs in. SetUp boots the simulated device and records the open-handle count. Bring
 * then loads a bench file, activates the driver and opens its file, recording every activation and
 * open so TearDown can release them in reverse. TearDown then checks that no device is left active
 * and no handle leaked. The free helpers pack requests into byte vectors and unpack replies, so
 * the tests can hand the driver inputs of any length, including malformed ones.
 */
#include "driver_fixture.h"

#include <cstdlib>

#include "bench_access.h"
#include "bench_boot.h"

namespace drvtest {

void UseBench(const char* benchFile) {
    std::string error;
    // An ASSERT inside a helper only returns from the helper. Callers such as Bring continue after
    // a failed boot, with the failure already recorded.
    ASSERT_TRUE(benchtest::BootBench(DRIVER_TEST_BENCH_DIR, benchFile, &error)) << benchFile << ": " << error;
}

Answer Ioctl(HANDLE device, DWORD code, const std::vector<uint8_t>& in, DWORD outLen) {
    Answer answer;
    // Prefilling with kFill lets tests tell untouched bytes from written ones.
    answer.Out.assign(outLen, kFill);
    std::vector<uint8_t> input = in;  // the driver may only read it
    // Presetting both last error and the byte count to kStaleError shows whether the driver set
    // them at all.
    SetLastError(kStaleError);
    answer.Returned = kStaleError;
    // Empty buffers are passed as null pointers, so a zero-length input or output reaches the
    // driver as null with size 0.
    answer.Ok = DeviceIoControl(device, code, input.empty() ? nullptr : input.data(),
                                static_cast<DWORD>(input.size()),
                                answer.Out.empty() ? nullptr : answer.Out.data(), outLen,
                                &answer.Returned, nullptr);
    answer.LastError = GetLastError();
    return answer;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    // Each word takes four bytes in host order, so Words({6, 0}) is 8 bytes with the 6 in the
    // first word.
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t word : words) {
        std::memcpy(bytes.data() + at, &word, 4);
        at += 4;
    }
    return bytes;
}

std::vector<uint8_t> RecordRequest(const void* record) {
    // A null pointer yields a request whose address is null, which is how the null-address rows
    // are built.
    CanRecordRequest request{reinterpret_cast<CanCallerAddress>(record)};
    std::vector<uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

std::vector<uint8_t> ArrayRequest(const void* records, uint32_t count) {
    CanArrayRequest request{reinterpret_cast<CanCallerAddress>(records), count};
    std::vector<uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

CanMessage Frame(uint32_t id, std::initializer_list<uint8_t> data, uint16_t type) {
    CanMessage msg{};
    msg.ID = id;
    msg.MSGTYPE = type;
    // LEN is the number of data bytes given, so Frame(0x42, {4, 2}) has length 2.
    msg.LEN = static_cast<uint16_t>(data.size());
    size_t i = 0;
    for (uint8_t byte : data) msg.DATA[i++] = byte;
    return msg;
}

std::string Banner() {
    return "****************************************\n"
           " Error Console for ORVA_ISA \n"
           "****************************************\n"
           "\n";
}

// The count starts on a booted device, since the boot attaches the modules the program
// links, each with its handle for the process's life; a case's own bench reboots it.
void DriverTest::SetUp() {
    // An ORVAISA_BENCH setting in the environment replaces the default echo.reg bench.
    if (!getenv("ORVAISA_BENCH")) benchtest::NameBench(DRIVER_TEST_BENCH_DIR, "echo.reg");
    std::string error;
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    handlesAtStart_ = cetest::OpenHandles();
}

void DriverTest::RecountHandles() { handlesAtStart_ = cetest::OpenHandles(); }

void DriverTest::TearDown() {
    // Faults are cleared first, so one injected in a case never reaches the release steps or the
    // next case.
    cetest::ClearFaults();
    cetest::StopConsoleCapture();
    // Closing or deactivating twice answers FALSE and changes nothing (handle values
    // are never reused), so whatever the case already released is simply skipped.
    for (HANDLE file : opened_) CloseHandle(file);
    // Deactivation runs newest first, the reverse of activation.
    for (auto it = activated_.rbegin(); it != activated_.rend(); ++it) DeactivateDevice(*it);
    opened_.clear();
    activated_.clear();
    device = INVALID_HANDLE_VALUE;
    active = nullptr;
    EXPECT_EQ(cetest::ActiveDevices(), 0u) << "a device the case activated is still active";
    EXPECT_EQ(cetest::OpenHandles(), handlesAtStart_) << "the case left handles open";
}

void DriverTest::Bring(const char* bench) {
    UseBench(bench);
    // If activation fails, the ASSERT leaves `device` as it was and skips the open.
    active = Activate();
    ASSERT_NE(active, nullptr);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
}

HANDLE DriverTest::Activate(const char16_t* key) {
    HANDLE handle = ActivateDeviceEx(key, nullptr, 0, nullptr);
    // Only a non-null handle is recorded, so TearDown never deactivates a null one.
    if (handle) activated_.push_back(handle);
    return handle;
}

HANDLE DriverTest::OpenDevice(const char16_t* file) {
    HANDLE handle = CreateFile(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) opened_.push_back(handle);
    return handle;
}

void DriverTest::CloseDevice() {
    std::erase(opened_, device);  // a soak opens and closes thousands of times
    ASSERT_TRUE(CloseHandle(device));
    device = INVALID_HANDLE_VALUE;
}

void DriverTest::InitController() {
    std::vector<uint8_t> in(16, 0);
    // The bit timing goes into the first two bytes, low byte first. The rest of the 16-byte
    // request stays zero.
    in[0] = kBitTiming1M & 0xFF;
    in[1] = kBitTiming1M >> 8;
    Answer answer = Control(IOCTL_CAN_INIT, in, 4);
    ASSERT_TRUE(answer.Ok);
    ASSERT_EQ(answer.Word(0), CAN_ERR_OK);
}

void DriverTest::SetParameter(uint32_t type, uint32_t value) {
    Answer answer = Control(IOCTL_CAN_SETPARAM, Words({type, value}), 4);
    ASSERT_TRUE(answer.Ok) << "type " << type;
    ASSERT_EQ(answer.Word(0), CAN_ERR_OK);
}

uint32_t DriverTest::GetParameter(uint32_t type) {
    Answer answer = Control(IOCTL_CAN_GETPARAM, Words({type}), 8);
    EXPECT_TRUE(answer.Ok) << "type " << type;
    EXPECT_EQ(answer.Word(0), CAN_ERR_OK);
    // The value is reply word 1. On failure this returns whatever that word holds, after the
    // EXPECTs have recorded the error.
    return answer.Word(1);
}

uint32_t DriverTest::WriteControl(const CanMessage& msg) {
    // Copying into a local lets a const message, even one on a read-only page, be sent.
    CanMessage record = msg;
    Answer answer = Control(IOCTL_CAN_WRITE, RecordRequest(&record), 4);
    EXPECT_TRUE(answer.Ok);
    return answer.Word(0);
}

uint32_t DriverTest::ReadControl(CanMessage* msg) {
    Answer answer = Control(IOCTL_CAN_READ, RecordRequest(msg), 4);
    EXPECT_TRUE(answer.Ok);
    return answer.Word(0);
}

uint32_t DriverTest::ReadControlTimed(CanMessageTimed* msg) {
    Answer answer = Control(IOCTL_CAN_READEX, RecordRequest(msg), 4);
    EXPECT_TRUE(answer.Ok);
    return answer.Word(0);
}

std::vector<CanMessageTimed> DriverTest::Drain() {
    std::vector<CanMessageTimed> out;
    CanMessageTimed msg{};
    while (ReadControlTimed(&msg) == CAN_ERR_OK) out.push_back(msg);
    return out;
}

void DriverTest::InitsDuringTraffic(int rounds, const std::function<uint64_t(int)>& beforeRound,
                                    int* failedInits) {
    std::vector<uint8_t> init(16, 0);
    init[0] = kBitTiming1M & 0xFF;
    init[1] = kBitTiming1M >> 8;
    *failedInits = 0;
    for (int round = 0; round < rounds; ++round) {
        AdvanceBus(beforeRound(round));
        // Every fifth round (rounds 4, 9, 14, and so on) closes before its init, so some inits run
        // on a closed controller.
        if (round % 5 == 4) {
            ASSERT_TRUE(Control(IOCTL_CAN_CLOSE, {}, 4).Ok) << "round " << round;
        }
        Answer answer = Control(IOCTL_CAN_INIT, init, 4);
        ASSERT_TRUE(answer.Ok) << "round " << round;
        *failedInits += answer.Word(0) != CAN_ERR_OK;
    }
}

void DriverTest::StepBus() {
    ASSERT_TRUE(RunBusUntilIdle());
    // Waits for both the bus and the interrupt path to go idle before the caller drains what they
    // produced.
    ASSERT_TRUE(cetest::WaitForInterruptsIdle());
}

void DriverTest::Echo(const CanMessage& msg) {
    ASSERT_EQ(WriteControl(msg), CAN_ERR_OK);
    StepBus();
}

}  // namespace drvtest
