/*
 * Implements the MQTT client on top of libmosquitto, with the caller's thread stepping
 * mosquitto_loop itself. connect resolves the host and tries each address with a Core of its own,
 * stepping the loop until the CONNACK callback sets connack, a hard error ends the attempt, or the
 * deadline passes. The resulting MqttClient keeps that Core; the callbacks fill its connack,
 * messages and subacks, which subscribe and next_message read on the same thread. next_message
 * also drives reconnects, counts each failure in on_error until the connection is declared lost,
 * and replays subscriptions in on_connected. Publishing threads reach the same Core through
 * MqttHandle and take its mutex, as close does, and every teardown path ends in close.
 */
#include "brannox/mqtt/client_pub.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "brannox/net/diag.hpp"
#include "brannox/net/resolve.hpp"
#include "brannox/utf8.hpp"
#include "tls_context.hpp"

namespace brannox::mqtt {

using Clock = std::chrono::steady_clock;
using diag::Level;

namespace detail {

// What the client shares between its loop and the publishing threads. libmosquitto is used in
// its threaded mode: a publish from another thread only queues the packet and wakes the loop.
struct Core {
    // Guards mosq and closed so that a publish from another thread never uses a handle that close
    // is destroying.
    std::mutex mutex;  // held while publishing and while the handle is released
    mosquitto* mosq = nullptr;
    SslCtxPtr ssl_ctx;  // ours, released after the handle that uses it
    bool closed = false;

    // Written by libmosquitto's callbacks, which run inside mosquitto_loop on the loop thread.
    std::optional<int> connack;
    // Filled by on_message and emptied one message at a time by next_message, in arrival order.
    std::deque<MqttMessage> messages;
    std::map<int, int> subacks;  // message id -> first granted QoS (0x80: refused)
    // Copied from MqttLimits before the handle exists, so that on_message can apply it.
    std::size_t max_message_bytes = 10240;

    ~Core() { close(); }

    // Releases the handle, which closes the network connection; publishes fail afterwards.
    void close() {
        // close runs from disconnect, on_error, move assignment and the destructors. After the
        // first call, closed is set and mosq is null, so a repeat does nothing further.
        std::lock_guard lock(mutex);
        closed = true;
        if (mosq) mosquitto_destroy(mosq);
        mosq = nullptr;
        // The TLS context is freed only after mosquitto_destroy, because the handle holds a
        // pointer to it.
        ssl_ctx.reset();
    }
};

}  // namespace detail

namespace {

void lib_init_once() {
    // mosquitto_lib_init runs once per process, however many clients connect and from whichever
    // thread.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

bool holds_nul(std::string_view text) { return text.find('\0') != text.npos; }

std::string seconds_text(std::chrono::milliseconds d) {
    // Rounds up to whole seconds: 5000 ms gives "5 seconds" and 1500 ms gives "2 seconds".
    return std::to_string((d.count() + 999) / 1000) + " seconds";
}

// "30s", "1500ms": how the length of a run of errors is written.
std::string duration_text(std::chrono::milliseconds d) {
    // Whole seconds are written in s and anything else in ms: 30000 gives 30s, 1500 gives 1500ms.
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// The library's description of `rc`; a system error is described by the errno saved with it.
std::string describe(int rc, int saved_errno) {
    // MOSQ_ERR_ERRNO only says that a system call failed. Without a saved errno the text falls
    // back to the library's connection-lost message.
    if (rc == MOSQ_ERR_ERRNO)
        return saved_errno != 0 ? std::strerror(saved_errno)
                                : mosquitto_strerror(MOSQ_ERR_CONN_LOST);
    return mosquitto_strerror(rc);
}

std::string connack_name(int code) {
    switch (code) {
        case 1:
            return "RefusedProtocolVersion";
        case 2:
            return "BadClientId";
        case 3:
            return "ServiceUnavailable";
        case 4:
            return "BadUserNamePassword";
        case 5:
            return "NotAuthorized";
        default:
            // Codes outside 1 to 5 are shown by number, for example Other(7).
            return "Other(" + std::to_string(code) + ")";
    }
}

// Only these errnos are reported as they are; failed_connect replaces any other leftover errno
// with the connection-lost text.
bool is_connect_errno(int e) {
    return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == ETIMEDOUT ||
           e == ECONNRESET || e == ECONNABORTED;
}

// With an own TLS context libmosquitto does not notice a TCP connect that failed: its loop keeps
// answering success on a socket that has hung up. Such a socket is found here and described by
// the system error that the attempt left behind.
std::optional<std::string> failed_connect(mosquitto* mosq, int attempt_errno) {
    // A negative descriptor means there is no socket, so there is no attempt to inspect.
    const int fd = mosquitto_socket(mosq);
    if (fd < 0) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    // A zero timeout makes this a check rather than a wait; only a socket flagged as hung up or in
    // error goes further.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0) return std::nullopt;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A socket that still has a peer address is connected, so its hang-up is not a failed connect
    // and nothing is reported here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return std::nullopt;
    if (is_connect_errno(attempt_errno)) return std::string(std::strerror(attempt_errno));
    return std::string(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
}

// Runs inside mosquitto_loop and only stores the code; connect or next_message reads it after the
// loop step returns.
void on_connect(mosquitto*, void* obj, int rc) { static_cast<detail::Core*>(obj)->connack = rc; }

void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* core = static_cast<detail::Core*>(obj);
    // A negative payload length is treated as empty.
    const auto size = static_cast<std::size_t>(std::max(m->payloadlen, 0));
    // Oversized payloads are dropped with a warning instead of being queued, so next_message never
    // returns them.
    if (size > core->max_message_bytes) {
        diag::emit_lazy(Level::Warn, kDiagTarget, [&] {
            return "Dropped a message of " + std::to_string(size) + " bytes on " +
                   utf8_lossy(m->topic ? m->topic : "") + " (limit " +
                   std::to_string(core->max_message_bytes) + " bytes)";
        });
        return;
    }
    MqttMessage msg;
    // A null topic becomes an empty string.
    msg.topic = m->topic ? m->topic : "";
    if (size > 0) msg.payload.assign(static_cast<const char*>(m->payload), size);
    msg.qos = static_cast<std::uint8_t>(m->qos);
    msg.retain = m->retain;
    core->messages.push_back(std::move(msg));
}

void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    // Each subscribe sends one filter, so only the first granted QoS is kept; an empty grant list
    // counts as refused.
    static_cast<detail::Core*>(obj)->subacks[mid] = count > 0 ? granted[0] : 0x80;
}

// The numeric host of a socket address that resolve_host gives ("127.0.0.1:1883", "[::1]:1883").
std::string numeric_host(const std::string& socket_address) {
    // The port is cut at the last colon, so an IPv6 address keeps its inner colons, and the
    // brackets are then stripped: "[::1]:1883" gives "::1".
    std::string host = socket_address.substr(0, socket_address.rfind(':'));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

int wait_ms(std::chrono::milliseconds poll_wait, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The wait is the smaller of poll_wait and the time left, kept between 0 and 60000 ms. A
    // poll_wait of 100 ms with 40 ms left gives 40; a deadline already passed gives 0.
    return static_cast<int>(std::clamp<std::int64_t>(std::min(left, poll_wait).count(), 0, 60000));
}

// One mosquitto_loop step; gives the return code and the errno that came with it.
std::pair<int, int> loop_once(mosquitto* mosq, int timeout_ms) {
    // errno is cleared first so that a value left by an earlier call is not taken for this step's
    // cause.
    errno = 0;
    const int rc = mosquitto_loop(mosq, timeout_ms, 1);
    return {rc, errno};
}

Result<Ok> setup_handle(detail::Core& core, const MqttClientSettings& settings,
                        const std::optional<TlsOptions>& tls) {
    mosquitto* mosq = core.mosq;
    mosquitto_threaded_set(mosq, true);
    mosquitto_max_inflight_messages_set(mosq, 100);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_message_callback_set(mosq, on_message);
    mosquitto_subscribe_callback_set(mosq, on_subscribe);

    // Credentials are set only when both are present; a user name alone is ignored.
    if (settings.username && settings.password) {
        // The library takes C strings: a NUL would silently shorten the credentials.
        if (holds_nul(*settings.username) || holds_nul(*settings.password))
            return fail("Connection error: user name or password holds a NUL character");
        const int rc =
            mosquitto_username_pw_set(mosq, settings.username->c_str(), settings.password->c_str());
        if (rc != MOSQ_ERR_SUCCESS) return fail("Connection error: " + describe(rc, errno));
    }
    // A will whose topic is blank after trimming is not set at all.
    if (settings.last_will && !trim_white_space(settings.last_will->topic).empty()) {
        const LastWill& will = *settings.last_will;
        if (holds_nul(will.topic))
            return fail("Connection error: will topic holds a NUL character");
        // The library takes the payload length as an int, so a size beyond INT_MAX is refused
        // before the cast.
        if (will.message.size() > static_cast<std::size_t>(INT_MAX))
            return fail("Connection error: " + describe(MOSQ_ERR_PAYLOAD_SIZE, 0));
        const int rc =
            mosquitto_will_set(mosq, will.topic.c_str(), static_cast<int>(will.message.size()),
                               will.message.data(), will.qos, will.retain);
        if (rc != MOSQ_ERR_SUCCESS) return fail("Connection error: " + describe(rc, errno));
    }
    if (tls) {
        // make_tls_context receives the configured host name, not the numeric address that connect
        // uses later.
        auto ctx = make_tls_context(*tls, settings.host);
        if (!ctx) return fail("Connection error: " + ctx.error());
        // Without this libmosquitto refuses a context that comes without a CA file.
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        // Core takes ownership so that the context outlives the handle that points to it; close
        // releases them in that order.
        core.ssl_ctx = std::move(*ctx);
        const int rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, core.ssl_ctx.get());
        if (rc != MOSQ_ERR_SUCCESS) return fail("Connection error: " + describe(rc, errno));
    }
    return Ok{};
}

}  // namespace

MqttClientSettings default_mqtt_settings() { return MqttClientSettings{}; }

Result<TlsOptions> build_tls_options(const std::optional<std::string>& ca_cert,
                                     const std::optional<std::string>& client_cert,
                                     const std::optional<std::string>& client_key) {
    auto blank = [](const std::optional<std::string>& t) {
        return !t || trim_white_space(*t).empty();
    };
    // With no client identity at all, a non-blank CA selects Trust::Ca and anything else selects
    // the system roots; the CA text is kept untrimmed.
    if (!client_cert && !client_key) {
        if (!blank(ca_cert)) return TlsOptions{TlsOptions::Trust::Ca, *ca_cert, std::nullopt};
        return TlsOptions{};
    }
    // From here on at least one of cert and key is set. Each check adds one requirement: both
    // present, both non-blank, then a CA to go with them.
    if (!client_cert || !client_key) return fail("mTLS requires both a client cert and a key");
    if (blank(client_cert) || blank(client_key))
        return fail("TLS client cert and key must both be non-empty");
    if (blank(ca_cert))
        return fail("TLS with a client certificate (mTLS) also requires a CA certificate");
    return TlsOptions{TlsOptions::Trust::Ca, *ca_cert, std::pair{*client_cert, *client_key}};
}

Result<Ok> mqtt_publish(const MqttHandle& client, std::string_view topic,
                        std::string_view payload) {
    const std::string request_error(kRequestError);
    // A default-constructed handle has no Core.
    if (!client.core_) return fail(request_error);
    // The library reads the topic as a C string; a NUL would publish to a shorter topic.
    if (topic.find_first_of(std::string_view("+#\0", 3)) != topic.npos) return fail(request_error);
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) return fail(request_error);
    const std::string topic_text(topic);
    // The checks above touch no shared state, so the lock is taken only now. It is held through
    // mosquitto_publish so that close cannot destroy the handle during the call.
    std::lock_guard lock(client.core_->mutex);
    if (client.core_->closed || !client.core_->mosq) return fail(request_error);
    // QoS 1, retain off and a null message id, so the caller never learns when the broker
    // acknowledges.
    const int rc = mosquitto_publish(client.core_->mosq, nullptr, topic_text.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 1, false);
    // While reconnecting the library answers "no connection" but keeps the message and sends it
    // once the connection is back: it has been queued.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return Ok{};
    return fail(request_error);
}

MqttClient::MqttClient(std::shared_ptr<detail::Core> core, MqttLimits limits)
    : core_(std::move(core)), limits_(limits) {}

MqttClient::MqttClient(MqttClient&&) noexcept = default;
// Moving into a client that already holds a Core closes that Core first, so its connection is not
// left open.
MqttClient& MqttClient::operator=(MqttClient&& other) noexcept {
    if (this != &other) {
        if (core_) core_->close();
        core_ = std::move(other.core_);
        limits_ = other.limits_;
        subscriptions_ = std::move(other.subscriptions_);
        consecutive_errors_ = other.consecutive_errors_;
        first_error_at_ = other.first_error_at_;
        attempt_started_ = other.attempt_started_;
        attempt_errno_ = other.attempt_errno_;
        need_reconnect_ = other.need_reconnect_;
        lost_ = other.lost_;
    }
    return *this;
}

// Closing matters beyond releasing the shared_ptr: copies held by MqttHandle may keep the Core
// alive, and closing makes their publishes fail.
MqttClient::~MqttClient() {
    if (core_) core_->close();
}

Result<MqttClient> MqttClient::connect(const MqttClientSettings& settings,
                                       const MqttLimits& limits) {
    // One deadline covers TLS setup, the name lookup and every address tried.
    const auto deadline = Clock::now() + limits.connect_timeout;
    const std::string timed_out =
        "Connection timed out after " + seconds_text(limits.connect_timeout);

    std::optional<TlsOptions> tls;
    if (settings.use_tls) {
        auto options =
            build_tls_options(settings.ca_cert, settings.client_cert, settings.client_key);
        if (!options) return fail(std::move(options.error()));
        tls = std::move(*options);
    }
    const std::string client_id = settings.client_id.empty()
                                      ? "fq-mqtt-client-" + std::to_string(::getpid())
                                      : settings.client_id;
    if (holds_nul(client_id)) return fail("Connection error: invalid client id");

    // The lookup is bounded by the same deadline, and its timeout is reported with the same text
    // as a connect timeout.
    auto addresses = net::resolve_host(settings.host, settings.port, deadline);
    if (!addresses) {
        if (addresses.error() == "name lookup timed out") return fail(timed_out);
        return fail("Connection error: " + addresses.error());
    }
    // keep_alive_secs is 64-bit, but the library takes an int.
    if (settings.keep_alive_secs > static_cast<std::uint64_t>(INT_MAX))
        return fail("Connection error: " + describe(MOSQ_ERR_INVAL, 0));
    const int keep_alive = static_cast<int>(settings.keep_alive_secs);

    lib_init_once();
    // Each address of the host in turn, until one answers.
    std::string last_error = "Connection error: no address to connect to";
    // Each address gets a fresh Core and handle. A Core that failed goes out of scope at continue,
    // and its destructor closes it before the next address is tried.
    for (const auto& address : *addresses) {
        if (Clock::now() >= deadline) return fail(timed_out);
        auto core = std::make_shared<detail::Core>();
        core->max_message_bytes = limits.max_message_bytes;
        errno = 0;
        core->mosq = mosquitto_new(client_id.c_str(), true, core.get());
        // The library gives no handle for a client id it refuses (not UTF-8, for instance).
        if (!core->mosq) {
            if (errno == ENOMEM) return fail("Connection error: " + describe(MOSQ_ERR_NOMEM, 0));
            return fail("Connection error: invalid client id");
        }
        auto ready = setup_handle(*core, settings, tls);
        // A setup failure comes from the settings themselves, so no other address is tried.
        if (!ready) return fail(std::move(ready.error()));

        errno = 0;
        int rc = mosquitto_connect_async(core->mosq, numeric_host(address).c_str(), settings.port,
                                         keep_alive);
        // errno is captured right after the call, because later loop steps may overwrite it and
        // failed_connect needs it to describe a refused TCP connect.
        const int attempt_errno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            last_error = "Connection error: " + describe(rc, attempt_errno);
            // Only system errors move on to the next address; any other code fails connect at
            // once.
            if (rc == MOSQ_ERR_ERRNO) continue;
            return fail(std::move(last_error));
        }
        bool next_address = false;
        while (!next_address) {
            if (Clock::now() >= deadline) return fail(timed_out);
            auto [loop_rc, loop_errno] = loop_once(core->mosq, wait_ms(limits.poll_wait, deadline));
            // The CONNACK is checked before the loop's return code, so an answer that arrived in
            // this step wins over an error from the same step.
            if (core->connack) {
                if (*core->connack == 0) {
                    MqttClient client(std::move(core), limits);
                    return client;
                }
                // A refusal from the broker ends connect without trying the remaining addresses.
                return fail("Connection refused: " + connack_name(*core->connack));
            }
            if (loop_rc != MOSQ_ERR_SUCCESS) {
                last_error = "Connection error: " + describe(loop_rc, loop_errno);
                next_address = loop_rc == MOSQ_ERR_ERRNO;
                if (!next_address) return fail(std::move(last_error));
            } else if (auto failed = failed_connect(core->mosq, attempt_errno)) {
                last_error = "Connection error: " + *failed;
                next_address = true;
            }
        }
    }
    // Reached when every address failed with a system error. The text is the last address's error,
    // or the no-address text when the list was empty.
    return fail(std::move(last_error));
}

Result<Ok> MqttClient::subscribe(const std::string& filter, std::uint8_t qos,
                                 Clock::time_point deadline) {
    if (!core_ || !core_->mosq) return fail(std::string(kRequestError));
    // A NUL would shorten the C-string filter, so the subscription is reported as refused without
    // contacting the broker.
    if (holds_nul(filter)) return fail("Subscription to " + utf8_lossy(filter) + " refused");
    int mid = 0;
    int rc = mosquitto_subscribe(core_->mosq, &mid, filter.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) return fail("Connection error: " + describe(rc, errno));
    while (true) {
        // The SUBACK arrives through on_subscribe during loop_once. It is matched by message id
        // and erased once read.
        if (auto it = core_->subacks.find(mid); it != core_->subacks.end()) {
            const int granted = it->second;
            core_->subacks.erase(it);
            if (granted == 0x80) return fail("Subscription to " + utf8_lossy(filter) + " refused");
            // Only acknowledged filters are kept for replay after reconnects, and they are kept
            // with the requested QoS, not the granted one.
            subscriptions_.emplace_back(filter, qos);
            return Ok{};
        }
        if (Clock::now() >= deadline)
            return fail("Connection timed out after " + seconds_text(limits_.connect_timeout));
        auto [loop_rc, loop_errno] = loop_once(core_->mosq, wait_ms(limits_.poll_wait, deadline));
        // A loop error ends this subscription attempt; it does not go through on_error or count
        // toward losing the connection.
        if (loop_rc != MOSQ_ERR_SUCCESS)
            return fail("Connection error: " + describe(loop_rc, loop_errno));
    }
}

// Each failure schedules an immediate reconnect and counts toward loss under either limit. With
// the defaults, loss comes at the tenth error in a row, or at any error 30 s or more after the
// first error of the run.
void MqttClient::on_error(const std::string& description) {
    need_reconnect_ = true;
    attempt_started_.reset();
    core_->connack.reset();
    ++consecutive_errors_;
    if (!first_error_at_) first_error_at_ = Clock::now();
    diag::emit_lazy(Level::Warn, kDiagTarget, [&] {
        return "MQTT client event error (attempt " + std::to_string(consecutive_errors_) + "/" +
               std::to_string(limits_.max_consecutive_errors) + "): " + description;
    });
    // The count is checked first, so when both limits are reached at once the count message is the
    // one logged.
    if (consecutive_errors_ >= limits_.max_consecutive_errors) {
        diag::emit_lazy(Level::Error, kDiagTarget, [&] {
            return "MQTT connection lost after " + std::to_string(consecutive_errors_) +
                   " consecutive errors";
        });
        lost_ = true;
    } else if (Clock::now() - *first_error_at_ >= limits_.max_error_duration) {
        diag::emit_lazy(Level::Error, kDiagTarget, [&] {
            return "MQTT connection lost after " + duration_text(limits_.max_error_duration) +
                   " of errors";
        });
        lost_ = true;
    }
    // The handle goes with the connection: publishes fail from now on.
    if (lost_) core_->close();
}

void MqttClient::on_connected() {
    attempt_started_.reset();
    if (consecutive_errors_ > 0)
        diag::emit_lazy(Level::Info, kDiagTarget, [&] {
            return "MQTT connection restored after " + std::to_string(consecutive_errors_) +
                   " consecutive errors";
        });
    // Resetting here means the next error starts a new run, counting from 1 with a new time
    // window.
    consecutive_errors_ = 0;
    first_error_at_.reset();
    if (subscriptions_.empty()) return;
    diag::emit_lazy(Level::Info, kDiagTarget, [&] {
        return "Re-establishing " + std::to_string(subscriptions_.size()) +
               " subscription(s) after reconnect";
    });
    for (const auto& [filter, qos] : subscriptions_) {
        // Resubscriptions are sent without waiting for a SUBACK. A failure is only logged, and the
        // filter stays in subscriptions_ for the next reconnect.
        const int rc = mosquitto_subscribe(core_->mosq, nullptr, filter.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS)
            diag::emit_lazy(Level::Warn, kDiagTarget, [&, rc] {
                return "Re-subscribe to " + filter + " failed: " + describe(rc, errno);
            });
    }
}

std::optional<MqttMessage> MqttClient::next_message(const std::stop_token& stop) {
    // Returns empty once lost_ is set, the Core is gone or closed, or a stop is requested; all of
    // these are checked before every step.
    while (!lost_ && core_ && core_->mosq && !stop.stop_requested()) {
        // Queued messages are handed out before any network work, so a burst received in one step
        // is returned over several calls without waiting.
        if (!core_->messages.empty()) {
            MqttMessage m = std::move(core_->messages.front());
            core_->messages.pop_front();
            return m;
        }
        // on_error sets need_reconnect_, so a reconnect starts on the iteration right after a
        // failure.
        if (need_reconnect_) {
            // A new attempt at once after every failure; each is bounded by connect_timeout.
            need_reconnect_ = false;
            core_->connack.reset();
            attempt_started_ = Clock::now();
            errno = 0;
            const int rc = mosquitto_reconnect_async(core_->mosq);
            // Saved for failed_connect, which checks the same attempt on later iterations until it
            // connects, fails or times out.
            attempt_errno_ = errno;
            if (rc != MOSQ_ERR_SUCCESS) {
                on_error(describe(rc, attempt_errno_));
                continue;
            }
        }
        // Unlike in connect, the wait here is poll_wait alone; the attempt's timeout is checked
        // after each step instead.
        auto [rc, loop_errno] = loop_once(core_->mosq, static_cast<int>(std::clamp<std::int64_t>(
                                                           limits_.poll_wait.count(), 0, 60000)));
        // The CONNACK is handled before the return code, so a connection completed in this step
        // counts as restored even if the step also reported an error.
        if (core_->connack) {
            const int code = *core_->connack;
            core_->connack.reset();
            if (code == 0) {
                on_connected();
                continue;
            }
            on_error("Connection refused: " + connack_name(code));
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            on_error(describe(rc, loop_errno));
            continue;
        }
        // Applies only while an attempt is pending. A hung-up socket fails the attempt at once;
        // otherwise it fails once connect_timeout has passed since mosquitto_reconnect_async.
        if (attempt_started_) {
            if (auto failed = failed_connect(core_->mosq, attempt_errno_)) {
                on_error(*failed);
            } else if (Clock::now() - *attempt_started_ >= limits_.connect_timeout) {
                on_error("Connection timed out after " + seconds_text(limits_.connect_timeout));
            }
        }
    }
    return std::nullopt;
}

void MqttClient::disconnect() {
    if (!core_) return;
    // A DISCONNECT is sent only over a live socket with no reconnect pending; in every other case
    // the Core is just closed.
    if (!core_->closed && core_->mosq && mosquitto_socket(core_->mosq) >= 0 && !need_reconnect_) {
        if (mosquitto_disconnect(core_->mosq) == MOSQ_ERR_SUCCESS) {
            // The DISCONNECT goes out with the next writes; the library closes the socket after
            // it. Bounded, so a stalled peer cannot hold the caller.
            const auto until = Clock::now() + std::chrono::seconds(1);
            // A negative socket shows that the library has sent the DISCONNECT and closed the
            // connection. The wait also ends after one second or at the first loop error.
            while (Clock::now() < until && mosquitto_socket(core_->mosq) >= 0) {
                auto [rc, e] = loop_once(core_->mosq, 50);
                (void)e;
                if (rc != MOSQ_ERR_SUCCESS) break;
            }
        }
    }
    // The Core is closed in every case, so publishes through any handle fail from here on.
    core_->close();
}

}  // namespace brannox::mqtt
