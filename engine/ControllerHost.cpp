/*
 * Runs the ServerController on a dedicated thread. The constructor waits until the controller is
 * built there. shutdown takes the server off-line and waits until the connections are joined and
 * the data saved. The destructor then releases the thread, so the controller is destroyed on it.
 */
#include "engine/ControllerHost.h"

#include <cassert>

namespace tarvik {

ControllerHost::ControllerHost(std::string programFolder) : work_(io_.get_executor()) {
    std::promise<void> built;
    std::future<void> ready = built.get_future();
    thread_ =
        std::thread([this, folder = std::move(programFolder), &built] { run(folder, built); });
    threadId_ = thread_.get_id();
    try {
        // Blocks until run has built the controller or stored its exception; `built` lives on this
        // stack, and the thread touches it only before this returns.
        ready.get();
    } catch (...) {
        // ended_ keeps call and post from queuing work on a loop that will never run.
        ended_ = true;
        thread_.join();
        throw;
    }
}

ControllerHost::~ControllerHost() {
    shutdown();
    if (thread_.joinable()) {
        // Lets run pass released.wait(), so the controller is reset on its own thread before the
        // join.
        release_.set_value();
        thread_.join();
    }
}

void ControllerHost::run(const std::string& programFolder, std::promise<void>& built) {
    try {
        controller_.emplace(io_, programFolder);
    } catch (...) {
        built.set_exception(std::current_exception());
        return;
    }
    built.set_value();
    io_.run();
    // Stopped by shutdown, with the server off-line. Queued notifications of ending
    // connections still run while the threads are joined (they are dropped while off-line).
    io_.restart();
    threadsEnded_ = controller_->waitForConnectionThreads(bound_);
    controller_->saveDataFiles();
    // The front-end's sink may go before the host does.
    controller_->attachSink(nullptr);
    std::future<void> released = release_.get_future();
    stopped_.set_value();
    // Holding here keeps the controller, and so its settings, alive after shutdown returns, until
    // the destructor releases it.
    released.wait();
    controller_.reset();
}

bool ControllerHost::shutdown(std::chrono::milliseconds bound) {
    assert(!onControllerThread() && "the controller thread cannot wait for its own end");
    // A second call, or one after a failed construction, returns the stored result without
    // waiting.
    if (shutDown_ || !thread_.joinable()) {
        return threadsEnded_;
    }
    shutDown_ = true;
    call([](ServerController& controller) {
        controller.stopTaskChecks();
        controller.stopServer();
    }).wait();
    bound_ = bound;
    ended_ = true;
    // Dropping the work guard and stopping the loop lets io_.run return in run, which then joins
    // the connection threads within bound_, set just above.
    work_.reset();
    io_.stop();
    stopped_.get_future().wait();
    return threadsEnded_;
}

} // namespace tarvik
