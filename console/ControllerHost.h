#pragma once

#include "config/ServerStatistics.h"
#include "config/SettingKey.h"
#include "engine/ServerController.h"
#include "logging/OperatorMessageList.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvik {

class ControllerSink;
class SessionMonitor;
class PowerActions;

// Owns the controller thread of the console: its io_context with a work guard, the
// ServerController that lives on it, and the thread itself. Every console action reaches the
// controller through here, as work posted to that thread; the GUI thread never waits for a
// connection (the controller never does either), and where a result is needed it comes back
// as a queued call on the GUI thread.
class ControllerHost {
public:
    // Loads the data files of the program folder (ending with "/"). The thread starts in
    // start(), after the sink is attached.
    explicit ControllerHost(const std::string& programFolder);
    // Ordered shutdown (see shutdown()).
    ~ControllerHost();
    ControllerHost(const ControllerHost&) = delete;
    ControllerHost& operator=(const ControllerHost&) = delete;

    // Attaches the sink, the display address and the power actions of scheduled tasks (none:
    // they do nothing) and starts the controller thread.
    void start(ControllerSink* sink, const std::string& displayAddress, PowerActions* powerActions);
    // Off-line, no further task checks, the thread ended, connection threads joined (bounded),
    // the sink detached. The controller itself saves its files when the host goes away.
    void shutdown();
    bool running() const { return runner_.joinable(); }

    // Runs f(controller) on the controller thread; the future carries its result.
    template <typename F>
    auto call(F f) -> std::future<std::invoke_result_t<F, ServerController&>> {
        using R = std::invoke_result_t<F, ServerController&>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [this, f = std::move(f)]() mutable { return f(*controller_); });
        auto result = task->get_future();
        boost::asio::post(io_, [task] { (*task)(); });
        return result;
    }
    // Runs f(controller) on the controller thread and then done(result) on the thread of
    // context (dropped when context is gone by then).
    template <typename F, typename Done> void callThen(F f, QObject* context, Done done) {
        // The result travels to the GUI thread through the application object, which outlives
        // every window; whether context still exists is asked there, on its own thread.
        QPointer<QObject> guard(context);
        boost::asio::post(io_, [this, f = std::move(f), guard, done = std::move(done)]() mutable {
            using R = std::invoke_result_t<F, ServerController&>;
            if constexpr (std::is_void_v<R>) {
                f(*controller_);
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
                    [guard, done = std::move(done), result = f(*controller_)]() mutable {
                        if (guard) {
                            done(std::move(result));
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
    }
    // Runs f(controller) on the controller thread, result unused.
    template <typename F> void post(F f) {
        boost::asio::post(io_, [this, f = std::move(f)]() mutable { f(*controller_); });
    }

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
    StatisticsValues thisRun() { return controller_->statistics().thisRun(); }
    StatisticsValues allRuns() { return controller_->statistics().allRuns(); }
    std::vector<OperatorMessage> operatorMessages() {
        return controller_->operatorMessages().snapshot();
    }
    // For the log sink (it reads the per-kind switches and colours).
    SettingsStore& settings() { return controller_->settings(); }
    // Called on the controller thread when an "Offline+Exit" task has taken the server
    // off-line.
    void setExitHandler(std::function<void()> handler);

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::optional<ServerController> controller_;
    std::thread runner_;
    bool shutDown_ = false;
};

} // namespace tarvik
