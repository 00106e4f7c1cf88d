// Test support: what a module makes visible, read from its dynamic symbol table by
// binutils' nm rather than through our own loader.
#pragma once

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "windows.h"

namespace moduletest {

// The names the loaded module defines in its dynamic symbol table, without those the
// compiler's runtime adds ("__" first); false when nm could not read the file.
inline bool DefinedSymbols(HMODULE module, std::set<std::string>* names) {
    WCHAR wide[1024] = {};
    DWORD length = GetModuleFileName(module, wide, 1024);
    if (length == 0) return false;
    const std::string path(wide, wide + length);  // the build's paths are ASCII
    FILE* nm = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
    if (nm == nullptr) return false;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && name.rfind("__", 0) != 0) names->insert(name);
    }
    return pclose(nm) == 0;
}

}  // namespace moduletest
