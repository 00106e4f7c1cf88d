// Which front end the program runs: by name, by the options given, or the most capable
// one usable here.
#include "frontend.h"

namespace afx {

// The first registered entry whose name equals `name` exactly, so case counts.
const FrontEndInfo* FindFrontEnd(const std::string& name) {
    for (const FrontEndInfo& info : RegisteredFrontEnds())
        if (name == info.name) return &info;
    return nullptr;
}

bool TakesOption(const FrontEndInfo& info, const std::string& option, bool* hasValue) {
    for (const std::string& o : info.options) {
        // A trailing '!' marks an option without a value: the entry "--verbose!" matches the
        // argument "--verbose" and sets *hasValue to false.
        bool flag = !o.empty() && o.back() == '!';
        if (option == (flag ? o.substr(0, o.size() - 1) : o)) {
            *hasValue = !flag;
            return true;
        }
    }
    return false;
}

const FrontEndInfo* ChooseFrontEnd(const std::vector<std::string>& args) {
    const FrontEndInfo* best = nullptr;
    for (const FrontEndInfo& info : RegisteredFrontEnds()) {
        bool hasValue = false;
        for (const std::string& a : args) {
            // The first front end in registration order that takes any "--" argument other than
            // "--console" is returned; its priority and usable() are not consulted.
            if (a.rfind("--", 0) == 0 && a != "--console" && TakesOption(info, a, &hasValue)) return &info;
        }
    }
    for (const FrontEndInfo& info : RegisteredFrontEnds()) {
        // Ties keep the earlier entry, and usable() is called only for an entry that would beat
        // the current best.
        if ((!best || info.autoPriority > best->autoPriority) && info.usable()) best = &info;
    }
    return best;
}

}  // namespace afx
