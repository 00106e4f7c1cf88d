/*
 * Text helpers and typed value access for the bench loader. Registry strings arrive as UTF-16 and
 * are narrowed to ASCII, and names are compared by lowering both sides. A Values object wraps one
 * KeyDef together with the names that key may hold, and rejects any other name when it is
 * constructed. Each getter then finds the last value of a name, checks its registry type, and
 * either returns it or throws BuildError at that value's line. The Required variants throw at the
 * key's line when the value is absent.
 */
#include "bench_keys.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace hw::keys {

std::string Narrow(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // Casting to unsigned char keeps tolower's argument in its defined range for bytes above 0x7F.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Same(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = path.find('\\', start);
        // When `at` is npos, `at - start` wraps, but substr clamps to the end. For example,
        // "A\B\C" gives {"A","B","C"}, "" gives {""}, and "A\" gives {"A",""}, so the result is
        // never empty.
        parts.push_back(path.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

Values::Values(const KeyDef& key, std::initializer_list<const char*> allowed) : key_(key) {
    for (const cehal::BenchValue* v : key.values) {
        const std::string name = Narrow(v->name);
        bool known = false;
        for (const char* a : allowed) known |= Same(name, a);
        if (!known) throw BuildError{v->line, "unknown value \"" + name + "\" in [" + key.path + "]"};
    }
}

const cehal::BenchValue* Values::Find(const char* name) const {
    const cehal::BenchValue* found = nullptr;
    for (const cehal::BenchValue* v : key_.values)
        if (Same(Narrow(v->name), name)) found = v;  // the last one written counts
    return found;
}

int Values::LineOf(const char* name) const {
    const cehal::BenchValue* v = Find(name);
    // Lets errors about a missing value still point at the key.
    return v ? v->line : key_.line;
}

std::optional<uint32_t> Values::Dword(const char* name) const {
    const cehal::BenchValue* v = Find(name);
    if (!v) return std::nullopt;
    // The value must be REG_DWORD with exactly four bytes. The bytes are copied in host byte
    // order.
    if (v->type != REG_DWORD || v->data.size() != 4)
        throw BuildError{v->line, "\"" + std::string(name) + "\" must be a dword"};
    uint32_t value;
    std::memcpy(&value, v->data.data(), 4);
    return value;
}

uint32_t Values::RequiredDword(const char* name, const std::string& what) const {
    auto v = Dword(name);
    if (!v) throw BuildError{key_.line, what + " has no \"" + name + "\""};
    return *v;
}

bool Values::Flag(const char* name, bool fallback) const {
    auto v = Dword(name);
    if (!v) return fallback;
    // Only 0 and 1 are accepted. A 2 is refused rather than treated as true.
    if (*v > 1) throw BuildError{LineOf(name), "\"" + std::string(name) + "\" must be 0 or 1"};
    return *v == 1;
}

std::optional<std::string> Values::String(const char* name) const {
    const cehal::BenchValue* v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_SZ) throw BuildError{v->line, "\"" + std::string(name) + "\" must be a string"};
    std::u16string text;
    // Bytes pair up as UTF-16LE, low byte first, and reading stops at the first NUL. An odd
    // trailing byte is ignored. For example, 41 00 42 00 00 00 gives "AB".
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return Narrow(text);
}

std::string Values::RequiredString(const char* name, const std::string& what) const {
    auto v = String(name);
    if (!v) throw BuildError{key_.line, what + " has no \"" + name + "\""};
    return *v;
}

std::optional<std::vector<uint8_t>> Values::Binary(const char* name) const {
    const cehal::BenchValue* v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_BINARY) throw BuildError{v->line, "\"" + std::string(name) + "\" must be hex bytes"};
    // Returns a copy of the bytes, which the caller may keep after the document is gone.
    return v->data;
}

}  // namespace hw::keys
