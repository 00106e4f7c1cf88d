// The registry: loading from the bench, query size and type rules, create, set,
// delete, and OpenDeviceKey.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

// Every test boots the registry bench again and opens Drivers\ISA\Sample for reading; a failed
// ASSERT in SetUp skips the test body, and TearDown closes the key only if it was opened.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "registry.reg");
        std::string error;
        ASSERT_TRUE(cetest::Boot(&error)) << error;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\ISA\\Sample", 0, KEY_READ, &sample_), ERROR_SUCCESS);
    }
    void TearDown() override {
        if (sample_) RegCloseKey(sample_);
    }
    HKEY sample_ = nullptr;
};

// Copies the text's UTF-16 units as bytes; the count must include every terminator, the literal's
// own one too, e.g. u"sample.dll" with 11 gives 22 bytes, and u"one\0two\0" with 9 gives the 18
// bytes of a list that ends in two terminators.
std::vector<uint8_t> Wide(const char16_t* text, size_t charsWithTerminators) {
    std::vector<uint8_t> bytes(charsWithTerminators * 2);
    std::memcpy(bytes.data(), text, bytes.size());
    return bytes;
}

struct QueryCase {
    const char16_t* name;
    DWORD bufferSize;  // 0xFFFF: no data pointer (a size query)
    LONG rc;
    DWORD type;
    // Its size is also the size the call must report, whether needed or copied.
    std::vector<uint8_t> value;  // the stored value; copied only on success
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << "size " << c.bufferSize; }

class QueryRules : public Registry, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryRules, SizeAndTypeRules) {
    const QueryCase& c = GetParam();
    // The buffer is filled with 0xEE so any byte written beyond the value, or written by a refused
    // call, shows; type starts as 0xDEAD so a type left unset shows too.
    uint8_t buffer[128];
    std::memset(buffer, 0xEE, sizeof buffer);
    // For a size query the data pointer is null and the size starts at zero.
    DWORD size = c.bufferSize == 0xFFFF ? 0 : c.bufferSize;
    DWORD type = 0xDEAD;
    LONG rc = RegQueryValueEx(sample_, c.name, nullptr, &type, c.bufferSize == 0xFFFF ? nullptr : buffer, &size);
    ASSERT_EQ(rc, c.rc);
    // A missing value sets neither a type nor a size that the test checks.
    if (rc == ERROR_FILE_NOT_FOUND) return;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.value.size()) << "the needed or copied size";
    if (rc == ERROR_SUCCESS && c.bufferSize != 0xFFFF) {
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.value);
        // The byte just after the copy keeps its fill, e.g. IoBase into a 64-byte buffer changes
        // only buffer[0] to buffer[3].
        EXPECT_EQ(buffer[size], 0xEE) << "nothing beyond the value";
    } else {
        // On ERROR_MORE_DATA nothing is copied, not even the part that would fit; a size query has
        // no data pointer at all.
        EXPECT_EQ(buffer[0], 0xEE) << "nothing copied";
    }
}

// IoBase's four bytes, low byte first, read as the DWORD 0x300.
const std::vector<uint8_t> kIoBase = {0x00, 0x03, 0x00, 0x00};
const std::vector<uint8_t> kDll = Wide(u"sample.dll", 11);

// Traced rows: Dll needs 22 bytes, so a 22-byte buffer succeeds and a 21-byte one gives
// ERROR_MORE_DATA with size 22; value names match without regard to case (ioBASE); an empty name
// and a null name both read the default value; Missing returns before type and size are looked at.
INSTANTIATE_TEST_SUITE_P(Table, QueryRules, ::testing::Values(
    QueryCase{u"IoBase", 4, ERROR_SUCCESS, REG_DWORD, kIoBase},
    QueryCase{u"IoBase", 64, ERROR_SUCCESS, REG_DWORD, kIoBase},
    QueryCase{u"IoBase", 3, ERROR_MORE_DATA, REG_DWORD, kIoBase},
    QueryCase{u"IoBase", 0, ERROR_MORE_DATA, REG_DWORD, kIoBase},
    QueryCase{u"IoBase", 0xFFFF, ERROR_SUCCESS, REG_DWORD, kIoBase},
    QueryCase{u"ioBASE", 4, ERROR_SUCCESS, REG_DWORD, kIoBase},
    QueryCase{u"Irq", 4, ERROR_SUCCESS, REG_DWORD, {5, 0, 0, 0}},
    QueryCase{u"Dll", 22, ERROR_SUCCESS, REG_SZ, kDll},
    QueryCase{u"Dll", 21, ERROR_MORE_DATA, REG_SZ, kDll},
    QueryCase{u"Dll", 0xFFFF, ERROR_SUCCESS, REG_SZ, kDll},
    QueryCase{u"Quoted", 64, ERROR_SUCCESS, REG_SZ, Wide(u"say \"hi\" C:\\dir ; not a comment", 32)},
    QueryCase{u"Empty", 2, ERROR_SUCCESS, REG_SZ, {0, 0}},
    QueryCase{u"", 64, ERROR_SUCCESS, REG_SZ, Wide(u"default", 8)},
    QueryCase{nullptr, 64, ERROR_SUCCESS, REG_SZ, Wide(u"default", 8)},
    QueryCase{u"Bytes", 4, ERROR_SUCCESS, REG_BINARY, {0x01, 0x02, 0x0A, 0xFF}},
    QueryCase{u"List", 18, ERROR_SUCCESS, REG_MULTI_SZ, Wide(u"one\0two\0", 9)},
    QueryCase{u"List", 17, ERROR_MORE_DATA, REG_MULTI_SZ, Wide(u"one\0two\0", 9)},
    QueryCase{u"Hex7", 6, ERROR_SUCCESS, REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0}},
    QueryCase{u"Missing", 64, ERROR_FILE_NOT_FOUND, 0, {}}),
    [](const auto& info) {
        // The names are ASCII, so each 16-bit unit is narrowed by a cast; an empty name and a null
        // name get separate labels, and the index keeps every test name unique.
        std::string name;
        for (const char16_t* p = info.param.name; p && *p; ++p) name += static_cast<char>(*p);
        if (name.empty()) name = info.param.name ? "Default" : "NullName";
        DWORD size = info.param.bufferSize;
        return name + (size == 0xFFFF ? std::string("_SizeQuery") : "_Buffer" + std::to_string(size)) + "_" +
               std::to_string(info.index);
    });

// A data pointer without a size pointer is refused, since there is no length for the copy.
TEST_F(Registry, QueryWithDataButNoSizeIsRefused) {
    uint8_t buffer[8];
    EXPECT_EQ(RegQueryValueEx(sample_, u"IoBase", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, QueryWithoutTypePointerStillCopies) {
    DWORD value = 0, size = sizeof value;
    ASSERT_EQ(RegQueryValueEx(sample_, u"IoBase", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x300u);
}

// Path parts match without regard to case, a key opens relative to another, and a null subkey
// opens a new handle to the same key, distinct from the one given; each handle is closed on its
// own.
TEST_F(Registry, OpenFollowsPathsWithoutRegardToCase) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"drivers\\isa\\SAMPLE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY isa = nullptr, relative = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\ISA", 0, KEY_READ, &isa), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(isa, u"Sample", 0, KEY_READ, &relative), ERROR_SUCCESS);
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueEx(relative, u"IoBase", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyEx(relative, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
    EXPECT_NE(same, relative);
    RegCloseKey(same);
    RegCloseKey(relative);
    RegCloseKey(isa);
}

TEST_F(Registry, OpenFailures) {
    // The output starts as a non-null value so the test can see that a failed open sets it to
    // null.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Nope", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // A value that is no handle from the registry, and a null handle, give ERROR_INVALID_HANDLE
    // rather than ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(0x4444), u"Drivers", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(nullptr, u"Drivers", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, CreateSetQueryDelete) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating Drivers\New\Deep also makes Drivers\New, which the delete below relies on; the
    // second create, in another case, opens the same key and reports REG_OPENED_EXISTING_KEY.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\New\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD number = 0x12345678;
    EXPECT_EQ(RegSetValueEx(key, u"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), ERROR_SUCCESS);
    // Six bytes: the two UTF-16 units of "hi" and the terminator.
    EXPECT_EQ(RegSetValueEx(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"hi"), 6), ERROR_SUCCESS);
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"drivers\\new\\deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    DWORD read = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueEx(again, u"number", nullptr, &type, reinterpret_cast<LPBYTE>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, number);
    EXPECT_EQ(type, REG_DWORD);
    // Overwrite with another type.
    EXPECT_EQ(RegSetValueEx(key, u"Number", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\x01"), 1), ERROR_SUCCESS);
    // The size is reset before each query because the query overwrites it; after the overwrite it
    // reports the one byte stored, with the new type.
    size = 4;
    EXPECT_EQ(RegQueryValueEx(again, u"Number", nullptr, &type, reinterpret_cast<LPBYTE>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 1u);

    // Value names in a delete also match without regard to case; the second delete finds nothing.
    EXPECT_EQ(RegDeleteValue(key, u"TEXT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, u"Text"), ERROR_FILE_NOT_FOUND);
    // Deleting a key takes its subkeys; handles to them see the deletion.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Drivers\\New"), ERROR_SUCCESS);
    size = 4;
    // A handle to a key removed along with its parent stays open, but reading through it fails
    // with this code.
    EXPECT_EQ(RegQueryValueEx(again, u"Number", nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &size), 1018);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\New\\Deep", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Drivers\\New"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
    // Once closed, the handle is unknown, so closing it again is refused.
    EXPECT_EQ(RegCloseKey(again), ERROR_INVALID_HANDLE);
}

// REG_DWORD takes exactly 4 bytes and REG_SZ an even count (5 is refused); a null data pointer is
// accepted only with a size of 0, which stores an empty value whose queried size is 0.
TEST_F(Registry, SetRefusesSizesThatDoNotFitTheType) {
    DWORD number = 1;
    EXPECT_EQ(RegSetValueEx(sample_, u"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(sample_, u"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(sample_, u"X", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"ab"), 5), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(sample_, u"X", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(sample_, u"X", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(sample_, u"X", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
}

TEST_F(Registry, BadKeysAndNames) {
    HKEY bad = reinterpret_cast<HKEY>(0x5550);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueEx(bad, u"X", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueEx(bad, u"X", 0, REG_BINARY, nullptr, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValue(bad, u"X"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteKey(bad, u"X"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    // Closing the predefined HKEY_LOCAL_MACHINE succeeds, and the calls after it still use that
    // handle.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // A delete needs a non-empty subkey; a create needs a subkey and a place for the result.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
    HKEY key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // An event handle is no key.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // The event's handle is valid but of another kind: registry calls refuse it, and it still
    // closes as an ordinary handle.
    EXPECT_EQ(RegQueryValueEx(static_cast<HKEY>(event), u"X", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(static_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
}

struct DeviceKeyCase {
    const char16_t* activeKey;
    bool opens;
    DWORD error;
};

void PrintTo(const DeviceKeyCase& c, std::ostream* os) { *os << (c.opens ? "opens" : "fails"); }

class DeviceKeys : public Registry, public ::testing::WithParamInterface<DeviceKeyCase> {};

// OpenDeviceKey follows the active key's Key value to the device's key, and reading Prefix there
// proves it arrived; SetLastError(0) comes first so the error checked is the one the call set.
TEST_P(DeviceKeys, OpenDeviceKeyFollowsTheActiveKeysKeyValue) {
    SetLastError(0);
    HKEY key = OpenDeviceKey(GetParam().activeKey);
    if (!GetParam().opens) {
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(GetLastError(), GetParam().error);
        return;
    }
    ASSERT_NE(key, nullptr);
    WCHAR prefix[8] = {};
    // The size is in bytes: eight 16-bit units make 16, enough for "CAN" and its terminator.
    DWORD size = sizeof prefix;
    EXPECT_EQ(RegQueryValueEx(key, u"Prefix", nullptr, nullptr, reinterpret_cast<LPBYTE>(prefix), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(prefix), u"CAN");
    RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceKeys, ::testing::Values(
    DeviceKeyCase{u"Drivers\\Active\\01", true, 0},
    DeviceKeyCase{u"Drivers\\Active\\02", false, ERROR_FILE_NOT_FOUND},   // names a missing key
    DeviceKeyCase{u"Drivers\\Active\\03", false, ERROR_BAD_CONFIGURATION}, // Key is no string
    DeviceKeyCase{u"Drivers\\Active\\99", false, ERROR_FILE_NOT_FOUND},
    DeviceKeyCase{nullptr, false, ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Registry, InjectedOpenFaultFailsTheChosenCall) {
    // With these counts, as the calls below show, the first open passes, the second fails with
    // ERROR_FILE_NOT_FOUND and sets its output to null, and the third passes again.
    cetest::InjectFault(cetest::Fault::RegOpenKey, 1, 1);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
