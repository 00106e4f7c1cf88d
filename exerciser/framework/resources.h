// The program's resources: dialog templates, icon groups and the version block, read
// from a resource script and the files it names. The build embeds those files in the
// program (see exerciser/res/embed.cmake); the framework parses them once, at first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"
#include "ce_shim.h"  // the caption's OK button
#include "text_conversion.h"

namespace afx {

enum class ControlKind { Button, Static };

struct DialogItemTemplate {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string className;  // "BUTTON" or "STATIC", as the script names it
    TString text;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    uint32_t style = 0;
    uint32_t exStyle = 0;
};

struct DialogTemplate {
    int id = 0;
    uint16_t language = 0;  // primary | sublanguage << 10
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    TString caption;
    TString fontFace;
    int pointSize = 0;
    std::vector<DialogItemTemplate> items;  // template order, which is also the tab order
};

struct IconImage {
    int width = 0, height = 0, colours = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB per colour index
    std::vector<uint8_t> pixels;    // colour indexes, row by row from the top
};

struct IconGroup {
    int id = 0;
    uint16_t language = 0;
    std::vector<IconImage> images;
    // The image that best fits a square of `size` pixels (exact size first).
    const IconImage* Best(int size) const;
};

struct VersionBlock {
    uint16_t language = 0;  // of the block, e.g. 0x0409
    uint16_t codePage = 0;  // of the string table, e.g. 1200 (Unicode)
    uint16_t fileVersion[4] = {};
    uint16_t productVersion[4] = {};
    uint32_t fileFlagsMask = 0, fileFlags = 0, fileType = 0;
    std::vector<std::pair<std::string, TString>> strings;  // in script order
    const TString* Find(std::string_view name) const;
};

// One file the build embedded: its name as the script refers to it, and its bytes.
struct EmbeddedFile {
    const char* name;
    const char* data;
    unsigned size;
};

class ResourceSet {
public:
    // Parses `script` (one of `files`) and the files it includes or names. On failure
    // answers false with "<file>:<line>: <reason>" in `error`.
    bool Parse(const std::vector<EmbeddedFile>& files, std::string_view script, std::string* error);

    const DialogTemplate* FindDialog(int id) const;
    const IconGroup* FindIcon(int id) const;
    const VersionBlock* Version() const { return hasVersion_ ? &version_ : nullptr; }
    const std::vector<DialogTemplate>& Dialogs() const { return dialogs_; }

private:
    std::vector<DialogTemplate> dialogs_;
    std::vector<IconGroup> icons_;
    VersionBlock version_;
    bool hasVersion_ = false;
};

// The program's embedded resources, registered once by the generated resource source.
void RegisterResources(const EmbeddedFile* files, unsigned count, const char* script);
// The parsed resources of the program; null (with the reason) when the script is bad or
// none was registered.
const ResourceSet* ProgramResources(std::string* error = nullptr);

}  // namespace afx
