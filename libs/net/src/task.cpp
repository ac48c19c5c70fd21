/*
 * Owns a thread that runs a body. Stopping requests a stop and then joins, or detaches when stop
 * is called from the body's own thread. sleep_for is a sleep such bodies can interrupt.
 */
#include "brannox/net/task.hpp"

namespace brannox::net {

BackgroundTask::BackgroundTask(Body body) : thread_(std::move(body)) {}

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
        stop();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

BackgroundTask::~BackgroundTask() { stop(); }

bool BackgroundTask::running() const noexcept { return thread_.joinable(); }

void BackgroundTask::request_stop() noexcept {
    if (thread_.joinable()) thread_.request_stop();
}

void BackgroundTask::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // stopping from inside the body: it ends when it returns
        return;
    }
    thread_.join();
}

bool sleep_for(const std::stop_token& token, std::chrono::milliseconds limit) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so only the limit or a stop request ends the wait.
    cv.wait_for(lock, token, limit, [] { return false; });
    return !token.stop_requested();
}

}  // namespace brannox::net
