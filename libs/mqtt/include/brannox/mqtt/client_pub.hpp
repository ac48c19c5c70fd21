#pragma once
// MQTT 3.1.1 client over libmosquitto, driven by our own loop: the client settings with their
// defaults, the TLS options built from PEM texts, the connect that waits for the broker's
// acknowledgement, the event loop that counts connection errors, reconnects and renews the
// subscriptions, and the publish that the driver's writes use.
//
// The loop runs on one thread (the owner of the MqttClient); publishes may come from any other
// thread through an MqttHandle of the same client. Diagnostics go to brannox::diag with the
// target "brannox::mqtt::client_pub".

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::mqtt {

inline constexpr std::string_view kDiagTarget = "brannox::mqtt::client_pub";

// The one text of a publish (or subscription) the client cannot take.
inline constexpr std::string_view kRequestError = "Failed to send mqtt requests to eventloop";

struct LastWill {
    std::string topic;
    std::string message;  // bytes, sent as they are
    std::uint8_t qos = 0;
    bool retain = false;
};

struct MqttClientSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::string client_id;                // empty: "fq-mqtt-client-{pid}"
    std::optional<std::string> username;  // sent only together with the password
    std::optional<std::string> password;
    std::optional<std::string> ca_cert;      // PEM
    std::optional<std::string> client_cert;  // PEM
    std::optional<std::string> client_key;   // PEM
    bool use_tls = false;
    std::optional<LastWill> last_will;  // sent only when its topic is not blank
    std::uint64_t keep_alive_secs = 30;
};

MqttClientSettings default_mqtt_settings();

// How a TLS connection verifies the broker and what it presents.
struct TlsOptions {
    enum class Trust { SystemRoots, Ca };
    Trust trust = Trust::SystemRoots;
    std::string ca_cert;  // with Trust::Ca, untrimmed
    std::optional<std::pair<std::string, std::string>> client_identity;  // certificate, key

    friend bool operator==(const TlsOptions&, const TlsOptions&) = default;
};

// The texts are not parsed here; a text is blank when only White_Space is left after trimming.
Result<TlsOptions> build_tls_options(const std::optional<std::string>& ca_cert,
                                     const std::optional<std::string>& client_cert,
                                     const std::optional<std::string>& client_key);

inline constexpr std::uint32_t MAX_CONSECUTIVE_ERRORS = 10;
inline constexpr std::chrono::seconds MAX_ERROR_DURATION{30};

// The limits of the connection. The defaults are the client's; tests shorten them.
struct MqttLimits {
    std::chrono::milliseconds connect_timeout{5000};                    // each connection attempt
    std::chrono::milliseconds max_error_duration = MAX_ERROR_DURATION;  // a run of errors
    std::uint32_t max_consecutive_errors = MAX_CONSECUTIVE_ERRORS;
    std::chrono::milliseconds poll_wait{100};  // one wait of the loop for the network
    std::size_t max_message_bytes = 10240;     // larger received payloads are dropped
};

struct MqttMessage {
    std::string topic;
    std::string payload;  // bytes
    std::uint8_t qos = 0;
    bool retain = false;
};

namespace detail {
struct Core;
}

// A share of the client through which any thread may publish while the loop runs. Once the
// loop has ended every publish fails with kRequestError.
class MqttHandle {
  public:
    MqttHandle() = default;
    explicit MqttHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    explicit operator bool() const { return core_ != nullptr; }

  private:
    friend Result<Ok> mqtt_publish(const MqttHandle&, std::string_view, std::string_view);
    std::shared_ptr<detail::Core> core_;
};

// Publishes with QoS 1, retain off, without waiting for the broker. A topic holding "+", "#" or
// NUL, or a publish after the loop has ended, fails with kRequestError. While the client is
// reconnecting the message is kept and sent once the connection is back: that is a success.
Result<Ok> mqtt_publish(const MqttHandle& client, std::string_view topic, std::string_view payload);

class MqttClient {
  public:
    // Connects and waits for the broker's acknowledgement within limits.connect_timeout. The host
    // name is looked up within that time too. Errors: the TLS builder's text, "Connection
    // refused: {code name}", "Connection error: {description}", "Connection timed out after 5
    // seconds".
    static Result<MqttClient> connect(const MqttClientSettings& settings,
                                      const MqttLimits& limits = {});

    MqttClient(MqttClient&&) noexcept;
    MqttClient& operator=(MqttClient&&) noexcept;
    ~MqttClient();  // releases the connection without a DISCONNECT (the broker sends the will)

    // Subscribes and waits for the broker's acknowledgement until `deadline`; the filter is kept
    // and renewed after every reconnect. Errors as for connect, or "Subscription to {} refused".
    Result<Ok> subscribe(const std::string& filter, std::uint8_t qos,
                         std::chrono::steady_clock::time_point deadline);

    // Drives the loop until a message arrives. Empty when the connection is declared lost (the
    // 10th consecutive error, or errors for max_error_duration) or when `stop` is requested.
    std::optional<MqttMessage> next_message(const std::stop_token& stop);

    // Sends DISCONNECT and waits (briefly) until it has gone out, then closes the connection.
    // Publishes fail afterwards.
    void disconnect();

    MqttHandle handle() const { return MqttHandle(core_); }
    const std::vector<std::pair<std::string, std::uint8_t>>& subscriptions() const {
        return subscriptions_;
    }
    std::uint32_t consecutive_errors() const { return consecutive_errors_; }

  private:
    explicit MqttClient(std::shared_ptr<detail::Core> core, MqttLimits limits);
    void on_error(const std::string& description);
    void on_connected();

    std::shared_ptr<detail::Core> core_;
    MqttLimits limits_;
    std::vector<std::pair<std::string, std::uint8_t>> subscriptions_;
    std::uint32_t consecutive_errors_ = 0;
    std::optional<std::chrono::steady_clock::time_point> first_error_at_;
    std::optional<std::chrono::steady_clock::time_point> attempt_started_;
    int attempt_errno_ = 0;
    bool need_reconnect_ = false;
    bool lost_ = false;
};

}  // namespace brannox::mqtt
