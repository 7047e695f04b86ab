// The texts of the administrator's exchange with the users: tip placeholders, the "214" line
// of a message to a user, the list of received messages and the once-per-run login rule.

#include "logging/NotifiedUsers.h"
#include "logging/OperatorMessageList.h"
#include "logging/Placeholders.h"

#include <gtest/gtest.h>
#include <regex>

using namespace tarvik;

// Values are applied one after another in list order, each replacing every occurrence. A value's
// text is searched again only for placeholders applied after it: "a%pb" from %u becomes "a21b"
// once %p runs. A value that inserts an earlier placeholder, or its own, leaves it untouched.
TEST(Placeholders, EachPlaceholderReplacedEverywhereInItsOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<PlaceholderValue> values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no placeholder", "plain text 100%", {{"%u", "anna"}}, "plain text 100%"},
        {"no values", "%u at %t", {}, "%u at %t"},
        {"every occurrence", "%u/%u/%u", {{"%u", "x"}}, "x/x/x"},
        {"value with a later placeholder is expanded",
         "%u",
         {{"%u", "a%pb"}, {"%p", "21"}},
         "a21b"},
        {"value with an earlier placeholder stays", "%p", {{"%u", "x"}, {"%p", "%u"}}, "%u"},
        {"value with its own placeholder stays", "%u", {{"%u", "%u%u"}}, "%u%u"},
        {"unknown placeholder stays", "%x %u", {{"%u", "y"}}, "%x y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expandPlaceholders(c.text, c.values), c.expected);
    }
}

// The trace below shows the connected tip's order: %u, then %p and %i, then %t.
TEST(Placeholders, TipTextsUseTheirOwnOrder) {
    const std::string stamp = "2004-5-7  13:05:09";
    // The default Connected Tip.
    EXPECT_EQ(expandConnectedTip("%t\r\n%u Connected from %i %p", "anna", "10.0.0.7", 40001, stamp),
              stamp + "\r\nanna Connected from 10.0.0.7 40001");
    // "%u" comes first: a user name holding "%p", "%i" or "%t" shows those values there.
    EXPECT_EQ(expandConnectedTip("[%u]", "x%py%iz%t", "1.2.3.4", 5, stamp),
              "[x5y1.2.3.4z" + stamp + "]");
    // "%t" comes last: the peer address cannot carry a user name into it.
    EXPECT_EQ(expandConnectedTip("%i", "anna", "%u", 5, stamp), "%u");

    // %u is not a placeholder of the online tip, so it stays in the text as written.
    EXPECT_EQ(expandOnlineTip("%t\r\nFtp Server started at %i %p %u", "192.168.1.2", 2121, stamp),
              stamp + "\r\nFtp Server started at 192.168.1.2 2121 %u");
    // The address "%p%t" is expanded further, so %i is applied before both %p and %t.
    EXPECT_EQ(expandOnlineTip("%i", "%p%t", 21, stamp), "21" + stamp);

    // The message tip knows only %u and %m, so %t stays as written.
    EXPECT_EQ(expandMessageTip("%u says: %m (%t)", "anna", "hello"), "anna says: hello (%t)");
    // "%m" comes after "%u": a user name holding "%m" shows the message there; the message
    // itself is taken as it is.
    EXPECT_EQ(expandMessageTip("%u", "a%m", "b%u"), "ab%u");
}

// "214 " comes first, then the stamp when it is non-empty, joined to the text with no space, then
// the optional notice. With neither option and an empty text, only "214 " is left.
TEST(OperatorMessageLine, BuildsTheReplyLineFromTheTwoOptions) {
    const std::string stamp = "2004-5-7  13:05:09";
    const std::string notice = " You can reply using : SITE MSG <your message>";
    struct Case {
        bool time;
        bool notice;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{false, false, "214 Hi"},
                                           {true, false, "214 " + stamp + "Hi"},
                                           {false, true, "214 Hi" + notice},
                                           {true, true, "214 " + stamp + "Hi" + notice}}) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(userMessageLine("Hi", c.time ? stamp : "", c.notice), c.expected);
    }
    EXPECT_EQ(userMessageLine("", "", false), "214 ");
}

TEST(OperatorMessageList, KeepsEveryMessageOldestFirstWithItsArrivalTime) {
    OperatorMessageList list;
    EXPECT_EQ(list.size(), 0u);
    // addOperatorMessage stamps the current time in the format the regex below checks, and returns
    // the stored entry.
    const OperatorMessage first = list.addOperatorMessage("anna", "hello", "127.0.0.1");
    // add takes a full entry whose fields are, in order, user, time, peer address and message.
    list.add({"bob", "2004-5-7  13:05:09", "10.0.0.2", "second"});
    // An empty message is still kept as an entry.
    list.addOperatorMessage("anna", "", "127.0.0.1");

    const std::vector<OperatorMessage> all = list.snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[0].user, "anna");
    EXPECT_EQ(all[0].peerAddress, "127.0.0.1");
    EXPECT_EQ(all[0].message, "hello");
    EXPECT_TRUE(
        std::regex_match(all[0].time, std::regex(R"(\d{4}-\d{1,2}-\d{1,2}  \d\d:\d\d:\d\d)")))
        << all[0].time;
    EXPECT_EQ(all[1].user, "bob");
    EXPECT_EQ(all[2].message, "");
    // A snapshot is a copy: later messages do not change it.
    list.addOperatorMessage("carl", "late", "10.0.0.3");
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(list.size(), 4u);
}

// markFirst is true only the first time a name is seen, compared without regard to case; clear
// forgets every name.
TEST(OperatorNotifiedUsers, EachNameOnceIgnoringCaseUntilCleared) {
    NotifiedUsers users;
    EXPECT_TRUE(users.markFirst("anna"));
    EXPECT_FALSE(users.markFirst("anna"));
    EXPECT_FALSE(users.markFirst("ANNA"));
    EXPECT_TRUE(users.markFirst("bob"));
    users.clear();
    EXPECT_TRUE(users.markFirst("Anna"));
    EXPECT_TRUE(users.markFirst("BOB"));
}

TEST(OperatorMessageList, AFloodKeepsOnlyTheNewestUpToTheBound) {
    OperatorMessageList list;
    // With the bound exceeded by 250, the oldest 250 entries go, so the first one kept holds
    // message "250" and the last holds flood - 1.
    const std::size_t flood = OperatorMessageList::kDefaultBound + 250;
    for (std::size_t i = 0; i < flood; ++i) {
        list.add({"anna", "t", "127.0.0.1", std::to_string(i)});
    }
    const std::vector<OperatorMessage> kept = list.snapshot();
    ASSERT_EQ(kept.size(), OperatorMessageList::kDefaultBound);
    EXPECT_EQ(list.size(), OperatorMessageList::kDefaultBound);
    EXPECT_EQ(kept.front().message, std::to_string(flood - OperatorMessageList::kDefaultBound));
    EXPECT_EQ(kept.back().message, std::to_string(flood - 1));
}
