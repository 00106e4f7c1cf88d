// Tests of orvaisa.dll as a client meets it: the device manager activates the driver
// key, "CAN1:" is opened and used with control codes and stream requests, and the
// emulated card exchanges frames on a virtual-clock bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "can_ioctl.h"
#include "ce_testing.h"
#include "windows.h"

namespace drvtest {

constexpr char16_t kDriverKey[] = u"Drivers\\ISA\\orvaisa";
constexpr char16_t kDeviceFile[] = u"CAN1:";
// 1 Mbit/s with the card's 16 MHz crystal.
constexpr uint16_t kBitTiming1M = 0x0014;

// Names the bench file (under tests/driver/benches) the device boots from, and boots
// it: a device that booted earlier in the process is power-cycled onto it
// (cetest::Reboot), so every case starts on fresh hardware whatever ran before it.
// Needs a quiet device (nothing active), which DriverTest leaves behind.
void UseBench(const char* benchFile);

// One control-code request and everything it answered.
struct Answer {
    BOOL Ok = FALSE;
    DWORD LastError = 0;
    DWORD Returned = 0;
    std::vector<uint8_t> Out;  // the whole output buffer as it came back

    uint32_t Word(size_t index) const {
        uint32_t word = 0;
        std::memcpy(&word, Out.data() + index * 4, 4);
        return word;
    }
};

// Sends `code` with the given input bytes and an output buffer of outLen bytes filled
// with kFill beforehand. Last error is set to kStaleError first, so that a TRUE
// answer that forgot to clear it shows.
constexpr uint8_t kFill = 0xA5;
constexpr DWORD kStaleError = 0xDEAD;
Answer Ioctl(HANDLE device, DWORD code, const std::vector<uint8_t>& in, DWORD outLen);

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words);
// Inputs of the message codes: a record's address, or an array's address and count.
std::vector<uint8_t> RecordRequest(const void* record);
std::vector<uint8_t> ArrayRequest(const void* records, uint32_t count);

CanMessage Frame(uint32_t id, std::initializer_list<uint8_t> data, uint16_t type = CAN_MSGTYPE_STANDARD);

// Leaves the platform as it found it: whatever the case opened and activated through
// the fixture is closed and deactivated at the end (also after a failed assertion), and
// the end checks that the case left no handle open and no device active, so that cases
// can share a process.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    // A subclass closes its own handles first, then calls this.
    void TearDown() override;

    // Boots `bench`, activates the driver key and opens "CAN1:".
    void Bring(const char* bench = "echo.reg");
    // Both remember what they answer, for the end of the case.
    HANDLE Activate(const char16_t* key = kDriverKey);
    HANDLE OpenDevice(const char16_t* file = kDeviceFile);
    void CloseDevice();
    // What a library keeps for the rest of the process once used (busgate keeps the
    // driver's module loaded) is not the case's to give back: a case that has warmed
    // such a library up counts the handles left open from there.
    void RecountHandles();
    // IOCTL_CAN_INIT at 1 Mbit/s; expects the reply word 0.
    void InitController();

    Answer Control(DWORD code, const std::vector<uint8_t>& in, DWORD outLen) {
        return Ioctl(device, code, in, outLen);
    }
    void SetParameter(uint32_t type, uint32_t value);
    uint32_t GetParameter(uint32_t type);
    // IOCTL_CAN_WRITE; answers the reply word.
    uint32_t WriteControl(const CanMessage& msg);
    // IOCTL_CAN_READ / READEX; answer the reply word.
    uint32_t ReadControl(CanMessage* msg);
    uint32_t ReadControlTimed(CanMessageTimed* msg);
    // Drains the receive queue with IOCTL_CAN_READEX.
    std::vector<CanMessageTimed> Drain();

    // A client re-initialising during traffic, from the test's thread while others write
    // and read: `rounds` rounds of "the bus moves on by what beforeRound(round) answers,
    // every fifth round the close code, then IOCTL_CAN_INIT at 1 Mbit/s". Counts in
    // *failedInits the inits whose reply word was not 0; a refused request stops it.
    void InitsDuringTraffic(int rounds, const std::function<uint64_t(int round)>& beforeRound, int* failedInits);

    // Lets the bus carry everything pending and the IST service every interrupt.
    void StepBus();
    // Writes one frame through the driver and lets the echo peer bring it back.
    void Echo(const CanMessage& msg);

    HANDLE active = nullptr;
    HANDLE device = INVALID_HANDLE_VALUE;

private:
    std::vector<HANDLE> activated_;
    std::vector<HANDLE> opened_;
    size_t handlesAtStart_ = 0;
};

// The console as the device printed it, banner included.
std::string Banner();

// The driver's line when the card stops answering.
inline constexpr char kConsoleCardAbsentLine[] =
    "ORVAISA ERROR Controller does not answer, interrupts no longer serviced until the next init.\r\n";

}  // namespace drvtest
