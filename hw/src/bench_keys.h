// A bench file's hardware keys as the loader reads them: each key with its values, typed
// access that refuses what a key may not hold, and the refusal with its line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ce_hal.h"

namespace hw::keys {

// The first problem of a bench; the loader stops there.
struct BuildError {
    int line;
    std::string problem;
    std::string file = {};  // another file than the bench (a player's log)
};

// Bench text is ASCII: anything else becomes '?'.
std::string Narrow(const std::u16string& s);
std::string Lower(std::string_view s);
// Names in a bench are compared without regard to case, as the registry compares them.
bool Same(std::string_view a, std::string_view b);
// A key's path split at its backslashes.
std::vector<std::string> SplitPath(const std::string& path);
std::string Hex(uint32_t v);

// One key of the bench with its values (a key written twice in the file is one key).
struct KeyDef {
    std::string path;  // as written
    std::vector<std::string> parts;
    int line = 0;
    std::vector<const cehal::BenchValue*> values;
};

// Typed access to a key's values, each checked against the names the key may have.
class Values {
public:
    // Throws BuildError for a value whose name is not `allowed`.
    Values(const KeyDef& key, std::initializer_list<const char*> allowed);

    // The last one written counts.
    const cehal::BenchValue* Find(const char* name) const;
    // The value's line, else the key's.
    int LineOf(const char* name) const;

    std::optional<uint32_t> Dword(const char* name) const;
    uint32_t Dword(const char* name, uint32_t fallback) const { return Dword(name).value_or(fallback); }
    uint32_t RequiredDword(const char* name, const std::string& what) const;
    // A dword of 0 or 1.
    bool Flag(const char* name, bool fallback) const;
    std::optional<std::string> String(const char* name) const;
    std::string RequiredString(const char* name, const std::string& what) const;
    std::optional<std::vector<uint8_t>> Binary(const char* name) const;

private:
    const KeyDef& key_;
};

}  // namespace hw::keys
