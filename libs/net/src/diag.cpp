/*
 * Keeps one process-wide diagnostics sink, which set_sink installs or clears and emit forwards
 * events to. The sink lives in a shared_ptr guarded by a mutex. emit copies that pointer under the
 * lock, so a sink replaced in the meantime stays alive until its call ends. has_sink reads a
 * separate atomic flag and takes no lock.
 */
#include "brannox/net/diag.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace brannox::diag {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
std::atomic<bool> g_has_sink{false};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?";
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    // An empty sink passed in clears the slot. The old sink is returned as a copy, or as an empty
    // Sink when none was set.
    Sink previous = g_sink ? *g_sink : Sink{};
    g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    g_has_sink.store(g_sink != nullptr, std::memory_order_release);
    return previous;
}

bool has_sink() noexcept { return g_has_sink.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    // Called outside the lock, so a sink may itself emit or replace the sink.
    if (sink) (*sink)(Event{level, target, std::move(message)});
}

}  // namespace brannox::diag
