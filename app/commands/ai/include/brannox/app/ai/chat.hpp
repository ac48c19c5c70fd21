#pragma once
// The AI assistant's chat commands: one streamed request to a local LLM server or to the cloud
// chat API, each text piece pushed as "ai-chunk" and the end as "ai-done".

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/app/http_client.hpp"
#include "brannox/app/record_reader.hpp"
#include "brannox/result.hpp"
#include "brannox/utf8.hpp"

namespace brannox::app {

struct ChatMessage {
    std::string role;
    std::string content;
};

// How the chat client connects. Tests shorten the time-outs and point the cloud API elsewhere.
struct ChatSettings {
    // Scheme and host of the cloud chat API; BRANNOX_CLAUDE_BASE_URL overrides the public one.
    std::string claude_base_url;
    long connect_timeout_ms = 10'000;
    // The whole exchange, the streamed answer included.
    long total_timeout_ms = 120'000;

    static ChatSettings defaults();
};

// Pushes an event to the page: ("ai-chunk", text) or ("ai-done", null).
using ChatEmit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

nlohmann::json chat_message_json(const ChatMessage& message);
// Request bodies: compact JSON with sorted keys.
std::string ollama_request_body(const std::vector<ChatMessage>& messages, const std::string& model);
std::string claude_request_body(const std::vector<ChatMessage>& messages, const std::string& model);

// The answer of a line that ends the command, or none to read on.
using LineOutcome = std::optional<Result<Ok>>;
LineOutcome handle_ollama_line(std::string_view line, const ChatEmit& emit);
LineOutcome handle_claude_line(std::string_view line, const ChatEmit& emit);

// Splits a streamed body into lines, decoding UTF-8 across piece boundaries; the last line is
// handled at the end of the stream even without its line feed.
class ChatLineReader {
  public:
    using Handler = std::function<LineOutcome(std::string_view line)>;
    explicit ChatLineReader(Handler handler) : handler_(std::move(handler)) {}
    LineOutcome feed(std::string_view bytes);
    LineOutcome finish();

  private:
    LineOutcome drain();
    Handler handler_;
    Utf8StreamDecoder decoder_;
    std::string buffer_;
};

// The chat address of a local LLM server: "host:port" means plain HTTP; an endpoint written with
// "http://" or "https://" is taken as given; any other scheme is refused.
Result<std::string> ollama_chat_url(const std::string& endpoint);

Result<Ok> chat_ollama_stream(const ChatEmit& emit, const std::vector<ChatMessage>& messages,
                              const std::string& endpoint, const std::string& model,
                              const ChatSettings& settings = ChatSettings::defaults());
Result<Ok> chat_claude_stream(const ChatEmit& emit, const std::vector<ChatMessage>& messages,
                              const std::string& api_key, const std::string& model,
                              const ChatSettings& settings = ChatSettings::defaults());

using http::status_with_reason;

}  // namespace brannox::app

namespace brannox::json_read {

// A message is an object with "role" and "content" or the pair [role, content].
template <>
struct RecordSpec<app::ChatMessage> {
    using R = app::ChatMessage;
    static constexpr std::string_view name = "ChatMessage";
    static constexpr auto fields =
        std::make_tuple(required("role", &R::role), required("content", &R::content));
};

}  // namespace brannox::json_read
