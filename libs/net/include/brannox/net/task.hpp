#pragma once
// A stoppable background task: a function running on its own thread until it returns or is
// asked to stop. The function receives a stop token and should wait through `sleep_for`, so that
// a stop request ends the wait at once. Destroying the task stops it and waits for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brannox::net {

class BackgroundTask {
  public:
    using Body = std::function<void(std::stop_token)>;

    BackgroundTask() = default;
    explicit BackgroundTask(Body body);
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&&) noexcept;
    ~BackgroundTask();

    bool running() const noexcept;
    // Asks the body to stop without waiting for it.
    void request_stop() noexcept;
    // Asks the body to stop and waits until it has returned. Never call from the body itself.
    void stop();

  private:
    std::jthread thread_;
};

// Waits for `limit` or until a stop is requested on `token`; false when stopped.
bool sleep_for(const std::stop_token& token, std::chrono::milliseconds limit);

}  // namespace brannox::net
