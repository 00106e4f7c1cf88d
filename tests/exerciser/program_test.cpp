// The Test program as a user's script runs it: a child process with the script front end,
// on a real-time echo bench and on benches that break each step of its start-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "child_process.h"

namespace {

using exertest::Environment;
using exertest::RunProgram;

// EXERCISER_BENCHES is the directory of bench files, given when the tests are built.
std::string Bench(const char* file) { return std::string(EXERCISER_BENCHES) + "/" + file; }

// The printed states: heading ("start", "press Write") -> control id -> text.
struct Printed {
    std::vector<std::string> headings;
    std::map<std::string, std::map<int, std::string>> texts;
    std::vector<std::string> messageBoxes;
    std::string window;
};

// A "== message box" line keeps the text after the caption's closing quote, and "== window " keeps
// the placement. Any other "== " line starts a heading, and a control line is stored under the
// current heading. A later line for the same id overwrites an earlier one, and controls before any
// heading go under "".
Printed Parse(const std::string& out) {
    Printed p;
    std::istringstream in(out);
    std::string line, heading;
    const std::regex control(R"re(^(-?\d+) (button|static) "(.*)"( focus)?$)re");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("== message box \"", 0) == 0) {
            p.messageBoxes.push_back(line.substr(line.find("\": ") + 3));
        } else if (line.rfind("== window ", 0) == 0) {
            p.window = line.substr(10);
        } else if (line.rfind("== ", 0) == 0) {
            heading = line.substr(3);
            p.headings.push_back(heading);
        } else if (std::regex_match(line, m, control)) {
            // m[3] is the quoted text exactly as printed, with no unescaping.
            p.texts[heading][std::stoi(m[1])] = m[3];
        }
    }
    return p;
}

// All six names form one press list, Close last.
const char* const kAllSix = "Initialize,Status,Write,Read,Version,Close";

TEST(TestProgram, StartsCentredWithTheTemplatesTextsAndFocusOnInitialize) {
    // An empty press list runs nothing, so only "start" and "end" are printed.
    auto r = RunProgram({"--press", "", "--print"}, {{"ORVAISA_BENCH", Bench("echo-virtual.reg")}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Printed p = Parse(r.out);
    EXPECT_EQ(p.window, "\"CAN API Test\" at 86,68 size 254x159");
    EXPECT_EQ(p.headings, (std::vector<std::string>{"start", "end"}));
    auto& start = p.texts["start"];
    EXPECT_EQ(start[1000], "Initialize");
    EXPECT_EQ(start[1001], "Close");
    // The static with id -1 keeps the text the template gives it.
    EXPECT_EQ(start[-1], " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88");
    for (int id : {1003, 1006, 1008, 1009, 1010, 1011}) EXPECT_EQ(start[id], "") << id;
    // The focus marker is checked on the raw line because Parse drops it.
    EXPECT_NE(r.out.find("1000 button \"Initialize\" focus"), std::string::npos);
    EXPECT_TRUE(p.messageBoxes.empty());
}

TEST(TestProgram, WriteThenReadShowsTheEchoOnTheRealTimeBench) {
    // A "~" suffix lets a press wait while its answer stays an error (the stop test relies on
    // this). Here it waits for the echo of the written frame, and the heading keeps the suffix as
    // typed.
    auto r = RunProgram({"--press", "Initialize,Write,Read~20000,Read,Status,Version,Close", "--print"},
                        {{"ORVAISA_BENCH", Bench("echo-realtime.reg")}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Printed p = Parse(r.out);
    EXPECT_EQ(p.texts["press Initialize"][1009], " OK");
    EXPECT_EQ(p.texts["press Write"][1011], " OK");
    EXPECT_EQ(p.texts["press Read~20000"][1006], " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88");
    // The one echoed frame was already read, so the second Read finds an empty queue.
    EXPECT_EQ(p.texts["press Read"][1006], " Error") << "one frame written, one echoed";
    EXPECT_EQ(p.texts["press Status"][1003], " Status: OK");
    EXPECT_EQ(p.texts["press Version"][1008], " ORVA_ISA CE VersionInfo : 1.1.0");
    EXPECT_EQ(p.texts["press Close"][1010], " OK");
    // Each press changed only its own text.
    EXPECT_EQ(p.texts["press Close"][1009], " OK");
    EXPECT_EQ(p.texts["press Close"][1011], " OK");
    // The device's console went to standard error.
    EXPECT_NE(r.err.find("CAN_Init() \r\n"), std::string::npos) << r.err;
    // Console output goes to standard error only, never to standard output.
    EXPECT_EQ(r.out.find("CAN_Init()"), std::string::npos);
}

// A bench and, when `emptyModuleDir` is set, an empty module directory, which make one start-up
// step fail. `message` is the box text before the number.
struct StartFailure {
    const char* name;
    const char* bench;
    bool emptyModuleDir;
    const char* message;  // followed by the decimal last-error value
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class TestProgramStartFailure : public testing::TestWithParam<StartFailure> {};

TEST_P(TestProgramStartFailure, OneMessageBoxThenEveryButtonAnswersWithoutDevice) {
    const StartFailure& c = GetParam();
    Environment env = {{"ORVAISA_BENCH", Bench(c.bench)}};
    std::string emptyDir;
    if (c.emptyModuleDir) {
        // With ORVAISA_MODULE_DIR pointing at an empty directory there is no driver file to load.
        emptyDir = exertest::MakeTempDir();
        env.push_back({"ORVAISA_MODULE_DIR", emptyDir});
    }
    auto r = RunProgram({"--press", kAllSix, "--print"}, env);
    // The directory is removed before any assertion, so a failed check does not leave it behind.
    if (!emptyDir.empty()) rmdir(emptyDir.c_str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Printed p = Parse(r.out);
    ASSERT_EQ(p.messageBoxes.size(), 1u) << r.out;
    std::smatch m;
    // The error must be a positive decimal with no leading zero after the prefix.
    EXPECT_TRUE(std::regex_match(p.messageBoxes[0], m, std::regex(std::string(c.message) + "([1-9][0-9]*)")))
        << p.messageBoxes[0];
    EXPECT_NE(r.out.find("== message box \"Test\": "), std::string::npos) << "captioned with the program's name";
    // The last printed state holds every control after the final press, so all six texts are
    // checked from it.
    auto& last = p.texts["press Close"];
    EXPECT_EQ(last[1009], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(last[1003], " Status: Error: CAN_ERR_NOVXD");
    EXPECT_EQ(last[1011], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(last[1006], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(last[1008], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(last[1010], " Error");
    // Start-up left no device, so every request failed with error 6, from Initialize through
    // Close.
    EXPECT_NE(r.err.find("CAN_Init() \r\nERROR: DeviceIoControl returns 6."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR: CAN_Close DeviceIoControl returns 6."), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    TestProgram, TestProgramStartFailure,
    testing::Values(StartFailure{"NoDriverFile", "echo-virtual.reg", true, "LoadDriver failed! Error: "},
                    StartFailure{"ActivationFails", "broken-key.reg", false, "ActivateDevice failed! Error: "},
                    StartFailure{"DeviceFileDoesNotOpen", "second-device.reg", false, "CreateFile failed! Error: "}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST(TestProgram, CaptionOkEndsTheDialogAndNoLaterPressRuns) {
    // OK ends the dialog, so Initialize is never pressed and no CAN_Init line appears.
    auto r = RunProgram({"--press", "OK,Initialize", "--print"}, {{"ORVAISA_BENCH", Bench("echo-virtual.reg")}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Printed p = Parse(r.out);
    EXPECT_EQ(p.headings, (std::vector<std::string>{"start", "press OK", "end"}));
    EXPECT_EQ(r.err.find("CAN_Init()"), std::string::npos);
}

// Each mistake exits with 2 and is caught before any press runs.
TEST(TestProgram, CommandLineMistakesAreRefused) {
    auto unknownButton = RunProgram({"--press", "Initialize,Launch"}, {{"ORVAISA_BENCH", Bench("echo-virtual.reg")}});
    EXPECT_EQ(unknownButton.exitCode, 2);
    EXPECT_NE(unknownButton.err.find("no button \"Launch\""), std::string::npos) << unknownButton.err;
    EXPECT_EQ(unknownButton.err.find("CAN_Init()"), std::string::npos) << "nothing was pressed";

    auto unknownOption = RunProgram({"--frobnicate"});
    EXPECT_EQ(unknownOption.exitCode, 2);
    EXPECT_NE(unknownOption.err.find("does not take \"--frobnicate\""), std::string::npos) << unknownOption.err;

    auto unknownFrontEnd = RunProgram({"--frontend", "hologram"});
    EXPECT_EQ(unknownFrontEnd.exitCode, 2);
    EXPECT_NE(unknownFrontEnd.err.find("no front end \"hologram\""), std::string::npos);

    auto help = RunProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("terminal"), std::string::npos);
    EXPECT_NE(help.out.find("script"), std::string::npos);
    // The help text must name each environment variable the program reads.
    for (const char* variable : {"ORVAISA_BENCH", "ORVAISA_MODULE_DIR", "ORVAISA_CONSOLE_LOG"})
        EXPECT_NE(help.out.find(variable), std::string::npos) << variable << " is not explained\n" << help.out;
}

TEST(TestProgram, ABenchThatDoesNotBootEndsTheProgramWithItsLine) {
    auto r = RunProgram({"--press", "Initialize", "--print"}, {{"ORVAISA_BENCH", Bench("bad-clock.reg")}});
    // A bench that cannot be read exits with 1 and names its file and line, before any press.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad-clock.reg:7: unknown clock \"sundial\""), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("== press"), std::string::npos) << r.out;
}

// Nothing in the program steps a virtual clock, so the boot says that nothing will move.
TEST(TestProgram, AVirtualClockBenchIsNamedAtStartAsOneNothingMoves) {
    // The same notice is looked for with both benches: it appears for the virtual clock and not
    // for the real-time one.
    const char* const notice = "runs on a virtual clock and nothing in this program steps it";
    auto stuck = RunProgram({"--press", "", "--print"}, {{"ORVAISA_BENCH", Bench("echo-virtual.reg")}});
    EXPECT_NE(stuck.err.find("echo-virtual.reg: bus \"Main\" " + std::string(notice)), std::string::npos)
        << stuck.err;
    auto moving = RunProgram({"--press", "", "--print"}, {{"ORVAISA_BENCH", Bench("echo-realtime.reg")}});
    EXPECT_EQ(moving.err.find(notice), std::string::npos) << moving.err;
}

// Ctrl-C or SIGTERM while a press waits: the dialog ends as on Escape and the exit sequence
// completes the recorder's file before the program exits with 128 + the signal.
struct StopCase {
    const char* name;
    int signal;
    int exitCode;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TestProgramStop : public testing::TestWithParam<StopCase> {};

TEST_P(TestProgramStop, EndsTheDialogAndCompletesTheRecordersFile) {
    const std::string dir = exertest::MakeTempDir();
    // The bench copies echo-realtime.reg and adds a recorder node that writes bus.asc into the
    // same temporary directory.
    const std::string bench = dir + "/recorded.reg", asc = dir + "/bus.asc";
    std::ofstream(bench) << proctest::Slurp(Bench("echo-realtime.reg"))
                         << "\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Log]\n\"Kind\"=\"recorder\"\n\"File\"=\""
                         << asc << "\"\n";
    proctest::Child program;
    std::vector<std::string> argv = exertest::ProgramCommand();
    // Nothing initialised the card, so Read keeps answering an error: the press waits.
    for (const char* a : {"--press", "Write,Read~600000", "--print"}) argv.push_back(a);
    ASSERT_TRUE(program.Start(argv, {{"ORVAISA_BENCH", bench}}));
    // Waiting for Write's heading makes the signal arrive while Read is waiting.
    ASSERT_TRUE(program.WaitForLine("== press Write", 60000)) << program.Output();
    ASSERT_TRUE(program.Signal(GetParam().signal));
    // The exit code is 128 plus the signal: 130 for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(program.Wait(60000), GetParam().exitCode) << program.Output();
    EXPECT_NE(program.Output().find("== end"), std::string::npos) << "the dialog ended\n" << program.Output();
    const std::string log = proctest::Slurp(asc);
    const std::string footer = "End TriggerBlock\n";
    // The recorder's file must end with its footer, which shows that the exit sequence closed it.
    EXPECT_TRUE(log.size() > footer.size() && log.compare(log.size() - footer.size(), footer.size(), footer) == 0)
        << log;
    std::remove(bench.c_str());
    std::remove(asc.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(TestProgram, TestProgramStop,
                         testing::Values(StopCase{"Interrupt", SIGINT, 130}, StopCase{"Terminate", SIGTERM, 143}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(TestProgram, WithoutATerminalTheScriptFrontEndIsChosen) {
    // Neither a display nor a terminal (standard input is /dev/null): the program runs
    // the script front end with nothing to press and ends.
    auto r = RunProgram({}, {{"ORVAISA_BENCH", Bench("echo-virtual.reg")}, {"DISPLAY", ""}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
