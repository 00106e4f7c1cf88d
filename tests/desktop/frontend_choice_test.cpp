// How the program ranks the desktop front end among those it was built with: above the
// terminal, and usable only where a display opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "frontend.h"
#include "x_session.h"

namespace {

const afx::FrontEndInfo* Find(const char* name) {
    for (const afx::FrontEndInfo& info : afx::RegisteredFrontEnds())
        if (std::strcmp(info.name, name) == 0) return &info;
    return nullptr;
}

TEST(DesktopChoice, RanksAboveTheTerminalWhichRanksAboveTheScript) {
    const afx::FrontEndInfo* desktop = Find("desktop");
    const afx::FrontEndInfo* terminal = Find("terminal");
    const afx::FrontEndInfo* script = Find("script");
    ASSERT_TRUE(desktop && terminal && script);
    EXPECT_GT(desktop->autoPriority, terminal->autoPriority);
    EXPECT_GT(terminal->autoPriority, script->autoPriority);
}

TEST(DesktopChoice, UsableOnlyWhileADisplayOpens) {
    const afx::FrontEndInfo* desktop = Find("desktop");
    ASSERT_TRUE(desktop);
    unsetenv("DISPLAY");
    EXPECT_FALSE(desktop->usable()) << "DISPLAY unset";
    setenv("DISPLAY", "", 1);
    EXPECT_FALSE(desktop->usable()) << "DISPLAY empty";

    // A name no server answers to (servers pick the lowest free numbers).
    setenv("DISPLAY", ":64999", 1);
    EXPECT_FALSE(desktop->usable()) << "no server at :64999";

    if (!desktoptest::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    desktoptest::XServer x;
    std::string error;
    ASSERT_TRUE(x.Start(640, 480, &error)) << error;
    setenv("DISPLAY", x.Display().c_str(), 1);
    EXPECT_TRUE(desktop->usable()) << x.Display();
    unsetenv("DISPLAY");
}

TEST(DesktopChoice, ExplicitChoiceWithoutADisplayIsRefusedWithAReason) {
    const afx::FrontEndInfo* desktop = Find("desktop");
    ASSERT_TRUE(desktop);
    unsetenv("DISPLAY");
    std::string error;
    EXPECT_EQ(desktop->create({}, &error), nullptr);
    EXPECT_NE(error.find("cannot open the display"), std::string::npos) << error;
    setenv("DISPLAY", ":0", 1);
    error.clear();
    EXPECT_EQ(desktop->create({"--bogus"}, &error), nullptr);
    EXPECT_NE(error.find("does not take \"--bogus\""), std::string::npos) << error;
    unsetenv("DISPLAY");
}

}  // namespace
