// The controller runs the tasks of its schedule: the server switches on itself, the power
// actions through the PowerActions it was given, "Offline+Exit" through the exit handler.

#include "config/TaskSchedule.h"
#include "engine/ServerController.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/RecordingPowerActions.h"
#include "tests/support/TempDir.h"

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <gtest/gtest.h>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Builds a broken-down time on 2004-05-07, since tm_mon counts from 0 so 4 is May. The weekday is
// set by hand because nothing here calls mktime to fill it. This lets both the "Friday" task and
// the "2004-5-7" task match.
std::tm at(int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2004 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 7;
    tm.tm_wday = 5; // a Friday
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

} // namespace

TEST(ControllerTaskActions, TasksLoadedAtConstructionDriveTheServerAndThePowerActions) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "Data");
    const std::vector<CDateTimeAction> tasks = {
        {"Everyday", "10-0-0", "Online"},       {"Everyday", "10-0-0", "Close Server"},
        {"Friday", "10-0-0", "Reboot"},         {"2004-5-7", "10-0-0", "reboot"},
        {"Everyday", "10-0-0", "Shutdown"},     {"Everyday", "10-0-0", "Log Off"},
        {"Everyday", "10-0-1", "Open Server"},  {"Everyday", "10-0-1", "Offline"},
        {"Everyday", "10-0-1", "Log Off"},      {"Everyday", "10-0-2", "Online"},
        {"Everyday", "10-0-2", "Offline+Exit"}, {"Everyday", "10-0-3", "Reboot"},
    };
    ASSERT_TRUE(TaskSchedule(dir.path() + "Data/").replaceTasks(tasks));
    // A port of 0 means no free loopback port was found, and the Online tasks would have nothing
    // to bind.
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);

    boost::asio::io_context io;
    ServerController controller(io, dir.path());
    EXPECT_EQ(controller.tasks().copyTasks(), tasks);
    controller.settings().setNumber(SettingKey::Serverport, port);
    RecordingPowerActions power;
    int exits = 0;
    controller.setPowerActions(&power);
    controller.setExitHandler([&] {
        EXPECT_FALSE(controller.isOnline()) << "off-line before the exit handler runs";
        ++exits;
    });

    controller.runTasks(at(9, 59, 59));
    EXPECT_FALSE(controller.isOnline());
    EXPECT_TRUE(power.calls.empty());

    // At 10:00:00 the server first goes Online and then closes. Two reboot entries match, one by
    // weekday and one by date in lower case, yet the record must hold a single "reboot", followed
    // by shutDown and logOff.
    controller.runTasks(at(10, 0, 0));
    EXPECT_TRUE(controller.isOnline());
    EXPECT_FALSE(controller.isOpen());
    EXPECT_EQ(power.calls, (std::vector<std::string>{"reboot", "shutDown", "logOff"}));

    // At 10:00:01 the server opens, goes Offline, and the second Log Off brings the record to four
    // calls.
    controller.runTasks(at(10, 0, 1));
    EXPECT_TRUE(controller.isOpen());
    EXPECT_FALSE(controller.isOnline());
    EXPECT_EQ(power.calls.size(), 4u);

    // Online and then Offline+Exit run in one second. The exit handler, which itself checks that
    // the server is off-line, must run exactly once.
    controller.runTasks(at(10, 0, 2));
    EXPECT_FALSE(controller.isOnline());
    EXPECT_EQ(exits, 1);

    // Without power actions a power task does nothing.
    controller.setPowerActions(nullptr);
    // With the power actions cleared, the Reboot at 10:00:03 leaves the record at four calls, and
    // the last one is still logOff.
    controller.runTasks(at(10, 0, 3));
    EXPECT_EQ(power.calls.size(), 4u);
    EXPECT_EQ(power.calls.back(), "logOff");
}
