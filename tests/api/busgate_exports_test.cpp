// The library's export table: twelve functions by name and by ordinals 1 to 12, the
// module entry, and nothing of its insides.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "busgate_loader.h"
#include "module_symbols.h"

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

// Read from the module's dynamic symbol table: exactly the twelve functions, the entry
// and the ordinal table the loader reads are visible.
TEST_F(BusgateExports, TheDynamicSymbolTableHoldsTheExportsAndNothingElse) {
    std::set<std::string> defined;
    ASSERT_TRUE(moduletest::DefinedSymbols(module, &defined));
    std::set<std::string> expected = {"DllMain", "CeModuleOrdinals"};
    for (std::u16string_view name : kExportsInOrdinalOrder) expected.insert(std::string(name.begin(), name.end()));
    EXPECT_EQ(defined, expected);
}

}  // namespace
}  // namespace apitest
