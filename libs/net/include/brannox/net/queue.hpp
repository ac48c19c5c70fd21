#pragma once
// An unbounded multi-producer queue with separate sending and receiving ends, as the clients'
// optional frame traces use it. Sending never waits; once the receiver is gone the queue is
// closed and whatever is sent is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brannox::net {

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace detail {
template <typename T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
};
}  // namespace detail

template <typename T>
class QueueSender {
  public:
    // False when the queue is closed (the item is dropped).
    bool send(T item) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
        state_->ready.notify_one();
        return true;
    }

  private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
  public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() { close(); }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }
    std::optional<T> recv_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, limit, [&] { return !state_->items.empty(); });
        return pop_locked();
    }
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->items.clear();
    }

  private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace brannox::net
