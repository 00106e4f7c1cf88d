// The library loaded like an application loads it, on a bench whose "CAN1:" is served
// by the recording stand-in driver (request_recorder.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "busgate_loader.h"
#include "request_recorder.h"

namespace apitest {

constexpr char16_t kRecorderKey[] = u"Drivers\\Test\\apirec";

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseBench("recorder.reg");
        api = LoadBusgate();
        ASSERT_TRUE(api.Complete());
        HMODULE recorder = LoadLibrary(apirec::kModule);
        ASSERT_NE(recorder, nullptr);
        auto stateFn = reinterpret_cast<apirec::StateFn>(GetProcAddress(recorder, apirec::kStateExport));
        ASSERT_NE(stateFn, nullptr);
        rec = stateFn();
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
