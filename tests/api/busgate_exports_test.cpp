// The library's export table: twelve functions by name and by ordinals 1 to 12, the
// module entry, and nothing of its insides.
#include <gtest/gtest.h>

#include "busgate_loader.h"

namespace apitest {
namespace {

constexpr const char16_t* kExportsInOrdinalOrder[] = {
    u"CAN_OpenDevice", u"CAN_CloseDevice", u"CAN_Init",        u"CAN_Close",
    u"CAN_Status",     u"CAN_Write",       u"CAN_Read",        u"CAN_ReadEx",
    u"CAN_VersionInfo", u"CAN_SetParam",   u"CAN_GetParam",    u"CAN_SetBUSON",
};

class BusgateExports : public ::testing::Test {
protected:
    void SetUp() override {
        UseBench("recorder.reg");
        module = LoadLibrary(u"busgate.dll");
        ASSERT_NE(module, nullptr);
    }
    HMODULE module = nullptr;
};

TEST_F(BusgateExports, OrdinalsOneToTwelveResolveToTheNamedFunctions) {
    for (WORD ordinal = 1; ordinal <= 12; ++ordinal) {
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCE(ordinal));
        FARPROC byName = GetProcAddress(module, kExportsInOrdinalOrder[ordinal - 1]);
        ASSERT_NE(byName, nullptr) << "ordinal " << ordinal;
        EXPECT_EQ(byOrdinal, byName) << "ordinal " << ordinal;
    }
}

TEST_F(BusgateExports, OrdinalsOutsideTheTableResolveToNothing) {
    for (WORD ordinal : {0, 13, 14, 255, 0xFFFF}) {
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCE(ordinal)), nullptr) << ordinal;
    }
}

TEST_F(BusgateExports, NamedFunctionsAreTheOnesTheHeaderDeclares) {
    // Linked through the header, the same functions as resolved at run time.
    EXPECT_EQ(GetProcAddress(module, u"CAN_OpenDevice"), reinterpret_cast<FARPROC>(&CAN_OpenDevice));
    EXPECT_EQ(GetProcAddress(module, u"CAN_GetParam"), reinterpret_cast<FARPROC>(&CAN_GetParam));
    EXPECT_EQ(GetProcAddress(module, u"CAN_SetBUSON"), reinterpret_cast<FARPROC>(&CAN_SetBUSON));
}

TEST_F(BusgateExports, EntryIsExportedAndInternalsAreNot) {
    EXPECT_NE(GetProcAddress(module, u"DllMain"), nullptr);
    for (const char16_t* hidden : {u"Connected", u"StreamResult", u"CheckDriverModule",
                                   u"g_device", u"g_reply", u"g_request"}) {
        EXPECT_EQ(GetProcAddress(module, hidden), nullptr);
    }
}

}  // namespace
}  // namespace apitest
