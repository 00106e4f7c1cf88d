// The program's entry: choose a front end from the command line (or the surroundings),
// then start the framework, which runs the application object.
//
//   Test                         the best front end usable here (desktop, terminal, script)
//   Test --frontend NAME [...]   that front end, with its own options
//   Test --press A,B --print     the script front end (chosen by its options)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "afxwin.h"
#include "ce_console.h"
#include "frontend.h"

namespace {

void Usage(FILE* to) {
    std::fprintf(to, "usage: Test [--frontend NAME] [front-end options]\n\nfront ends:\n");
    for (const afx::FrontEndInfo& info : afx::RegisteredFrontEnds()) {
        std::fprintf(to, "  %-9s %s\n           options:", info.name, info.description);
        for (const std::string& o : info.options)
            std::fprintf(to, " %s", o.back() == '!' ? o.substr(0, o.size() - 1).c_str() : (o + " VALUE").c_str());
        std::fprintf(to, "\n");
    }
    std::fprintf(to,
                 "\nenvironment:\n"
                 "  ORVAISA_BENCH        the bench file the device boots from (default: the shipped default bench)\n"
                 "  ORVAISA_MODULE_DIR   the one directory modules such as orvaisa.dll load from (default:\n"
                 "                       beside the platform library, then beside the program)\n"
                 "  ORVAISA_CONSOLE_LOG  the terminal front end's console log (default: $TMPDIR/Test-console-PID.log)\n"
                 "\nEscape, the caption's OK, Ctrl-C and SIGTERM end the dialog; after Ctrl-C the exit\n"
                 "status is 130, after SIGTERM 143.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts a thread: Ctrl-C and SIGTERM then end the dialog in order.
    CeWatchStopSignals();
    std::string chosen;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--frontend" && i + 1 < argc) {
            chosen = argv[++i];
        } else if (a.rfind("--frontend=", 0) == 0) {
            chosen = a.substr(11);
        } else {
            args.push_back(a);
        }
    }

    const afx::FrontEndInfo* info = chosen.empty() ? afx::ChooseFrontEnd(args) : afx::FindFrontEnd(chosen);
    if (!info) {
        std::fprintf(stderr, "Test: no front end \"%s\"\n", chosen.c_str());
        Usage(stderr);
        return 2;
    }
    // Each option must be one the chosen front end takes, with its value.
    for (size_t i = 0; i < args.size(); ++i) {
        bool hasValue = false;
        if (!afx::TakesOption(*info, args[i], &hasValue) || (hasValue && i + 1 >= args.size())) {
            std::fprintf(stderr, "Test: the %s front end does not take \"%s\"\n", info->name, args[i].c_str());
            Usage(stderr);
            return 2;
        }
        if (hasValue) ++i;
    }
    std::string error;
    std::unique_ptr<afx::FrontEnd> frontEnd = info->create(args, &error);
    if (!frontEnd) {
        std::fprintf(stderr, "Test: %s\n", error.c_str());
        return 2;
    }
    afx::SetFrontEnd(frontEnd.get());
    int code = AfxWinMain();
    afx::SetFrontEnd(nullptr);
    if (int stop = CeStopSignal()) return 128 + stop;
    return code;
}
