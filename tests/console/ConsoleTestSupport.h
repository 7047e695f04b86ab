#pragma once

// Shared by the console tests: bounded waits that keep the Qt event loop running, and a
// controller with its log sink and console sink on a temporary program folder.

#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "logging/LogSink.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/RecordingPowerActions.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace tarvik::test {

// Processes events until done() holds, at most bound; false when it never held.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lets events run for a while (for checks that something does not happen).
inline void processFor(std::chrono::milliseconds span) {
    waitUntil([] { return false; }, span);
}

template <typename T> std::vector<T*> openWindows() {
    std::vector<T*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window && window->isVisible()) {
            found.push_back(window);
        }
    }
    return found;
}

// An account whose home folder is folder, with the rights to read files and list folders.
inline CUser accountWithHome(const std::string& name, const std::string& password,
                             const std::string& folder) {
    CUser account = makeAccount(name, password);
    CDirectory home;
    home.diskPath = folder;
    home.isHome = 1;
    home.canRead = home.canList = 1;
    account.directories.push_back(home);
    return account;
}

// A controller on a temporary program folder (with its Data folder) listening, once on-line,
// on a free loopback port; its sink feeds a log sink as the console's does. Tests write the
// data files they need in SetUp before calling startController().
class ControllerFixture : public ::testing::Test {
protected:
    void startController() {
        std::filesystem::create_directories(dir_.path() + "Data");
        host_.emplace(dir_.path());
        port_ = freeLoopbackPort();
        host_->setNumber(SettingKey::Serverport, port_);
        host_->setNumber(SettingKey::ShowSystemInfo, 0);
        log_.emplace(host_->settings());
        sink_.emplace(*log_);
        host_->start(&*sink_, "127.0.0.1", &power_);
    }

    // Takes the server on-line and waits for it.
    void goOnline() {
        bool done = false;
        bool ok = false;
        host_->goOnline(&context_, [&](bool started) {
            ok = started;
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(ok);
    }

    void TearDown() override {
        if (host_) {
            host_->shutdown();
        }
        sink_.reset();
        log_.reset();
        host_.reset();
        EXPECT_TRUE(power_.calls.empty());
    }

    TempDir dir_;
    std::uint16_t port_ = 0;
    RecordingPowerActions power_;
    QObject context_;
    std::optional<ConsoleController> host_;
    std::optional<LogSink> log_;
    std::optional<ConsoleSink> sink_;
};

} // namespace tarvik::test
