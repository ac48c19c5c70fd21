#include "brannox/shell/events.hpp"

#include <algorithm>

namespace brannox::shell {

namespace {
int coalesced_slot(std::string_view name) {
    if (name == "watch-update") return 0;
    if (name == "runtime-state") return 1;
    return -1;
}
}  // namespace

bool is_coalesced_event(std::string_view name) { return coalesced_slot(name) >= 0; }

void EventQueue::push(QueueItem item) {
    std::unique_lock lk(m_);
    if (closed_) return;
    int slot = item.kind == QueueItem::Kind::Event ? coalesced_slot(item.name) : -1;
    if (slot >= 0 && coalesced_index_[slot] != SIZE_MAX) {
        items_[coalesced_index_[slot]].payload = std::move(item.payload);
    } else {
        if (slot >= 0) coalesced_index_[slot] = items_.size();
        items_.push_back(std::move(item));
    }
    fire(lk);
}

std::vector<QueueItem> EventQueue::take() {
    std::lock_guard lk(m_);
    coalesced_index_[0] = coalesced_index_[1] = SIZE_MAX;
    woken_ = false;
    return std::exchange(items_, {});
}

void EventQueue::when_ready(UniqueFunction f) {
    std::unique_lock lk(m_);
    ready_ = std::move(f);
    fire(lk);
}

void EventQueue::wake() {
    std::unique_lock lk(m_);
    woken_ = true;
    fire(lk);
}

void EventQueue::close() {
    std::unique_lock lk(m_);
    closed_ = true;
    fire(lk);
}

bool EventQueue::closed() const {
    std::lock_guard lk(m_);
    return closed_;
}

std::size_t EventQueue::pending() const {
    std::lock_guard lk(m_);
    return items_.size();
}

void EventQueue::fire(std::unique_lock<std::mutex>& lk) {
    if (!ready_ || (items_.empty() && !woken_ && !closed_)) return;
    auto f = std::move(ready_);
    ready_ = UniqueFunction();
    lk.unlock();
    f();
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
    auto q = std::make_shared<EventQueue>();
    std::lock_guard lk(m_);
    queues_.push_back(q);
    return q;
}

void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& q) {
    q->close();
    std::lock_guard lk(m_);
    std::erase_if(queues_, [&](const auto& w) {
        auto s = w.lock();
        return !s || s == q;
    });
}

void EventHub::emit(std::string_view name, std::string payload_json) {
    std::vector<std::shared_ptr<EventQueue>> targets;
    {
        std::lock_guard lk(m_);
        for (const auto& w : queues_)
            if (auto s = w.lock()) targets.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        QueueItem item{QueueItem::Kind::Event, std::string(name),
                       i + 1 == targets.size() ? std::move(payload_json) : payload_json, 0};
        targets[i]->push(std::move(item));
    }
}

std::size_t EventHub::listener_count() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& w : queues_) n += !w.expired();
    return n;
}

}  // namespace brannox::shell
