#pragma once
// Discovery and the session of the client stack: fetching a server's endpoints, choosing one,
// and a session that an event loop creates, activates and keeps alive on its own thread while
// reads and writes run on the caller's thread, one exchange at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brannox/opcua/messages.hpp"
#include "brannox/opcua/transport.hpp"

namespace brannox::opcua {

struct SessionSettings {
    std::string application_name;
    std::string application_uri;
    std::string session_name;
    double requested_session_timeout_ms = 60'000;
    ChannelSettings channel;
};

// Connects to `url`, opens a channel, asks for the endpoints and closes again.
Result<std::vector<EndpointDescription>, StatusError> get_endpoints(
    std::string_view url, const ChannelSettings& settings);

// The endpoint with the policy and mode asked for; among several, the one whose URL equals
// `url` after normalising, else the first. Nothing when none has that policy and mode.
const EndpointDescription* select_endpoint(const std::vector<EndpointDescription>& endpoints,
                                           std::string_view url, std::string_view policy_uri,
                                           MessageSecurityMode mode);

class Session {
  public:
    enum class State { Connecting, Connected, Closed };
    enum class Wait { Connected, NotConnected, TimedOut };

    // `target` is where the event loop connects; `endpoint_url` goes into the Hello and into
    // CreateSession; `endpoint` is the one discovery chose.
    Session(SessionSettings settings, EndpointUrl target, std::string endpoint_url,
            EndpointDescription endpoint);
    ~Session();

    // The event loop: connects, creates and activates the session, then keeps it alive (a Read
    // of the server state every third of the session timeout) and renews the channel until
    // a stop is requested (then it closes the session and the channel) or the connection
    // breaks. It never reconnects.
    void run(std::stop_token stop);

    Wait wait_for_connection(std::chrono::milliseconds limit);
    // True once the session is closed (the event loop has finished with it).
    bool wait_closed(std::chrono::milliseconds limit);
    State state() const;
    bool connected() const { return state() == State::Connected; }
    // Why the session is not connected, once it is closed.
    StatusError last_error() const;
    // From any thread: ends whatever exchange the event loop waits for.
    void abort() noexcept;

    Result<std::vector<DataValue>, StatusError> read(const std::vector<ReadValueId>& nodes,
                                                     double max_age_ms,
                                                     TimestampsToReturn timestamps);
    Result<std::vector<StatusCode>, StatusError> write(const std::vector<WriteValue>& nodes);

    double revised_session_timeout_ms() const { return revised_timeout_ms_; }
    std::chrono::milliseconds request_timeout() const { return settings_.channel.timeout; }

  private:
    template <typename Reply, typename Decode>
    Result<Reply, StatusError> call(const std::vector<std::uint8_t>& body, Decode&& decode);
    RequestHeader next_header();
    Result<Ok, StatusError> establish(const std::stop_token& stop);
    void close_gracefully();
    void set_state(State s, std::optional<StatusError> why = std::nullopt);

    SessionSettings settings_;
    EndpointUrl target_;
    std::string endpoint_url_;
    EndpointDescription endpoint_;

    std::mutex exchange_;  // one request at a time, from sending it to its decoded reply
    SecureChannel channel_;
    NodeId authentication_token_;
    double revised_timeout_ms_ = 0;

    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    State state_ = State::Connecting;
    StatusError last_error_{status::BadConnectionClosed, {}};
};

}  // namespace brannox::opcua
