// ce_crt.h before every other header, the standard ones after it: where it is included
// does not matter. The calls of this source still reach the platform, the host's wide
// text still takes the host's routines, and a C source does the same (crt_first.c).
#include "ce_crt.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ext/malloc_allocator.h>
#include <string>
#include <vector>

#include "ce_testing.h"

extern "C" int CrtFirstFromC(WCHAR* text, void** block);  // crt_first.c

namespace {

int PrintThrough(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vprintf(format, args);
    va_end(args);
    return length;
}

TEST(CrtIncludedFirst, TheSourcesCallsReachThePlatform) {
    cetest::StartConsoleCapture();
    printf("first %d\n", 1);
    PrintThrough("then %s\n", "vprintf");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "first 1\nthen vprintf\n");
    cetest::StopConsoleCapture();

    cetest::InjectFault(cetest::Fault::Alloc);
    EXPECT_EQ(malloc(8), nullptr) << "malloc is the platform's, which fails on purpose";
    void* block = malloc(8);
    ASSERT_NE(block, nullptr);
    free(block);

    WCHAR text[8];
    wcscpy(text, u"CAN");
    wcscat(text, u"1:");
    EXPECT_EQ(wcslen(text), 5u);
    EXPECT_EQ(wcschr(text, u'1'), text + 3);
    EXPECT_EQ(std::wcslen(L"host"), 4u) << "the host's wide text keeps the host's routines";
}

TEST(CrtIncludedFirst, StandardHeadersAfterItStillWork) {
    // Headers read after ce_crt.h whose own code calls malloc and free.
    std::vector<int, __gnu_cxx::malloc_allocator<int>> numbers{1, 2, 3};
    numbers.push_back(4);
    EXPECT_EQ(numbers.size(), 4u);
    char* copy = strdup("host");  // the host's heap, given back to it through the platform's free
    ASSERT_NE(copy, nullptr);
    free(copy);
}

TEST(CrtIncludedFirst, ACSourceCallsReachThePlatform) {
    WCHAR text[8] = {};
    void* block = nullptr;
    cetest::StartConsoleCapture();
    cetest::InjectFault(cetest::Fault::Alloc);
    EXPECT_EQ(CrtFirstFromC(text, &block), 5);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "from C 2\n");
    cetest::StopConsoleCapture();
    EXPECT_EQ(std::u16string(text), u"CAN1:");
    EXPECT_EQ(block, nullptr) << "malloc is the platform's, which fails on purpose";
    EXPECT_EQ(CrtFirstFromC(text, &block), 5);
    EXPECT_NE(block, nullptr);
    free(block);
}

}  // namespace
