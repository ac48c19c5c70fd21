/*
 * Exposes MQTT topics as PLC I/O. Each address maps to the topic prefix/area/index, and a
 * background task stores the latest payload of every subscribed topic. Reads parse the stored
 * texts into values, and writes publish values as text. mqtt_connect subscribes to prefix/+/+
 * before starting the task, so incoming payloads land under the same topics mqtt_topic_for builds.
 * The driver and the task share the connected flag and the payload map through shared pointers,
 * with the map's mutex guarding every access. disconnect stops the task and drops the publish
 * handle; it runs before each connect and from the destructor.
 */
#include "brannox/io/io_mqtt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "brannox/saturate.hpp"
#include "brannox/utf8.hpp"

namespace brannox::io {

using stc::PlcValue;
using stc::ValueKind;

namespace {

// This makes "line1/" and "line1" give the same topics. A prefix made only of slashes becomes
// empty, which callers replace with "plc".
std::string_view without_trailing_slashes(std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return prefix;
}

std::string_view area_word(IoArea area) {
    switch (area) {
        case IoArea::Input:
            return "input";
        case IoArea::Output:
            return "output";
        case IoArea::Memory:
            break;
    }
    // Memory, and any value outside the enumerators, gives "memory".
    return "memory";
}

// Only `text` is folded to lower case, so `lower` must already be lower case. The lengths must
// match: "TRUE" equals "true", but "tru" does not.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    // An empty string fails, so a lone sign is not a number.
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// An optional sign followed by one or more digits and nothing else, within 32 signed bits.
std::optional<std::int32_t> decimal_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes a "-" but no "+".
    const std::string_view source = text.front() == '-' ? text : digits;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(source.data(), source.data() + source.size(), value);
    // A value outside 32 bits, such as "2147483648", makes from_chars report out of range, and the
    // text is then not an integer.
    if (ec != std::errc() || end != source.data() + source.size()) return std::nullopt;
    return value;
}

// The decimal exponent of the first significant digit of a checked decimal number, saturated;
// nothing when every digit is zero.
std::optional<std::int64_t> leading_exponent(std::string_view mantissa, std::string_view exponent) {
    // With mantissa "123.4", the first nonzero digit is at position 0 of "123", so lead = 3 - 0 -
    // 1 = 2. With "0.005", the whole part has none, "005" gives f = 2, and lead = -3. An exponent
    // of "+5" then adds 5.
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point == mantissa.npos ? "" : mantissa.substr(point + 1);
    std::int64_t lead;
    if (auto first = whole.find_first_not_of('0'); first != whole.npos) {
        lead = static_cast<std::int64_t>(whole.size() - first) - 1;
    } else if (auto f = fraction.find_first_not_of('0'); f != fraction.npos) {
        lead = -static_cast<std::int64_t>(f) - 1;
    } else {
        return std::nullopt;
    }
    std::int64_t e = 0;
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    // Digits are accumulated with saturation at 10^12, so an exponent of any length cannot
    // overflow 64 bits. The sign is applied afterwards.
    for (char c : exponent) e = std::min<std::int64_t>(e * 10 + (c - '0'), 1'000'000'000'000);
    return lead + (negative ? -e : e);
}

// An optional sign, digits with an optional point and fraction (at least one digit in all), an
// optional exponent; or inf, infinity, nan in any case. A value beyond the range of a double is
// an infinity, one below it zero.
std::optional<double> decimal_real(std::string_view text) {
    bool negative = false;
    // The sign is stripped first, so "+inf" and "-infinity" work and from_chars below never sees a
    // sign.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // Any sign before "nan" is dropped; NaN carries no sign here.
    if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

    const auto e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::string_view exponent = e == text.npos ? "" : text.substr(e + 1);
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point == mantissa.npos ? "" : mantissa.substr(point + 1);
    auto digits_or_empty = [](std::string_view s) { return s.empty() || all_digits(s); };
    // At least one digit is required in the whole part or the fraction, so "", "." and "e5" are
    // rejected while "5." and ".5" are accepted.
    if (!digits_or_empty(whole) || !digits_or_empty(fraction) ||
        whole.size() + fraction.size() == 0)
        return std::nullopt;
    if (e != text.npos) {
        std::string_view exp_digits = exponent;
        if (!exp_digits.empty() && (exp_digits.front() == '+' || exp_digits.front() == '-'))
            exp_digits.remove_prefix(1);
        // An exponent needs digits after its optional sign, so "1e" and "1e+" are rejected.
        if (!all_digits(exp_digits)) return std::nullopt;
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        auto lead = leading_exponent(mantissa, exponent);
        // from_chars gives no usable value when out of range, so the leading exponent decides.
        // "1e400" has lead 400 and becomes infinity, while "1e-400" has lead -400 and becomes
        // zero.
        value = lead && *lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // The sign is applied last, so "-0" gives negative zero and "-1e400" minus infinity.
    return sign * value;
}

// Drives the client until the connection is lost or the driver stops it, storing every payload
// under its exact topic. A stop ends the session with a DISCONNECT.
void mqtt_event_loop_task(mqtt::MqttClient& client, std::atomic<bool>& connected,
                          MqttPayloads& payloads, const std::stop_token& stop) {
    // next_message answers nothing once the connection is lost or a stop is requested, which ends
    // the loop.
    connected.store(true);
    while (auto message = client.next_message(stop)) {
        std::lock_guard lock(payloads.mutex);
        // Only the latest payload of each topic is kept; an older one is overwritten.
        payloads.by_topic.insert_or_assign(std::move(message->topic), std::move(message->payload));
    }
    // DISCONNECT is sent only for a requested stop; after a lost connection the flag is simply
    // cleared.
    if (stop.stop_requested()) client.disconnect();
    connected.store(false);
}

template <typename Int>
std::string decimal(Int v) {
    // 24 characters hold any 64-bit integer with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string mqtt_topic_for(std::string_view topic_prefix, const IoAddress& address) {
    std::string_view p = without_trailing_slashes(topic_prefix);
    // For example, prefix "line1/" with Output index 7 gives "line1/output/7".
    std::string topic(p.empty() ? std::string_view("plc") : p);
    topic += '/';
    topic += area_word(address.area);
    topic += '/';
    topic += decimal(address.index);
    return topic;
}

std::optional<std::string> mqtt_subscription_for(std::string_view topic_prefix) {
    std::string_view p = without_trailing_slashes(topic_prefix);
    // A prefix containing '+', '#' or a NUL character gives no filter, and mqtt_connect then
    // subscribes to nothing. An empty prefix gives "plc/+/+".
    if (p.find_first_of(std::string_view("+#\0", 3)) != p.npos) return std::nullopt;
    return std::string(p.empty() ? std::string_view("plc") : p) + "/+/+";
}

PlcValue parse_mqtt_payload(std::string_view payload) {
    const std::string decoded = utf8_lossy(payload);
    const std::string_view text = trim_white_space(decoded);
    // The order matters: "1" and "0" become truth values before integer parsing is tried. "2"
    // becomes a Dint and "2.5" a Real; any other text reads as Dint 0.
    if (text == "1" || equals_ignoring_case(text, "true")) return PlcValue::Bool(true);
    if (text == "0" || equals_ignoring_case(text, "false")) return PlcValue::Bool(false);
    if (auto i = decimal_integer(text)) return PlcValue::Dint(*i);
    if (auto r = decimal_real(text)) return PlcValue::Real(narrow_to_float(*r));
    return PlcValue::Dint(0);
}

std::string mqtt_payload_text(const PlcValue& value) {
    switch (value.kind()) {
        case ValueKind::Bool:
            return value.as_bool() ? "true" : "false";
        case ValueKind::Byte:
            return decimal(value.as_byte());
        case ValueKind::Int:
            return decimal(value.as_int());
        case ValueKind::Dint:
            return decimal(value.as_dint());
        case ValueKind::Word:
            return decimal(value.as_word());
        case ValueKind::Real: {
            const float f = value.as_real();
            if (std::isnan(f)) return "NaN";
            if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
            char buf[64];  // the largest float has 39 digits before the point
            // Six fixed decimals are used, so 1.5 is published as "1.500000".
            auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 6);
            return std::string(buf, r.ptr);
        }
        default:
            // The other kinds are published as an empty payload.
            return {};  // Time, String, Dword, Array, Struct, Enum
    }
}

MqttDriver::MqttDriver(std::string host, std::uint16_t port, std::string client_id,
                       std::string topic_prefix, mqtt::MqttLimits limits)
    : host_(std::move(host)),
      client_id_(std::move(client_id)),
      topic_prefix_(std::move(topic_prefix)),
      connected_(std::make_shared<std::atomic<bool>>(false)),
      payloads_(std::make_shared<MqttPayloads>()),
      port_(port),
      limits_(limits) {}

// Stopping the task here keeps it from outliving the driver's handle.
MqttDriver::~MqttDriver() { disconnect(); }

Result<Ok> MqttDriver::mqtt_connect() {
    disconnect();  // never two loops for one driver
    mqtt::MqttClientSettings settings = mqtt::default_mqtt_settings();
    settings.host = host_;
    settings.port = port_;
    settings.client_id = client_id_;
    auto client = mqtt::MqttClient::connect(settings, limits_);
    if (!client) return fail("MQTT connect: " + client.error());
    // Without a subscription no payload would ever reach the reads. It is acknowledged before
    // the connect counts as done, so a message published after the connect is never missed.
    if (auto filter = mqtt_subscription_for(topic_prefix_)) {
        auto subscribed = client->subscribe(
            *filter, 1, std::chrono::steady_clock::now() + limits_.connect_timeout);
        if (!subscribed) return fail("MQTT connect: " + subscribed.error());
    }
    // The handle stays with the driver for publishing, while the client itself moves into the
    // task.
    mqtt_client_ = client->handle();
    // Set here, not only by the task: the caller asks for the status right after the connect.
    connected_->store(true);
    // The lambda shares ownership of the client, so the client lives as long as the task that
    // reads from it.
    auto owned = std::make_shared<mqtt::MqttClient>(std::move(*client));
    event_loop_task_ = net::BackgroundTask(
        [owned, connected = connected_, payloads = payloads_](std::stop_token stop) {
            mqtt_event_loop_task(*owned, *connected, *payloads, stop);
        });
    return Ok{};
}

Result<std::vector<PlcValue>> MqttDriver::read_inputs(const std::vector<IoAddress>& addresses) {
    // A lost connection clears the flag from the task, after which reads answer zeros again.
    if (!connected_->load()) return std::vector<PlcValue>(addresses.size(), PlcValue::Dint(0));
    std::vector<PlcValue> out;
    out.reserve(addresses.size());
    std::lock_guard lock(payloads_->mutex);
    for (const auto& a : addresses) {
        // A topic that has received no payload yet reads as Dint 0.
        auto it = payloads_->by_topic.find(mqtt_topic_for(topic_prefix_, a));
        out.push_back(it == payloads_->by_topic.end() ? PlcValue::Dint(0)
                                                      : parse_mqtt_payload(it->second));
    }
    return out;
}

Result<Ok> MqttDriver::write_outputs(const std::vector<OutputPair>& outputs) {
    // This checks the handle, not the connected flag. After the connection is lost the publish is
    // still tried, and its error is reported.
    if (!mqtt_client_) return fail("MQTT not connected");
    for (const auto& [address, value] : outputs) {
        auto r = mqtt::mqtt_publish(*mqtt_client_, mqtt_topic_for(topic_prefix_, address),
                                    mqtt_payload_text(value));
        if (!r) return fail("MQTT publish: " + r.error());
    }
    return Ok{};
}

void MqttDriver::disconnect() {
    // The task is stopped before the flag is cleared, so the loop cannot set it again afterwards.
    event_loop_task_.stop();
    connected_->store(false);
    mqtt_client_.reset();
}

}  // namespace brannox::io
