#pragma once
// Diagnostic events of the field-bus clients: a level, the target of the emitting module
// ("brannox::s7::client", ...) and a message. No sink is installed by default, so nothing is
// recorded and messages are not even formatted; a test or a tool can attach one.

#include <functional>
#include <string>
#include <string_view>

namespace brannox::diag {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Event {
    Level level;
    std::string_view target;
    std::string message;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for the whole process (an empty function removes it); returns the previous one.
Sink set_sink(Sink sink);
bool has_sink() noexcept;
void emit(Level level, std::string_view target, std::string message);

// Builds the message only when a sink is attached.
template <typename MakeMessage>
void emit_lazy(Level level, std::string_view target, MakeMessage&& make) {
    if (has_sink()) emit(level, target, std::forward<MakeMessage>(make)());
}

}  // namespace brannox::diag
