// How the program chooses the desktop front end among those it was built with: above the
// terminal and the script, and only where a display opens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "frontend.h"
#include "x_session.h"

namespace {

// The program's own chooser: the desktop wins wherever a display opens, over the
// terminal and the script; without one the desktop is never chosen; a front end's own
// options choose it whatever the surroundings.
TEST(DesktopChoice, TheChooserTakesTheDesktopWhereADisplayOpensAndOptionsOverrideIt) {
    unsetenv("DISPLAY");
    const afx::FrontEndInfo* chosen = afx::ChooseFrontEnd({});
    ASSERT_NE(chosen, nullptr);
    EXPECT_STRNE(chosen->name, "desktop") << "no display";
    EXPECT_STREQ(afx::ChooseFrontEnd({"--press", "x"})->name, "script");
    EXPECT_STREQ(afx::ChooseFrontEnd({"--dump", "f.ppm"})->name, "desktop") << "its options name it";

    if (!desktoptest::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    desktoptest::XServer x;
    std::string error;
    ASSERT_TRUE(x.Start(640, 480, &error)) << error;
    setenv("DISPLAY", x.Display().c_str(), 1);
    EXPECT_STREQ(afx::ChooseFrontEnd({})->name, "desktop") << x.Display();
    EXPECT_STREQ(afx::ChooseFrontEnd({"--console"})->name, "desktop") << "an option every front end takes";
    EXPECT_STREQ(afx::ChooseFrontEnd({"--print"})->name, "script") << "the script's own option";
    unsetenv("DISPLAY");
}

TEST(DesktopChoice, UsableOnlyWhileADisplayOpens) {
    const afx::FrontEndInfo* desktop = afx::FindFrontEnd("desktop");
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
    const afx::FrontEndInfo* desktop = afx::FindFrontEnd("desktop");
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
