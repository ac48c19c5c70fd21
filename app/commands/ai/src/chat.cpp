/*
 * Builds chat request bodies, sends them by POST through the shared HTTP client and turns the
 * streamed answer into page events. stream_chat runs one transfer whose write callback, on_body,
 * reads the status once: a 2xx body goes piece by piece into a ChatLineReader, and any other body
 * is kept as error text. The reader decodes UTF-8, cuts the text into lines and passes each line
 * to a provider handler, which emits "ai-chunk" and "ai-done" and returns an outcome once a line
 * ends the command. A set outcome stops the transfer. Otherwise the status and the curl result
 * decide the error, and a clean end flushes the reader for a last unterminated line and emits
 * "ai-done" itself.
 */
#include "brannox/app/ai/chat.hpp"

#include <cstdlib>
#include <memory>

#include "brannox/app/http_client.hpp"

namespace brannox::app {

// An unset or empty variable falls back to the public address. The variable is read on every call,
// not cached.
ChatSettings ChatSettings::defaults() {
    ChatSettings s;
    const char* base = std::getenv("BRANNOX_CLAUDE_BASE_URL");
    s.claude_base_url = base && *base ? base : "https://api.anthropic.com";
    return s;
}

nlohmann::json chat_message_json(const ChatMessage& m) {
    return nlohmann::json{{"role", m.role}, {"content", m.content}};
}

namespace {

// The output is compact (indent -1), and invalid UTF-8 inside strings is replaced instead of
// throwing. The default object type of nlohmann::json is ordered by key, which gives the sorted
// keys the header promises.
std::string dump_body(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns an empty view when s is all whitespace. Otherwise it returns the slice between the first
// and last non-whitespace bytes, so the trailing \r of a CRLF line goes too.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Parses without exceptions: bad input gives a discarded value, mapped here to nullopt so callers
// simply skip the line.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace

// Every message is kept in the order given, system messages included, each with its role.
std::string ollama_request_body(const std::vector<ChatMessage>& messages,
                                const std::string& model) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : messages) list.push_back(chat_message_json(m));
    return dump_body({{"messages", std::move(list)}, {"model", model}, {"stream", true}});
}

// System messages leave the list and go to the top-level "system" field. When there are several,
// the last one wins: "first" followed by "be brief" sends only "be brief". max_tokens is fixed at
// 4096.
std::string claude_request_body(const std::vector<ChatMessage>& messages,
                                const std::string& model) {
    nlohmann::json list = nlohmann::json::array();
    std::optional<std::string> system;
    for (const auto& m : messages) {
        if (m.role == "system")
            system = m.content;
        else
            list.push_back(chat_message_json(m));
    }
    nlohmann::json body = {
        {"max_tokens", 4096}, {"messages", std::move(list)}, {"model", model}, {"stream", true}};
    // The key is added only when a system message was seen, so a conversation without one has no
    // "system" field at all.
    if (system) body["system"] = *system;
    return dump_body(body);
}

// Each line is one JSON object. Blank lines, non-JSON lines and non-objects read on. A non-empty
// message.content string is emitted before a true "done" is checked, so
// {"message":{"content":"end"},"done":true} gives a chunk, then "ai-done", then success.
LineOutcome handle_ollama_line(std::string_view line, const ChatEmit& emit) {
    if (line.empty()) return std::nullopt;
    auto v = parse_json(line);
    if (!v || !v->is_object()) return std::nullopt;
    if (auto msg = v->find("message"); msg != v->end() && msg->is_object()) {
        if (auto c = msg->find("content");
            c != msg->end() && c->is_string() && !c->get_ref<const std::string&>().empty())
            emit("ai-chunk", *c);
    }
    if (auto done = v->find("done"); done != v->end() && done->is_boolean() && done->get<bool>()) {
        emit("ai-done", nullptr);
        return Result<Ok>{Ok{}};
    }
    return std::nullopt;
}

LineOutcome handle_claude_line(std::string_view line, const ChatEmit& emit) {
    // Server-sent event lines: "event:" lines and anything shorter than the six-byte "data: "
    // prefix are skipped.
    if (line.size() < 6 || line.starts_with("event:")) return std::nullopt;
    // "data:" without the following space is ignored as well. Only the payload after the prefix is
    // parsed.
    if (!line.starts_with("data: ")) return std::nullopt;
    auto v = parse_json(line.substr(6));
    if (!v || !v->is_object()) return std::nullopt;
    auto type = v->find("type");
    if (type == v->end() || !type->is_string()) return std::nullopt;
    const auto& t = type->get_ref<const std::string&>();
    // Delta text is emitted even when it is empty. Other types, such as ping or message_start,
    // fall through and read on.
    if (t == "content_block_delta") {
        if (auto d = v->find("delta"); d != v->end() && d->is_object()) {
            if (auto text = d->find("text"); text != d->end() && text->is_string())
                emit("ai-chunk", *text);
        }
    } else if (t == "message_stop") {
        emit("ai-done", nullptr);
        return Result<Ok>{Ok{}};
    } else if (t == "error") {
        emit("ai-done", nullptr);
        std::string message = "Unknown error";
        if (auto e = v->find("error"); e != v->end() && e->is_object()) {
            if (auto m = e->find("message"); m != e->end() && m->is_string())
                message = m->get<std::string>();
        }
        return Result<Ok>{fail(message)};
    }
    return std::nullopt;
}

// Handles the complete lines one at a time. The first handler that returns an outcome stops the
// loop, and any later lines stay unhandled in buffer_.
LineOutcome ChatLineReader::drain() {
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        // The line is copied out before erase, because erase would invalidate a view into buffer_.
        // Each line is trimmed and erased before the handler runs, so it is never handled twice.
        const std::string line(trim(std::string_view(buffer_).substr(0, nl)));
        buffer_.erase(0, nl + 1);
        if (auto out = handler_(line)) return out;
    }
}

LineOutcome ChatLineReader::feed(std::string_view bytes) {
    // The decoder holds back an incomplete trailing character until more bytes arrive, so a
    // character split across pieces reaches buffer_ whole.
    buffer_ += decoder_.feed(bytes);
    return drain();
}

// Flushes the decoder, so an unfinished character becomes a replacement character, then handles
// the remaining complete lines. Whatever is left is handed over as a last line even without a line
// feed. A rest made only of whitespace reaches the handler as an empty line.
LineOutcome ChatLineReader::finish() {
    buffer_ += decoder_.finish();
    if (auto out = drain()) return out;
    if (buffer_.empty()) return std::nullopt;
    const std::string line(trim(buffer_));
    buffer_.clear();
    return handler_(line);
}

namespace {

// State shared between stream_chat and the write callback for one transfer. It lives on
// stream_chat's stack and is reached through CURLOPT_WRITEDATA.
struct Exchange {
    CURL* curl = nullptr;
    ChatLineReader* reader = nullptr;
    bool status_known = false;
    bool success_status = false;
    std::string error_body;
    LineOutcome outcome;  // set when a line ended the command
};

// libcurl write callback. The status is read at the first body piece, when the headers are
// complete, and cached for the later pieces.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!ex.status_known) {
        long status = 0;
        curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
        ex.status_known = true;
        ex.success_status = status >= 200 && status <= 299;
    }
    // Non-2xx bodies are collected whole so stream_chat can quote them in the error.
    if (!ex.success_status) {
        ex.error_body.append(data, n);
        return n;
    }
    // Returning fewer bytes than received makes libcurl abort with a write error. stream_chat
    // checks the outcome first, so that error is never reported.
    ex.outcome = ex.reader->feed(std::string_view(data, n));
    return ex.outcome ? 0 : n;  // a short count stops the transfer
}

struct StreamRequest {
    const char* provider;  // "Ollama" or "Claude"
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

// Runs one blocking POST and returns the command's answer. After perform, the checks run in this
// order: a line outcome wins, status 0 means no response, a non-2xx status reports the error body,
// a curl failure after a 2xx status is a broken stream, and a clean end flushes the reader.
Result<Ok> stream_chat(const ChatEmit& emit, const StreamRequest& req,
                       const ChatLineReader::Handler& handle_line, const ChatSettings& settings) {
    // Certificate checks against the system store, no redirects, HTTP(S) only. Nothing of the
    // request is ever logged.
    auto client = http::make_client({.connect_timeout_ms = settings.connect_timeout_ms,
                                     .total_timeout_ms = settings.total_timeout_ms,
                                     .allow_https = true});
    if (!client) return fail(client.error());
    CURL* c = client->get();
    auto headers = http::header_list(req.headers);
    if (!headers) return fail(headers.error());

    // reader and ex must outlive curl_easy_perform, because the callback holds raw pointers to
    // both.
    ChatLineReader reader(handle_line);
    Exchange ex;
    ex.curl = c;
    ex.reader = &reader;
    // libcurl writes its detailed message here, and that message is preferred over the generic
    // curl_easy_strerror text.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so req.body must stay alive through perform. The explicit
    // size sends the body exactly as built.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode res = curl_easy_perform(c);
    // Checked before the curl result, because a line that ended the command makes perform return a
    // write error.
    if (ex.outcome) return std::move(*ex.outcome);

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string error_text = errbuf[0] ? errbuf : curl_easy_strerror(res);
    // Status 0 means no response at all, such as a refused connection or a server that stays
    // silent past the time-out.
    if (status == 0) {
        return fail(std::string(req.provider) +
                    " API request failed: " + (res != CURLE_OK ? error_text : "no response"));
    }
    if (status < 200 || status > 299) {
        // The error body is quoted only when the transfer completed, and it is decoded lossily.
        // For example, status 500 with the body "oops" gives "... API error 500 Internal Server
        // Error: oops".
        const std::string body = res == CURLE_OK ? utf8_lossy(ex.error_body) : std::string();
        return fail(std::string(req.provider) + " API error " + status_with_reason(status) + ": " +
                    body);
    }
    // A 2xx answer that was cut short or timed out mid-stream. Chunks already emitted stay on the
    // page, and no "ai-done" is sent.
    if (res != CURLE_OK) return fail("Stream error: " + error_text);
    if (auto out = reader.finish()) return std::move(*out);
    // Reached only when no line ended the command, such as a cloud stream that closes without
    // message_stop.
    emit("ai-done", nullptr);
    return Ok{};
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

Result<std::string> ollama_chat_url(const std::string& endpoint) {
    const std::string trimmed = strip_trailing_slashes(std::string(trim(endpoint)));
    const auto sep = trimmed.find("://");
    if (sep == std::string::npos) return "http://" + trimmed + "/api/chat";
    std::string scheme = trimmed.substr(0, sep);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return fail("Unsupported local endpoint \"" + trimmed +
                    "\": write it as host:port, http://host:port or https://host:port");
    return trimmed + "/api/chat";
}

Result<Ok> chat_ollama_stream(const ChatEmit& emit, const std::vector<ChatMessage>& messages,
                              const std::string& endpoint, const std::string& model,
                              const ChatSettings& settings) {
    auto url = ollama_chat_url(endpoint);
    if (!url) return fail(url.error());
    StreamRequest req{"Ollama",
                      std::move(*url),
                      {"content-type: application/json"},
                      ollama_request_body(messages, model)};
    return stream_chat(
        emit, req, [&](std::string_view line) { return handle_ollama_line(line, emit); }, settings);
}

Result<Ok> chat_claude_stream(const ChatEmit& emit, const std::vector<ChatMessage>& messages,
                              const std::string& api_key, const std::string& model,
                              const ChatSettings& settings) {
    // Trailing slashes on the base are dropped so the path starts with exactly one slash. The API
    // key travels only in a header.
    StreamRequest req{"Claude",
                      strip_trailing_slashes(settings.claude_base_url) + "/v1/messages",
                      {"x-api-key: " + api_key, "anthropic-version: 2023-06-01",
                       "content-type: application/json"},
                      claude_request_body(messages, model)};
    return stream_chat(
        emit, req, [&](std::string_view line) { return handle_claude_line(line, emit); }, settings);
}

}  // namespace brannox::app
