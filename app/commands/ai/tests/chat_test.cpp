/*
 * Tests the chat module at three levels: request bodies and message reading, the line handlers and
 * line reader fed directly, and whole streamed exchanges against FakeChatServer. FakeChatServer is
 * a loopback HTTP server on its own thread that records one request and answers it from a Script.
 * This lets each case check the path, headers and body that were sent. Recorder turns emitted
 * events into short strings so their order can be compared as a list. test_settings points the
 * cloud base URL at the fake server and shortens the time-outs.
 */
#include "brannox/app/ai/chat.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace brannox::app;
using namespace std::chrono_literals;

namespace {

// One scripted HTTP exchange: the status line and headers, then body pieces written one by one
// with a pause before each (as chunks of a chunked body), and how the body ends.
struct Script {
    int status = 200;
    // Sent as given. The client never looks at it, but it keeps each answer realistic.
    std::string content_type = "application/x-ndjson";
    struct Piece {
        std::chrono::milliseconds delay;
        std::string bytes;
    };
    // Each piece is sent as one chunk of the chunked body, after its own delay.
    std::vector<Piece> pieces;
    bool cut = false;  // close the connection without ending the body
    // Lets a case keep the client waiting for headers, for example past its total time-out.
    std::chrono::milliseconds delay_before_headers{0};
};

// A small HTTP server on 127.0.0.1 that records each request and answers it from its script.
class FakeChatServer {
  public:
    // Binds to port 0 so the system picks a free port, which getsockname reads back. The serving
    // thread starts last, once fd_ and port_ are set.
    explicit FakeChatServer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Sets stop_ and shuts down the listening socket so a thread still in accept or in pause can
    // return, then joins it.
    ~FakeChatServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Guarded by mutex_ because serve writes request_ on the server thread.
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // Everything before the blank line that ends the headers.
    std::string head() {
        const std::string r = request();
        return r.substr(0, r.find("\r\n\r\n"));
    }
    // Everything after the blank line, or empty when the headers never ended.
    std::string body() {
        const std::string r = request();
        const auto p = r.find("\r\n\r\n");
        return p == std::string::npos ? "" : r.substr(p + 4);
    }

  private:
    // Sleeps in 5 ms steps so the destructor can cut a long delay short. It returns false once
    // stopped, which skips the rest of the script.
    bool pause(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_) return false;
            std::this_thread::sleep_for(5ms);
        }
        return !stop_;
    }
    // Loops over partial sends. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a
    // failed send simply gives up.
    static void send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Only the first connection is accepted and answered. The socket is closed after the script,
    // as the Connection: close header announces.
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string data;
        char buf[4096];
        std::size_t want = std::string::npos;
        // Reads until the headers end and the Content-Length body has arrived. For example, a
        // header end at offset 100 with Content-Length: 40 gives want = 144. Without that header,
        // the body is taken as empty.
        while (want == std::string::npos || data.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                std::size_t length = 0;
                const auto cl = data.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
                want = end + 4 + length;
            }
        }
        {
            std::lock_guard lock(mutex_);
            request_ = data;
        }
        if (pause(script_.delay_before_headers)) {
            // The reason phrase is a bare "X". The client's error text such as "500 Internal
            // Server Error" comes from status_with_reason, not from this line.
            send_all(c, "HTTP/1.1 " + std::to_string(script_.status) +
                            " X\r\nContent-Type: " + script_.content_type +
                            "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            bool ok = true;
            for (const auto& p : script_.pieces) {
                if (!(ok = pause(p.delay))) break;
                char size[32];
                // Chunk framing: the size in hex and CRLF, then the bytes and CRLF. A 5-byte piece
                // starts with "5\r\n".
                std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
                send_all(c, size + p.bytes + "\r\n");
            }
            // A zero-size chunk ends the body. A cut script closes without it, so libcurl sees an
            // incomplete transfer.
            if (ok && !script_.cut) send_all(c, "0\r\n\r\n");
            if (ok && !script_.cut) pause(50ms);
        }
        ::close(c);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

// Any event other than "ai-chunk" or an "ai-done" with a null payload is recorded as "?", so an
// unexpected event fails the comparison.
struct Recorder {
    std::vector<std::string> events;  // "chunk:text" or "done"
    ChatEmit emit() {
        return [this](std::string_view event, const nlohmann::json& payload) {
            if (event == "ai-chunk")
                events.push_back("chunk:" + payload.get<std::string>());
            else
                events.push_back(event == "ai-done" && payload.is_null() ? "done" : "?");
        };
    }
};

// Shorthand for a piece sent after a delay of ms milliseconds.
Script::Piece at(int ms, std::string bytes) {
    return {std::chrono::milliseconds(ms), std::move(bytes)};
}

// Starts from defaults() and then replaces the base URL, so the environment variable cannot affect
// these tests.
ChatSettings test_settings(const std::string& base) {
    ChatSettings s = ChatSettings::defaults();
    s.claude_base_url = "http://" + base;
    s.connect_timeout_ms = 2000;
    s.total_timeout_ms = 5000;
    return s;
}

// Success reads as "null", the text the commands reply with. A failure reads as its message.
std::string reply_text(const brannox::Result<brannox::Ok>& r) { return r ? "null" : r.error(); }

// Two system messages show the local server receiving every message while the cloud API receives
// only the last system text. The quotes exercise JSON escaping.
const std::vector<ChatMessage> kConversation = {
    {"system", "first"}, {"user", "Hi \"there\""}, {"system", "be brief"}, {"assistant", "Hello"}};

}  // namespace

TEST(ChatBodies, SortedKeysAndSystemHandling) {
    EXPECT_EQ(ollama_request_body(kConversation, "llama3"),
              R"({"messages":[{"content":"first","role":"system"},{"content":"Hi \"there\"",)"
              R"("role":"user"},{"content":"be brief","role":"system"},{"content":"Hello",)"
              R"("role":"assistant"}],"model":"llama3","stream":true})");
    EXPECT_EQ(claude_request_body(kConversation, "m"),
              R"({"max_tokens":4096,"messages":[{"content":"Hi \"there\"","role":"user"},)"
              R"({"content":"Hello","role":"assistant"}],"model":"m","stream":true,)"
              R"("system":"be brief"})");
    // Without a system message the cloud body has no "system" key.
    EXPECT_EQ(claude_request_body({{"user", "q"}}, "m"),
              R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"}],"model":"m",)"
              R"("stream":true})");
}

// The extra key "x" is ignored, the pair form fills role and then content, and a missing field is
// named in the error.
TEST(ChatBodies, MessagesReadAsObjectsOrPairs) {
    using brannox::json_read::read;
    auto m = read<std::vector<ChatMessage>>(
        nlohmann::json::parse(R"([{"role":"user","content":"a","x":1},["assistant","b"]])"));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[1].role, "assistant");
    EXPECT_EQ((*m)[1].content, "b");
    EXPECT_EQ(read<std::vector<ChatMessage>>(nlohmann::json::parse(R"([{"role":"user"}])")).error(),
              "missing field `content`");
}

// answer stays empty while every line reads on. Only a true "done" ends the command.
TEST(ChatLines, LocalServerLines) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> events;
        std::string answer;  // "" = reads on
    } cases[] = {
        {{R"({"message":{"content":""}})", R"({"foo":1})", "not json", ""}, {}, ""},
        {{R"({"message":{"content":"a"},"done":false})"}, {"chunk:a"}, ""},
        {{R"({"done":true})"}, {"done"}, "null"},
        {{R"({"message":{"content":"end"},"done":true})"}, {"chunk:end", "done"}, "null"},
    };
    // Each case feeds its lines in order to a fresh Recorder.
    for (const auto& c : cases) {
        Recorder rec;
        std::string answer;
        for (const auto& l : c.lines)
            if (auto out = handle_ollama_line(l, rec.emit())) answer = reply_text(*out);
        EXPECT_EQ(rec.events, c.events);
        EXPECT_EQ(answer, c.answer);
    }
}

// Cases worth noting: an empty delta text is still emitted, "data:" without a space is ignored,
// and an error event emits "ai-done" before failing.
TEST(ChatLines, CloudApiLines) {
    struct Case {
        std::string line;
        std::vector<std::string> events;
        std::string answer;
    } cases[] = {
        {"event: content_block_delta", {}, ""},
        {R"(data: {"type":"content_block_delta","delta":{"text":""}})", {"chunk:"}, ""},
        {R"(data: {"type":"content_block_delta","delta":{"type":"x"}})", {}, ""},
        {R"(data:{"type":"content_block_delta","delta":{"text":"a"}})", {}, ""},
        {"data: {not json", {}, ""},
        {R"(data: {"type":"ping"})", {}, ""},
        {R"(data: {"type":"message_stop"})", {"done"}, "null"},
        {R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         {"done"},
         "Overloaded"},
        {R"(data: {"type":"error"})", {"done"}, "Unknown error"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        std::string answer;
        if (auto out = handle_claude_line(c.line, rec.emit())) answer = reply_text(*out);
        EXPECT_EQ(rec.events, c.events) << c.line;
        EXPECT_EQ(answer, c.answer) << c.line;
    }
}

TEST(ChatLines, ReaderCarriesSplitCharactersAndKeepsTheLastLine) {
    std::vector<std::string> lines;
    ChatLineReader reader([&](std::string_view l) -> LineOutcome {
        lines.emplace_back(l);
        return std::nullopt;
    });
    // "é" and "€" split across pieces; CRLF line ends; a last line without a line feed.
    EXPECT_FALSE(reader.feed("caf\xC3"));
    EXPECT_FALSE(reader.feed("\xA9 \xE2\x82"));
    EXPECT_FALSE(reader.feed("\xAC\r\n  two  \r"));
    EXPECT_FALSE(reader.feed("\nlast"));
    EXPECT_FALSE(reader.finish());
    // Spaces and CRLF are trimmed away, and "last" arrives only through finish().
    EXPECT_EQ(lines, (std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC", "two", "last"}));
    // A stream that ends inside a character, and bytes that are not UTF-8 at all.
    lines.clear();
    ChatLineReader broken([&](std::string_view l) -> LineOutcome {
        lines.emplace_back(l);
        return std::nullopt;
    });
    // An invalid byte and a character cut off at the end of the stream each come out as the
    // replacement character.
    broken.feed("a\xFF\n");
    broken.feed("b\xE2\x82");
    broken.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}));
}

TEST(ChatStream, LocalServerCases) {
    const std::string ok1 = R"({"message":{"role":"assistant","content":"Hel"},"done":false})";
    const std::string ok2 =
        R"({"message":{"role":"assistant","content":"lo \u00e9"},"done":false})";
    const std::string done = R"({"message":{"content":""},"done":true})";
    const std::string split = R"({"message":{"content":"€"}})";  // € is E2 82 AC
    // cut_at falls just after the first byte of the three-byte character, so the first chunk ends
    // mid-character and the decoder must carry it over.
    const std::size_t cut_at = split.find("\xE2") + 1;
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> events;
        std::string answer;
        // The time-out cases lower this so the client gives up before the delayed piece or headers
        // arrive.
        long total_ms = 5000;
    } cases[] = {
        {"reply in pieces",
         {200, "application/x-ndjson", {at(0, ok1 + "\n"), at(30, ok2 + "\n" + done + "\n")}},
         {"chunk:Hel", "chunk:lo \xC3\xA9", "done"},
         "null"},
        {"done stops reading",
         {200, "application/x-ndjson", {at(0, done + "\n" + ok1 + "\n")}},
         {"done"},
         "null"},
        {"character split across chunks",
         {200,
          "application/x-ndjson",
          {at(0, split.substr(0, cut_at)), at(40, split.substr(cut_at) + "\n")}},
         {"chunk:\xE2\x82\xAC", "done"},
         "null"},
        {"CRLF and a last line without line feed",
         {200, "application/x-ndjson", {at(0, ok1 + "\r\n"), at(20, ok2)}},
         {"chunk:Hel", "chunk:lo \xC3\xA9", "done"},
         "null"},
        {"error status",
         {500, "text/plain", {at(0, "model not found")}},
         {},
         "Ollama API error 500 Internal Server Error: model not found"},
        {"cut stream",
         {200, "application/x-ndjson", {at(0, ok1 + "\n")}, true},
         {"chunk:Hel"},
         "Stream error: "},
        {"total time-out while streaming",
         {200, "application/x-ndjson", {at(0, ok1 + "\n"), at(3000, done + "\n")}},
         {"chunk:Hel"},
         "Stream error: ",
         600},
        {"no response in time",
         {200, "application/x-ndjson", {}, false, std::chrono::milliseconds(3000)},
         {},
         "Ollama API request failed: ",
         400},
    };
    // Time-out cases: 600 ms against a piece delayed by 3000 ms keeps only the first chunk and
    // gives a stream error, and 400 ms against headers delayed by 3000 ms gives status 0, so the
    // request failed.
    for (auto& c : cases) {
        FakeChatServer server(c.script);
        Recorder rec;
        ChatSettings settings = test_settings(server.address());
        settings.total_timeout_ms = c.total_ms;
        // The endpoint ends in two slashes, which ollama_chat_url strips, so the request path must
        // still be /api/chat.
        const std::string answer = reply_text(chat_ollama_stream(
            rec.emit(), {{"user", "hi"}}, server.address() + "//", "llama3", settings));
        EXPECT_EQ(rec.events, c.events) << c.name;
        // Answers ending in ": " carry a libcurl message that can vary, so only the prefix is
        // compared and some text must follow it.
        if (c.answer.ends_with(": ") && c.answer != "null")
            EXPECT_TRUE(answer.starts_with(c.answer) && answer.size() > c.answer.size())
                << c.name << ": " << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.name;
        // Every case, failing ones included, checks that the request line, header and body were
        // sent as built.
        const std::string head = server.head();
        EXPECT_TRUE(head.starts_with("POST /api/chat HTTP/1.1\r\n")) << c.name << head;
        EXPECT_NE(head.find("\r\ncontent-type: application/json"), std::string::npos);
        EXPECT_EQ(
            server.body(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"llama3","stream":true})");
    }
}

// Users paste the address as the server prints it ("http://127.0.0.1:11434") or as host:port.
TEST(ChatStream, LocalEndpointWithOrWithoutScheme) {
    const std::string done = R"({"message":{"content":""},"done":true})";
    // The forms are: no scheme, lower case, upper case, and a leading space. Each gets a trailing
    // slash.
    for (const std::string form : {"", "http://", "HTTP://", " http://"}) {
        FakeChatServer server({200, "application/x-ndjson", {at(0, done + "\n")}});
        Recorder rec;
        const std::string endpoint = form + server.address() + "/";
        const std::string answer = reply_text(chat_ollama_stream(
            rec.emit(), {{"user", "hi"}}, endpoint, "llama3", test_settings(server.address())));
        EXPECT_EQ(answer, "null") << endpoint;
        EXPECT_EQ(rec.events, std::vector<std::string>{"done"}) << endpoint;
        EXPECT_TRUE(server.head().starts_with("POST /api/chat HTTP/1.1\r\n")) << endpoint;
    }
    EXPECT_EQ(*ollama_chat_url("https://llm.local:8443"), "https://llm.local:8443/api/chat");
    // Refused schemes fail before any connection is made, so nothing is emitted.
    for (const char* refused : {"ftp://127.0.0.1:11434", "file:///etc/passwd", "ws://h:1"}) {
        Recorder rec;
        const std::string answer =
            reply_text(chat_ollama_stream(rec.emit(), {{"user", "hi"}}, refused, "llama3"));
        EXPECT_TRUE(answer.starts_with("Unsupported local endpoint \"")) << answer;
        EXPECT_NE(answer.find("http://host:port"), std::string::npos) << answer;
        EXPECT_TRUE(rec.events.empty());
    }
}

TEST(ChatStream, CloudApiCases) {
    // One server-sent event: an event line, a data line, and a blank line that ends it.
    auto ev = [](const std::string& type, const std::string& data) {
        return "event: " + type + "\ndata: " + data + "\n\n";
    };
    const std::string start = ev("message_start", R"({"type":"message_start","message":{}})");
    const std::string d1 =
        ev("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
    const std::string d2 = ev(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" you"}})");
    const std::string stop = ev("message_stop", R"({"type":"message_stop"})");
    const std::string err = ev("error", R"({"type":"error","error":{"message":"Overloaded"}})");
    std::string crlf = d1;
    // Replaces each LF with CRLF. The index steps 2 past the new pair so the inserted LF is not
    // replaced again.
    for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2)
        crlf.replace(p, 1, "\r\n");
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> events;
        std::string answer;
    } cases[] = {
        {"reply",
         {200, "text/event-stream", {at(0, start), at(20, d1), at(20, d2 + stop + d1)}},
         {"chunk:Hi", "chunk: you", "done"},
         "null"},
        {"error event",
         {200, "text/event-stream", {at(0, d1 + err + d2)}},
         {"chunk:Hi", "done"},
         "Overloaded"},
        {"CRLF lines and the end without message_stop",
         {200, "text/event-stream", {at(0, crlf)}},
         {"chunk:Hi", "done"},
         "null"},
        {"error status",
         {401, "application/json", {at(0, R"({"type":"error","error":{"message":"bad key"}})")}},
         {},
         R"(Claude API error 401 Unauthorized: {"type":"error","error":{"message":"bad key"}})"},
        {"cut stream",
         {200, "text/event-stream", {at(0, d1)}, true},
         {"chunk:Hi"},
         "Stream error: "},
    };
    for (auto& c : cases) {
        FakeChatServer server(c.script);
        Recorder rec;
        const std::string key = "sk-test-secret-0123456789";
        const std::string answer = reply_text(chat_claude_stream(
            rec.emit(), kConversation, key, "claude-x", test_settings(server.address())));
        EXPECT_EQ(rec.events, c.events) << c.name;
        if (c.answer.ends_with(": "))
            EXPECT_TRUE(answer.starts_with(c.answer)) << c.name << ": " << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.name;
        // The key must not appear in any answer, whatever the outcome.
        EXPECT_EQ(answer.find(key), std::string::npos);
        const std::string head = server.head();
        EXPECT_TRUE(head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << head;
        // Headers must arrive in the order StreamRequest lists them: key, version, then content
        // type.
        const auto k = head.find("\r\nx-api-key: " + key + "\r\n");
        const auto v = head.find("\r\nanthropic-version: 2023-06-01\r\n");
        const auto t = head.find("\r\ncontent-type: application/json");
        EXPECT_NE(k, std::string::npos);
        EXPECT_LT(k, v);
        EXPECT_LT(v, t);
        EXPECT_NE(t, std::string::npos);
        EXPECT_EQ(server.body(), claude_request_body(kConversation, "claude-x"));
    }
}

// Points descriptor 2 at a temporary file around two failing calls, a refused connection and an
// error status. It then checks that neither the captured output nor the answers contain the key.
TEST(ChatStream, ApiKeyNeverReachesStandardErrorOrErrors) {
    const std::string key = "sk-test-secret-abcdef";
    // Capture everything written to standard error during failing calls.
    std::fflush(stderr);
    char path[] = "/tmp/brannox-stderr-XXXXXX";
    const int cap = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(cap, 2);
    std::vector<std::string> answers;
    {
        // Nothing listens on this port any more.
        std::string closed_addr;
        {
            // Created and destroyed at once, only to obtain an address with no listener.
            FakeChatServer gone(Script{});
            closed_addr = gone.address();
        }
        Recorder rec;
        answers.push_back(reply_text(
            chat_claude_stream(rec.emit(), {{"user", "q"}}, key, "m", test_settings(closed_addr))));
        FakeChatServer server({500, "text/plain", {at(0, "oops")}});
        answers.push_back(reply_text(chat_claude_stream(rec.emit(), {{"user", "q"}}, key, "m",
                                                        test_settings(server.address()))));
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    char buf[8192] = {};
    // pread at offset 0 reads from the start of the file whatever position the writes through
    // descriptor 2 left behind.
    const ssize_t n = ::pread(cap, buf, sizeof buf - 1, 0);
    ::close(cap);
    ::unlink(path);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0).find(key), std::string::npos);
    ASSERT_EQ(answers.size(), 2u);
    // A refused connection gives status 0, so the answer is "request failed" followed by libcurl's
    // message.
    EXPECT_TRUE(answers[0].starts_with("Claude API request failed: ")) << answers[0];
    EXPECT_EQ(answers[1], "Claude API error 500 Internal Server Error: oops");
    for (const auto& a : answers) EXPECT_EQ(a.find(key), std::string::npos);
}
