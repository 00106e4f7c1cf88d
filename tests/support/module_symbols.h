// Test support: what a module makes visible, read from its dynamic symbol table by
// binutils (nm, or objdump for a PE DLL) rather than through our own loader.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "test_process.h"
#include "windows.h"

namespace moduletest {

// The names of a PE DLL's export table, as objdump prints its name pointer table.
inline bool PeExportNames(const std::string& path, std::set<std::string>* names) {
    int status = -1;
    std::istringstream lines(proctest::Shell("i686-w64-mingw32-objdump -p '" + path + "' 2>/dev/null", &status));
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inTable = true;
        } else if (inTable) {
            size_t close = line.find(']');
            if (line.find('[') == std::string::npos || close == std::string::npos) break;
            std::istringstream fields(line.substr(close + 1));
            std::string name;
            if (fields >> name) names->insert(name);
        }
    }
    return status == 0 && inTable;
}

inline bool IsPeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The names the loaded module defines in its dynamic symbol table (a PE DLL: its export
// table), without those the compiler's runtime adds ("__" first); false when the file
// could not be read.
inline bool DefinedSymbols(HMODULE module, std::set<std::string>* names) {
    WCHAR wide[1024] = {};
    DWORD length = GetModuleFileName(module, wide, 1024);
    if (length == 0) return false;
    const std::string path(wide, wide + length);  // the build's paths are ASCII
    if (IsPeFile(path)) return PeExportNames(path, names);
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
