// The library's export table: twelve functions by name and by ordinals 1 to 12, the
// module entry, and nothing of its insides.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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

// Read from the module's dynamic symbol table by binutils' nm, not through our own
// loader: exactly the twelve functions, the entry and the ordinal table the loader reads
// are visible. Names the compiler's runtime adds ("__" first) are not the module's own.
TEST_F(BusgateExports, TheDynamicSymbolTableHoldsTheExportsAndNothingElse) {
    WCHAR wide[1024] = {};
    DWORD length = GetModuleFileName(module, wide, 1024);
    ASSERT_GT(length, 0u);
    const std::string path(wide, wide + length);  // the build's paths are ASCII
    std::set<std::string> defined;
    FILE* nm = popen(("nm -D --defined-only '" + path + "' 2>&1").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && name.rfind("__", 0) != 0) defined.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0) << "nm could not read " << path;
    std::set<std::string> expected = {"DllMain", "CeModuleOrdinals"};
    for (std::u16string_view name : kExportsInOrdinalOrder) expected.insert(std::string(name.begin(), name.end()));
    EXPECT_EQ(defined, expected);
}

}  // namespace
}  // namespace apitest
