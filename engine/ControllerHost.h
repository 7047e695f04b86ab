#pragma once

#include "engine/ServerController.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvik {

// The controller thread: one thread running the io_context the ServerController lives on.
// The controller is built on that thread (which loads the data files) and destroyed there
// (which saves them); a front-end hands it work with call or post and never touches its
// controller-thread-only state from its own thread.
class ControllerHost {
public:
    // Starts the thread and builds the controller of programFolder (ending with "/") on it.
    // An exception of the construction is rethrown here, with the thread ended.
    explicit ControllerHost(std::string programFolder);
    // shutdown() with its default bound, unless it ran; then the controller is destroyed on
    // its thread and the thread ends.
    ~ControllerHost();
    ControllerHost(const ControllerHost&) = delete;
    ControllerHost& operator=(const ControllerHost&) = delete;

    // Runs f(controller) on the controller thread; the future holds its result or its
    // exception. From the controller thread itself f runs at once (a posted call waited for
    // there would never run). Once the host has ended, f does not run and the future holds a
    // broken promise.
    template <typename F> auto call(F&& f) {
        using Result = std::invoke_result_t<std::decay_t<F>&, ServerController&>;
        auto task =
            std::make_shared<std::packaged_task<Result(ServerController&)>>(std::forward<F>(f));
        std::future<Result> result = task->get_future();
        if (onControllerThread()) {
            (*task)(*controller_);
        } else if (!ended_) {
            boost::asio::post(io_, [this, task] {
                if (controller_) {
                    (*task)(*controller_);
                }
            });
        }
        return result;
    }

    // Runs f(controller) on the controller thread later, without waiting. An exception of f
    // is dropped; use call to see it.
    template <typename F> void post(F&& f) {
        if (ended_) {
            return;
        }
        boost::asio::post(io_, [this, f = std::forward<F>(f)]() mutable {
            if (controller_) {
                try {
                    f(*controller_);
                } catch (...) {
                }
            }
        });
    }

    // The controller, for what it documents as callable from any thread (the stores' own
    // locked operations, the switches, log lines). Everything else goes through call or post.
    ServerController& controller() { return *controller_; }
    boost::asio::io_context& io() { return io_; }
    bool onControllerThread() const { return std::this_thread::get_id() == threadId_; }

    // The ordered end, from a front-end thread: on the controller thread the task checks stop
    // and the server goes off-line (every connection is told to end); the loop stops; the
    // connection threads are joined, waiting at most bound; statistics, users and IP masks are
    // saved. True when every connection thread ended within the bound. Later calls do nothing
    // and give the first result. The controller itself (and so its settings, which a log sink
    // may still read) stays until the host is destroyed; no work runs on it any more.
    bool shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    void run(const std::string& programFolder, std::promise<void>& built);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::optional<ServerController> controller_; // on the controller thread only
    std::thread thread_;
    std::thread::id threadId_;
    std::atomic<bool> ended_{false};
    std::chrono::milliseconds bound_{std::chrono::seconds(10)};
    bool threadsEnded_ = true;
    bool shutDown_ = false;
    std::promise<void> stopped_; // the controller thread has joined the connections and saved
    std::promise<void> release_; // the host goes: the controller may be destroyed
};

} // namespace tarvik
