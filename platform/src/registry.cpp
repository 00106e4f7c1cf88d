// The registry: one tree under HKEY_LOCAL_MACHINE, loaded from the bench at boot.
// Key and value names compare without regard to ASCII case, as on the device.
// One lock guards the whole tree; registry calls are rare and short. The nodes are reached
// only from the root, through the helpers below, which say they need the lock.
#include <cstring>
#include <map>
#include <vector>

#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

// Returned by any call that reaches a node whose deleted flag is set, whether RegDeleteKey or a
// reload marked it.
constexpr LONG kErrorKeyDeleted = 1018;

// The name keeps the spelling it was last set with, while the map above it is keyed by the folded
// form; data holds the raw bytes, and strings are read back as little-endian UTF-16.
struct RegValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// Nodes are shared, so a handle keeps its node alive after the node leaves the tree; the deleted
// flag is how such a handle learns that it has left.
struct RegNode {
    std::u16string name;
    std::map<std::u16string, std::shared_ptr<RegNode>> children;  // by folded name
    std::map<std::u16string, RegValue> values;                     // by folded name
    bool deleted = false;
};

struct Registry {
    Mutex mutex;
    std::shared_ptr<RegNode> root CE_GUARDED_BY(mutex) = std::make_shared<RegNode>();
};

struct RegKeyObject final : Object {
    explicit RegKeyObject(std::shared_ptr<RegNode> n) : Object(Kind::RegKey), node(std::move(n)) {}
    std::shared_ptr<RegNode> node;
};

Registry& Reg() { return Immortal<Registry>(); }

// Empty parts are dropped, so leading, trailing or doubled backslashes change nothing:
// "\\A\\\\B\\" gives {"A","B"}, and an empty path gives no parts, which makes Find and Create
// return the starting node itself.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The node an HKEY names; null for a bad handle. Caller holds the registry lock.
std::shared_ptr<RegNode> NodeOf(HKEY key) CE_REQUIRES(Reg().mutex) {
    // HKEY_LOCAL_MACHINE is not in the handle table and always maps to the current root, so after
    // a reload it reaches the new tree.
    if (key == HKEY_LOCAL_MACHINE) return Reg().root;
    auto object = Lookup<RegKeyObject>(key, Kind::RegKey);
    return object ? object->node : nullptr;
}

// Stops with null at the first missing part and creates nothing.
std::shared_ptr<RegNode> Find(std::shared_ptr<RegNode> node, std::u16string_view path) CE_REQUIRES(Reg().mutex) {
    for (const auto& part : SplitPath(path)) {
        auto it = node->children.find(FoldCase(part));
        if (it == node->children.end()) return nullptr;
        node = it->second;
    }
    return node;
}

// Missing parts are made as it walks; created turns true if any part along the path was new. A
// node keeps the spelling from its first creation, so a later call with different case does not
// rename it.
std::shared_ptr<RegNode> Create(std::shared_ptr<RegNode> node, std::u16string_view path, bool* created)
    CE_REQUIRES(Reg().mutex) {
    if (created) *created = false;
    for (const auto& part : SplitPath(path)) {
        auto& slot = node->children[FoldCase(part)];
        if (!slot) {
            slot = std::make_shared<RegNode>();
            slot->name = part;
            if (created) *created = true;
        }
        node = slot;
    }
    return node;
}

// Marks the whole subtree, so handles open on any descendant also read as deleted.
void MarkDeleted(RegNode& node) CE_REQUIRES(Reg().mutex) {
    node.deleted = true;
    for (auto& [name, child] : node.children) MarkDeleted(*child);
}

void SetValue(RegNode& node, std::u16string name, DWORD type, std::vector<uint8_t> data) CE_REQUIRES(Reg().mutex) {
    // The folded key is taken before name is moved into the value.
    auto folded = FoldCase(name);
    node.values[folded] = RegValue{std::move(name), type, std::move(data)};
}

}  // namespace

// The lock covers only the walk; the new handle holds the node through its shared pointer. A null
// subKey opens the base itself, and result stays null on every failure.
LONG OpenKey(HKEY key, LPCWSTR subKey, PHKEY result) {
    *result = nullptr;
    std::shared_ptr<RegNode> node;
    {
        MutexLock lock(Reg().mutex);
        auto base = NodeOf(key);
        if (!base) return ERROR_INVALID_HANDLE;
        // Deletion marks a whole subtree and unlinks it, so a node found below a live base is live
        // too, and only the base needs checking.
        if (base->deleted) return kErrorKeyDeleted;
        node = Find(base, subKey ? std::u16string_view(subKey) : std::u16string_view());
    }
    if (!node) return ERROR_FILE_NOT_FOUND;
    *result = AddHandle(std::make_shared<RegKeyObject>(node));
    return ERROR_SUCCESS;
}

// Reads by path from the root, not through a handle. Bytes are decoded in pairs up to the first
// NUL, and an odd last byte is ignored: 41 00 42 00 00 00 gives "AB". REG_EXPAND_SZ is returned
// unexpanded.
LONG ReadString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string* out) {
    MutexLock lock(Reg().mutex);
    auto node = Find(Reg().root, keyPath);
    if (!node) return ERROR_FILE_NOT_FOUND;
    auto it = node->values.find(FoldCase(valueName));
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    const RegValue& value = it->second;
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return ERROR_BAD_CONFIGURATION;
    out->clear();
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (!c) break;
        out->push_back(c);
    }
    return ERROR_SUCCESS;
}

LONG ReadDword(std::u16string_view keyPath, std::u16string_view valueName, DWORD* out) {
    MutexLock lock(Reg().mutex);
    auto node = Find(Reg().root, keyPath);
    if (!node) return ERROR_FILE_NOT_FOUND;
    auto it = node->values.find(FoldCase(valueName));
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    const RegValue& value = it->second;
    // Only exactly four bytes are accepted; they are copied in host byte order.
    if (value.type != REG_DWORD || value.data.size() != 4) return ERROR_BAD_CONFIGURATION;
    std::memcpy(out, value.data.data(), 4);
    return ERROR_SUCCESS;
}

bool KeyExists(std::u16string_view keyPath) {
    MutexLock lock(Reg().mutex);
    return Find(Reg().root, keyPath) != nullptr;
}

void RegistryLoad(const cehal::BenchDocument& doc) {
    MutexLock lock(Reg().mutex);
    // A reboot starts from an empty tree; keys still open on the old one read as deleted.
    if (!Reg().root->children.empty() || !Reg().root->values.empty()) {
        MarkDeleted(*Reg().root);
        Reg().root = std::make_shared<RegNode>();
    }
    for (const auto& key : doc.keys) {
        auto node = Create(Reg().root, key.path, nullptr);
        // Values are set in document order, so a later value whose name folds the same replaces an
        // earlier one.
        for (const auto& value : key.values) SetValue(*node, value.name, value.type, value.data);
    }
}

}  // namespace ceplat

using namespace ceplat;

extern "C" {

// The options and the access mask are ignored.
LONG WINAPI RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    Boot();
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (FaultHit(cetest::Fault::RegOpenKey)) return ERROR_FILE_NOT_FOUND;
    return OpenKey(key, subKey, result);
}

// The active key's "Key" value is a path from the root, which is then opened as a new handle;
// every failure goes to SetError and returns null.
HKEY WINAPI OpenDeviceKey(LPCWSTR activeKey) {
    Boot();
    if (!activeKey) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string path;
    LONG rc = ReadString(activeKey, u"Key", &path);
    HKEY device = nullptr;
    if (rc == ERROR_SUCCESS) rc = OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), &device);
    if (rc != ERROR_SUCCESS) {
        SetError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return device;
}

// Unlike RegOpenKeyEx, a subKey is required; an empty one such as "\\" opens the base and reports
// REG_OPENED_EXISTING_KEY.
LONG WINAPI RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                    PHKEY result, LPDWORD disposition) {
    Boot();
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegNode> node;
    bool created = false;
    {
        MutexLock lock(Reg().mutex);
        auto base = NodeOf(key);
        if (!base) return ERROR_INVALID_HANDLE;
        if (base->deleted) return kErrorKeyDeleted;
        node = Create(base, subKey, &created);
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = AddHandle(std::make_shared<RegKeyObject>(node));
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                     LPDWORD dataSize) {
    Boot();
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    // The lock is held through the copy, so a concurrent RegSetValueEx cannot change the bytes
    // halfway.
    MutexLock lock(Reg().mutex);
    auto node = NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    if (node->deleted) return kErrorKeyDeleted;
    auto it = node->values.find(FoldCase(FromWide(valueName)));
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    const RegValue& value = it->second;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (type) *type = value.type;
    if (!data) {
        if (dataSize) *dataSize = size;  // a size query
        return ERROR_SUCCESS;
    }
    // Nothing is copied when the buffer is short: a 6-byte value with *dataSize 4 returns
    // ERROR_MORE_DATA and sets *dataSize to 6.
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    Boot();
    if (!data && dataSize) return ERROR_INVALID_PARAMETER;
    // Size checks come before the lock: a DWORD must be exactly four bytes, and string types must
    // have an even byte count.
    if (type == REG_DWORD && dataSize != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && dataSize % 2 != 0)
        return ERROR_INVALID_PARAMETER;
    MutexLock lock(Reg().mutex);
    auto node = NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    if (node->deleted) return kErrorKeyDeleted;
    std::vector<uint8_t> bytes(data, data + dataSize);
    SetValue(*node, FromWide(valueName), type, std::move(bytes));
    return ERROR_SUCCESS;
}

// Deletes the key with everything below it; open handles to it see it as deleted.
LONG WINAPI RegDeleteKey(HKEY key, LPCWSTR subKey) {
    Boot();
    // The path must name at least one key, so the base itself can never be deleted through this
    // call.
    if (!subKey || SplitPath(subKey).empty()) return ERROR_INVALID_PARAMETER;
    MutexLock lock(Reg().mutex);
    auto base = NodeOf(key);
    if (!base) return ERROR_INVALID_HANDLE;
    if (base->deleted) return kErrorKeyDeleted;
    auto parts = SplitPath(subKey);
    auto leaf = parts.back();
    parts.pop_back();
    auto parent = base;
    for (const auto& part : parts) {
        auto it = parent->children.find(FoldCase(part));
        if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
        parent = it->second;
    }
    auto it = parent->children.find(FoldCase(leaf));
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    // The subtree is marked before it is unlinked; open handles keep its nodes alive but see them
    // as deleted.
    MarkDeleted(*it->second);
    parent->children.erase(it);
    return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValue(HKEY key, LPCWSTR valueName) {
    Boot();
    MutexLock lock(Reg().mutex);
    auto node = NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    if (node->deleted) return kErrorKeyDeleted;
    return node->values.erase(FoldCase(FromWide(valueName))) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegCloseKey(HKEY key) {
    // The predefined root is not in the handle table, so closing it succeeds without doing
    // anything.
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    return RemoveHandle(key, Kind::RegKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
