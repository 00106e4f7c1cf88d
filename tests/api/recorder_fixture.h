// The library loaded like an application loads it, on a bench whose "CAN1:" is served
// by the recording stand-in driver (request_recorder.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_boot.h"
#include "busgate_loader.h"
#include "ce_testing.h"
#include "request_recorder.h"

namespace apitest {

constexpr char16_t kRecorderKey[] = u"Drivers\\Test\\apirec";

// Each case starts on a freshly booted recorder bench with the library just loaded and
// the recorder's state cleared, and leaves nothing behind (the connection closed, its own
// activations undone, the library unloaded), so that the cases share a process. The
// recorder's module stays loaded from the first case on: the library's presence check
// keeps the driver module it found loaded for the process, as on the device.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(benchtest::BootBench(API_TEST_BENCH_DIR, "recorder.reg", &error)) << error;
        api = LoadBusgate();
        ASSERT_TRUE(api.Complete());
        recorder_ = LoadLibrary(apirec::kModule);
        ASSERT_NE(recorder_, nullptr);
        auto stateFn = reinterpret_cast<apirec::StateFn>(GetProcAddress(recorder_, apirec::kStateExport));
        ASSERT_NE(stateFn, nullptr);
        rec = stateFn();
        *rec = apirec::State{};
    }
    void TearDown() override {
        if (api.CloseDevice) api.CloseDevice();
        for (HANDLE a : activations_) DeactivateDevice(a);
        activations_.clear();
        if (api.Module) FreeLibrary(api.Module);
        api = BusgateApi{};
        if (recorder_) FreeLibrary(recorder_);
        recorder_ = nullptr;
        EXPECT_EQ(cetest::ActiveDevices(), 0u) << "a device was left active";
    }

    // Activates the recorder's key as another client would; undone at the end of the
    // case unless the case undoes it first (Deactivate).
    HANDLE Activate() {
        HANDLE a = ActivateDeviceEx(kRecorderKey, nullptr, 0, nullptr);
        if (a) activations_.push_back(a);
        return a;
    }
    void Deactivate(HANDLE activation) {
        DeactivateDevice(activation);
        activations_.erase(std::remove(activations_.begin(), activations_.end(), activation), activations_.end());
    }

    // Opens the connection (activating the recorder) and forgets the calls that made it.
    void Open() {
        ASSERT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_OK);
        ForgetCalls();
    }

    void ForgetCalls() { rec->CallCount = 0; }

    void Script(const apirec::Answer& answer) {
        ASSERT_LT(rec->AnswerCount, apirec::kMaxAnswers);
        rec->Answers[rec->AnswerCount++] = answer;
    }

    std::vector<apirec::Entry> Recorded() const {
        std::vector<apirec::Entry> out;
        for (uint32_t i = 0; i < rec->CallCount; ++i) out.push_back(rec->Calls[i].What);
        return out;
    }

    const apirec::Call& OnlyCall() const {
        EXPECT_EQ(rec->CallCount, 1u);
        return rec->Calls[0];
    }

    BusgateApi api;
    apirec::State* rec = nullptr;

private:
    HMODULE recorder_ = nullptr;
    std::vector<HANDLE> activations_;
};

// An answer whose reply (or stream buffer) begins with `word`.
inline apirec::Answer WordAnswer(uint32_t word, uint32_t returned = 4) {
    apirec::Answer a;
    a.Returned = returned;
    a.Count = returned;
    a.ReplyBytes = 4;
    std::memcpy(a.Reply, &word, 4);
    return a;
}

inline apirec::Answer RefusedAnswer(uint32_t lastError) {
    apirec::Answer a;
    a.Result = 0;
    a.LastError = lastError;
    return a;
}

}  // namespace apitest
