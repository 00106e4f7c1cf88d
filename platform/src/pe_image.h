// PE32 DLLs, as the device's loader takes them: checked, mapped, relocated and bound to
// the platform's own functions. Used by the module loader (loader.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace ceplat {

// A function the platform gives DLLs, under the name (and ordinal, 0 for none) of the
// device's system DLL that exports it.
struct PlatformExport {
    const char* dll;
    const char* name;
    uint16_t ordinal;
    void* address;
};
// Both without regard to the DLL name's case; null when the platform does not provide it.
const PlatformExport* FindPlatformExport(std::string_view dll, std::string_view name);
const PlatformExport* FindPlatformExportByOrdinal(std::string_view dll, uint16_t ordinal);
bool PlatformProvidesDll(std::string_view dll);

// Whether the file starts as a PE file does (the DOS header's magic).
bool IsPeFile(const std::string& path);

class PeImage {
public:
    // The DLL at `path` mapped and bound, its entry not yet called; null with the reason
    // (one line, without the path) and the error the caller reports when a check fails.
    // Nothing of a refused file has run.
    static std::unique_ptr<PeImage> Map(const std::string& path, std::string* reason, DWORD* error);
    ~PeImage();
    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;

    void* Entry() const;  // null when the DLL has no entry point
    void* Export(std::string_view name) const;
    void* Export(uint32_t ordinal) const;

private:
    PeImage() = default;
    struct Export_ {
        std::string name;
        uint32_t index;  // into functions
    };
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    uint32_t entryRva_ = 0;
    uint32_t ordinalBase_ = 0;
    std::vector<uint32_t> functions_;  // RVAs; 0 where the slot is empty or forwarded
    std::vector<Export_> names_;
    friend class PeBuilder;
};

}  // namespace ceplat
