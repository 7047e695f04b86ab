/*
 * Drives parseCommandLine directly with argument lists and checks only the resulting CommandLine
 * fields: whether the run counts as a boot start, which home folder was read, and when an error
 * text or the help flag is set.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

using namespace tarvik;

TEST(CommandLine, StartWordIsTheFirstPlainParameterInAnyCase) {
    struct Case {
        std::vector<std::string> args;
        bool startedAtBoot;
    };
    // The start word must match "startup" whole, in any letter case, and only as the first plain
    // argument: "--home" takes the next argument as its value, so "startup" after "--home /tmp/x"
    // still counts, while "other" before it stops it from counting.
    const Case cases[] = {
        {{}, false},
        {{"startup"}, true},
        {{"STARTUP"}, true},
        {{"StartUp"}, true},
        {{"startups"}, false},
        {{"start"}, false},
        {{"other", "startup"}, false},
        {{"--home", "/tmp/x", "startup"}, true},
        {{"startup", "--home", "/tmp/x"}, true},
        {{"--home=/tmp/x", "sTaRtUp"}, true},
    };
    for (const Case& c : cases) {
        const CommandLine line = parseCommandLine(c.args);
        EXPECT_TRUE(line.error.empty());
        EXPECT_EQ(line.startedAtBoot, c.startedAtBoot) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, HomeAndErrors) {
    EXPECT_EQ(parseCommandLine({"--home", "/srv/ftp"}).home, "/srv/ftp");
    EXPECT_EQ(parseCommandLine({"--home=/srv/ftp"}).home, "/srv/ftp");
    // An option without a value, whether at the end of the list or empty after "=", gives an
    // error, just as an unknown option does.
    EXPECT_FALSE(parseCommandLine({"--home"}).error.empty());
    EXPECT_FALSE(parseCommandLine({"--home="}).error.empty());
    EXPECT_FALSE(parseCommandLine({"--frobnicate"}).error.empty());
    EXPECT_TRUE(parseCommandLine({"--help"}).showHelp);
}
