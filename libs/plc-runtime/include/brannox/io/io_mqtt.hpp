#pragma once
// The MQTT driver: every direct address is a topic, "{prefix}/{area}/{index}" ("plc/memory/5"
// without a prefix). Reads answer the last payload that arrived on the address's topic, parsed as
// a value; writes publish the value's text. A background task drives the client's event loop,
// stores what arrives and keeps the connection, reconnecting after short outages.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brannox/io/io_manager.hpp"
#include "brannox/mqtt/client_pub.hpp"
#include "brannox/net/task.hpp"

namespace brannox::io {

// Trailing "/" of the prefix are dropped; an empty prefix stands for "plc". Bit and size take
// no part: %IX0.1, %IX0.5 and %IW0 share "plc/input/0".
std::string mqtt_topic_for(std::string_view topic_prefix, const IoAddress& address);

// The filter that receives every topic of the prefix, or none when no topic of the prefix can
// ever be published (it holds a wildcard or NUL).
std::optional<std::string> mqtt_subscription_for(std::string_view topic_prefix);

// Any bytes give a value: "1"/"true" and "0"/"false" (any case) a Bool, a decimal integer of 32
// bits a Dint, a decimal or inf/nan a Real, anything else Dint 0.
stc::PlcValue parse_mqtt_payload(std::string_view payload);

// The text a value is published as: "true", "-7", "2.500000"; an empty payload for Time, String,
// Dword, Array, Struct and Enum.
std::string mqtt_payload_text(const stc::PlcValue& value);

// The last payload received per topic, shared by the driver's reads and its event loop.
struct MqttPayloads {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_topic;
};

class MqttDriver final : public IoDriver {
  public:
    MqttDriver(std::string host, std::uint16_t port, std::string client_id,
               std::string topic_prefix, mqtt::MqttLimits limits = {});
    ~MqttDriver() override;

    // Called once by the factory: connects, subscribes to the prefix's topics and starts the
    // event loop. "MQTT connect: {}" on failure.
    Result<Ok> mqtt_connect();
    Result<Ok> connect() { return mqtt_connect(); }

    Result<std::vector<stc::PlcValue>> read_inputs(
        const std::vector<IoAddress>& addresses) override;
    Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) override;
    std::string_view name() const override { return "mqtt"; }
    bool is_connected() const override { return connected_->load(); }
    // Ends the event loop with a DISCONNECT to the broker and waits for it (at most about a
    // second), so a later connection with the same client id meets no leftover.
    void disconnect() override;

  private:
    std::string host_;
    std::string client_id_;
    std::string topic_prefix_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::shared_ptr<MqttPayloads> payloads_;
    std::optional<mqtt::MqttHandle> mqtt_client_;
    net::BackgroundTask event_loop_task_;
    std::uint16_t port_;
    mqtt::MqttLimits limits_;
};

}  // namespace brannox::io
