// Test support: what a module makes visible, read from its dynamic symbol table by
// binutils' nm rather than through our own loader.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "test_process.h"
#include "windows.h"

namespace moduletest {

// The names the loaded module defines in its dynamic symbol table, without those the
// compiler's runtime adds ("__" first); false when nm could not read the file.
inline bool DefinedSymbols(HMODULE module, std::set<std::string>* names) {
    WCHAR wide[1024] = {};
    DWORD length = GetModuleFileName(module, wide, 1024);
    if (length == 0) return false;
    const std::string path(wide, wide + length);  // the build's paths are ASCII
    int status = -1;
    std::istringstream lines(proctest::Shell("nm -D --defined-only '" + path + "' 2>/dev/null", &status));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && name.rfind("__", 0) != 0) names->insert(name);
    }
    return status == 0;
}

}  // namespace moduletest
