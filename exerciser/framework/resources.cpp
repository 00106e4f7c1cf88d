// The program's resources as the framework asks for them. The script is read by the
// lexer (resource_lexer.cpp), the parser (resource_parser.cpp) and the icon file reader
// (icon_file.cpp).
#include "resources.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "resource_lexer.h"  // ScriptError
#include "resource_parser.h"

namespace afx {

namespace {

// The files and script that RegisterResources copies in, read by ProgramResources on its first
// call.
struct Registered {
    std::vector<EmbeddedFile> files;
    std::string script;
};

// A function-local static is built on first use, so it exists whenever RegisterResources runs,
// whatever the order of static initialisation.
Registered& Registry() {
    static Registered r;
    return r;
}

}  // namespace

// An exact width wins at once; otherwise the nearest width is kept, and ties keep the earlier
// image because of the strict less-than. Widths 16 and 48 for size 32 both differ by 16, so 16 is
// returned. Only width is compared, and an empty group gives null.
const IconImage* IconGroup::Best(int size) const {
    const IconImage* best = nullptr;
    for (const IconImage& i : images) {
        if (i.width == size) return &i;
        if (!best || std::abs(i.width - size) < std::abs(best->width - size)) best = &i;
    }
    return best;
}

const TString* VersionBlock::Find(std::string_view name) const {
    for (const auto& s : strings)
        if (s.first == name) return &s.second;
    return nullptr;
}

// A script refused leaves the set empty, not half read.
bool ResourceSet::Parse(const std::vector<EmbeddedFile>& files, std::string_view script,
                        std::string* error) {
    *this = ResourceSet{};
    // The members are filled only after ParseScript returns, so a thrown ScriptError leaves the
    // set as reset above. Other exceptions are not caught.
    try {
        rc::ParsedResources parsed = rc::ParseScript(files, script);
        dialogs_ = std::move(parsed.dialogs);
        icons_ = std::move(parsed.icons);
        version_ = std::move(parsed.version);
        hasVersion_ = parsed.hasVersion;
    } catch (const rc::ScriptError& e) {
        if (error) *error = e.message;
        return false;
    }
    return true;
}

// The first dialog with the id wins, so a later duplicate is never found.
const DialogTemplate* ResourceSet::FindDialog(int id) const {
    for (const DialogTemplate& d : dialogs_)
        if (d.id == id) return &d;
    return nullptr;
}

const IconGroup* ResourceSet::FindIcon(int id) const {
    for (const IconGroup& i : icons_)
        if (i.id == id) return &i;
    return nullptr;
}

// A later call replaces the earlier registration. The entries hold pointers, so the embedded bytes
// must outlive the registry. script must not be null.
void RegisterResources(const EmbeddedFile* files, unsigned count, const char* script) {
    Registry().files.assign(files, files + count);
    Registry().script = script;
}

const ResourceSet* ProgramResources(std::string* error) {
    static std::once_flag once;
    static std::unique_ptr<ResourceSet> set;
    static std::string why;
    // The body runs once per process, so the result of the first call is final; a script
    // registered after that call is never read.
    std::call_once(once, [] {
        if (Registry().script.empty()) {
            why = "the program has no resources";
            return;
        }
        auto parsed = std::make_unique<ResourceSet>();
        // set is filled only on success, so a failed parse leaves it null and the reason in why
        // for every later caller.
        if (parsed->Parse(Registry().files, Registry().script, &why)) set = std::move(parsed);
    });
    if (!set && error) *error = why;
    return set.get();
}

}  // namespace afx
