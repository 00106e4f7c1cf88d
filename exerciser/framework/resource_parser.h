// The resource script's statements: LANGUAGE, and resources of three types, DIALOG with
// CONTROL items, ICON naming an icon file, VERSIONINFO.
#pragma once

#include <string_view>
#include <vector>

#include "resources.h"

namespace afx::rc {

struct ParsedResources {
    std::vector<DialogTemplate> dialogs;
    std::vector<IconGroup> icons;
    VersionBlock version;
    bool hasVersion = false;
};

// Reads `script` (one of `files`) and what it includes or names; throws ScriptError.
ParsedResources ParseScript(const std::vector<EmbeddedFile>& files, std::string_view script);

}  // namespace afx::rc
