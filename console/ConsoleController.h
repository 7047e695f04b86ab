#pragma once

#include "config/ServerStatistics.h"
#include "config/SettingKey.h"
#include "engine/ControllerHost.h"
#include "engine/ServerController.h"
#include "logging/OperatorMessageList.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvik {

class ControllerSink;
class SessionMonitor;
class PowerActions;

// The console's way to the controller: the core's ControllerHost runs the controller thread,
// and every console action reaches the controller through it, as work posted to that thread;
// the GUI thread never waits for a connection (the controller never does either), and where a
// result is needed it comes back as a queued call on the GUI thread.
class ConsoleController {
public:
    // Starts the controller thread, which loads the data files of the program folder (ending
    // with "/"). The server stays off-line until goOnline.
    explicit ConsoleController(const std::string& programFolder);
    // Ordered shutdown (see shutdown()).
    ~ConsoleController();
    ConsoleController(const ConsoleController&) = delete;
    ConsoleController& operator=(const ConsoleController&) = delete;

    // Attaches the sink, the display address and the power actions of scheduled tasks (none:
    // they do nothing).
    void start(ControllerSink* sink, const std::string& displayAddress, PowerActions* powerActions);
    // Off-line, no further task checks, connection threads joined (bounded), the controller
    // saved and ended with its thread. The sink must stay alive until this returns.
    void shutdown();
    bool running() const { return started_ && !shutDown_; }

    // Runs f(controller) on the controller thread; the future carries its result.
    template <typename F> auto call(F f) { return core_.call(std::move(f)); }
    // Runs f(controller) on the controller thread and then done(result) on the thread of
    // context (dropped when context is gone by then).
    template <typename F, typename Done> void callThen(F f, QObject* context, Done done) {
        // The result travels to the GUI thread through the application object, which outlives
        // every window; whether context still exists is asked there, on its own thread.
        QPointer<QObject> guard(context);
        core_.post([f = std::move(f), guard, done = std::move(done)](ServerController& c) mutable {
            using R = std::invoke_result_t<F, ServerController&>;
            if constexpr (std::is_void_v<R>) {
                f(c);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [guard, done = std::move(done)]() mutable {
                        if (guard) {
                            done();
                        }
                    },
                    Qt::QueuedConnection);
            } else {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [guard, done = std::move(done), result = f(c)]() mutable {
                        if (guard) {
                            done(std::move(result));
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
    }
    // Runs f(controller) on the controller thread, result unused.
    template <typename F> void post(F f) { core_.post(std::move(f)); }

    // The operations of the console, each on the controller thread.
    void goOnline(QObject* context, std::function<void(bool)> done);
    void goOffline();
    void setOpen(bool open);
    void kick(ControllerSink::ThreadId threadId);
    void block(const std::string& address, QObject* context,
               std::function<void(std::string)> warning);
    void sendMessage(ControllerSink::ThreadId threadId, const std::string& text, bool withTime,
                     bool withNotice);
    void broadcast(std::vector<ControllerSink::ThreadId> threadIds, const std::string& text,
                   bool withTime, bool withNotice);
    void attachMonitor(ControllerSink::ThreadId threadId, std::shared_ptr<SessionMonitor> monitor);
    void detachMonitor(ControllerSink::ThreadId threadId);
    void resetStatistics();
    // The connections listed now, handed to listed on the controller thread.
    void listConnections(std::function<void(const std::vector<ConnectionRecord>&)> listed);
    // The ten information fields of an account (name, address, city, state, country, zip,
    // phone, fax, email, other), or nothing when there is no such account.
    void accountInfo(const std::string& userName, QObject* context,
                     std::function<void(std::vector<std::string>)> done);
    // Writes a setting (the store is changed on the controller thread only).
    void setNumber(SettingKey key, int value);

    // Readable from any thread: the settings store's getters, the statistics counters and
    // the operator message list are safe to read concurrently.
    int number(SettingKey key);
    std::string text(SettingKey key);
    StatisticsValues thisRun() { return core_.controller().statistics().thisRun(); }
    StatisticsValues allRuns() { return core_.controller().statistics().allRuns(); }
    std::vector<OperatorMessage> operatorMessages() {
        return core_.controller().operatorMessages().snapshot();
    }
    // For the log sink (it reads the per-kind switches and colours).
    SettingsStore& settings() { return core_.controller().settings(); }
    // Called on the controller thread when an "Offline+Exit" task has taken the server
    // off-line.
    void setExitHandler(std::function<void()> handler);

private:
    ControllerHost core_;
    bool started_ = false;
    bool shutDown_ = false;
};

} // namespace tarvik
