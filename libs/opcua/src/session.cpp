/*
 * Runs an OPC UA client session over a SecureChannel. get_endpoints and select_endpoint pick a
 * server endpoint using a short-lived channel, and each Session then owns its own channel.
 * Session::run drives the session under a stop token: it opens the channel, creates and activates
 * an anonymous session, then on a 100 ms tick services unsolicited input, sends keep-alive reads
 * and renews the channel token. The exchange_ mutex serializes every use of the channel between
 * that loop and callers of read and write. state_mutex_ and state_changed_ guard the state that
 * waiters observe, Closed is final, and when both locks are held exchange_ is always taken first.
 */
#include "brannox/opcua/session.hpp"

#include <algorithm>
#include <random>

#include "brannox/net/diag.hpp"
#include "brannox/net/task.hpp"

namespace brannox::opcua {
namespace {

constexpr std::string_view kTarget = "brannox::opcua::session";
// Server_ServerStatus_State: read to keep the session alive.
const NodeId kServerState = NodeId::number(0, 2259);
constexpr std::chrono::milliseconds kLoopTick{100};

// Fills n bytes from std::random_device, keeping the low 8 bits of each draw. establish uses it
// for the 32-byte client nonce.
std::vector<std::uint8_t> random_nonce(std::size_t n) {
    std::random_device device;  // the system's entropy source
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(device());
    return out;
}

// Runs one request on `channel` and decodes its reply; a reply that does not decode leaves the
// stream in doubt, so the channel is closed.
template <typename Decode>
auto exchange_on(SecureChannel& channel, const std::vector<std::uint8_t>& body, Decode&& decode)
    -> decltype(decode(std::span<const std::uint8_t>())) {
    // A transport failure is passed up as it is, because the channel code already closes itself on
    // the failures that need it.
    auto raw = channel.exchange(body);
    if (!raw) return unexpected(std::move(raw.error()));
    auto reply = decode(std::span<const std::uint8_t>(*raw));
    // Only a decoding failure closes the channel; any other error from decode leaves it open for
    // the next request.
    if (!reply && reply.error().code == status::BadDecodingError) channel.fail_closed();
    return reply;
}

}  // namespace

// Opens a temporary channel without a session, asks for the server's endpoints, and closes the
// channel again whether or not the reply decoded. The request header carries no authentication
// token.
Result<std::vector<EndpointDescription>, StatusError> get_endpoints(
    std::string_view url, const ChannelSettings& settings) {
    auto target = parse_endpoint_url(url);
    if (!target) return unexpected(std::move(target.error()));
    SecureChannel channel(settings);
    if (auto opened = channel.open(*target, url); !opened)
        return unexpected(std::move(opened.error()));
    RequestHeader header;
    header.request_handle = channel.next_request_handle();
    // The channel time-out in milliseconds is sent as the server's timeout hint, narrowed to 32
    // bits.
    header.timeout_hint_ms = static_cast<std::uint32_t>(settings.timeout.count());
    auto reply = exchange_on(channel, encode_get_endpoints(header, url), decode_get_endpoints);
    channel.close();
    if (!reply) return unexpected(std::move(reply.error()));
    return std::move(reply->endpoints);
}

const EndpointDescription* select_endpoint(const std::vector<EndpointDescription>& endpoints,
                                           std::string_view url, std::string_view policy_uri,
                                           MessageSecurityMode mode) {
    const std::string wanted = normalize_endpoint_url(url);
    const EndpointDescription* first = nullptr;
    for (const auto& e : endpoints) {
        if (e.security_policy_uri != policy_uri || e.security_mode != mode) continue;
        if (normalize_endpoint_url(e.endpoint_url) == wanted) return &e;
        if (!first) first = &e;
    }
    return first;
}

// The channel is built from the stored settings_ member, not from the moved-from parameter.
Session::Session(SessionSettings settings, EndpointUrl target, std::string endpoint_url,
                 EndpointDescription endpoint)
    : settings_(std::move(settings)),
      target_(std::move(target)),
      endpoint_url_(std::move(endpoint_url)),
      endpoint_(std::move(endpoint)),
      channel_(settings_.channel) {}

Session::~Session() = default;

Session::State Session::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

StatusError Session::last_error() const {
    std::lock_guard lock(state_mutex_);
    return last_error_;
}

// Stores the new state, and the last error when why is given, then wakes every waiter after the
// lock is released. Once the state is Closed, later calls change neither the state nor the error,
// so the first reason for closing is the one kept.
void Session::set_state(State s, std::optional<StatusError> why) {
    {
        std::lock_guard lock(state_mutex_);
        if (state_ == State::Closed) return;  // closed stays closed
        state_ = s;
        if (why) last_error_ = std::move(*why);
    }
    state_changed_.notify_all();
}

// Blocks until the state leaves Connecting or limit passes. Closed maps to NotConnected. Any state
// other than Connected or Closed maps to TimedOut, including Connecting still in force at the
// limit.
Session::Wait Session::wait_for_connection(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    state_changed_.wait_for(lock, limit, [&] { return state_ != State::Connecting; });
    switch (state_) {
        case State::Connected:
            return Wait::Connected;
        case State::Closed:
            return Wait::NotConnected;
        default:
            return Wait::TimedOut;
    }
}

// Returns true as soon as the state is Closed, or false if limit passes first.
bool Session::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    return state_changed_.wait_for(lock, limit, [&] { return state_ == State::Closed; });
}

// Unlike close_gracefully, takes no lock and sends nothing; it only aborts the channel's
// connection.
void Session::abort() noexcept { channel_.abort(); }

// Each header takes a fresh request handle from the channel. The authentication token stays empty
// until establish stores the one returned by CreateSession.
RequestHeader Session::next_header() {
    RequestHeader h;
    h.authentication_token = authentication_token_;
    h.request_handle = channel_.next_request_handle();
    h.timeout_hint_ms = static_cast<std::uint32_t>(channel_.timeout().count());
    return h;
}

// Reply names the decoded result type. Callers must already hold exchange_, since the channel is
// used directly.
template <typename Reply, typename Decode>
Result<Reply, StatusError> Session::call(const std::vector<std::uint8_t>& body, Decode&& decode) {
    return exchange_on(channel_, body, std::forward<Decode>(decode));
}

// Holds exchange_ for the whole handshake, so no read or write can slip a request in between
// CreateSession and ActivateSession. The stop token is checked between steps, and a stop is
// reported as BadConnectionClosed. A failure here may leave the channel open; run closes it.
Result<Ok, StatusError> Session::establish(const std::stop_token& stop) {
    std::lock_guard lock(exchange_);
    if (auto opened = channel_.open(target_, endpoint_url_); !opened) return opened;
    if (stop.stop_requested()) return unexpected(StatusError{status::BadConnectionClosed, {}});

    CreateSessionRequest create;
    create.header = next_header();
    create.client.application_uri = settings_.application_uri;
    create.client.product_uri = settings_.application_uri;
    create.client.application_name = settings_.application_name;
    create.client.application_type = 1;  // client
    create.server_uri = endpoint_.server.application_uri;
    create.endpoint_url = endpoint_url_;
    create.session_name = settings_.session_name;
    create.client_nonce = random_nonce(32);
    create.requested_session_timeout_ms = settings_.requested_session_timeout_ms;
    // Tells the server the largest response this client's channel accepts, the same limit its
    // reply assembler enforces.
    create.max_response_message_size = settings_.channel.limits.max_message_size;
    auto created = call<CreateSessionResponse>(encode(create), decode_create_session);
    if (!created) return unexpected(std::move(created.error()));
    authentication_token_ = created->authentication_token;
    // A revised timeout of zero falls back to the requested value; run derives the keep-alive
    // period from the result.
    revised_timeout_ms_ = created->revised_session_timeout_ms > 0
                              ? created->revised_session_timeout_ms
                              : settings_.requested_session_timeout_ms;
    if (stop.stop_requested()) return unexpected(StatusError{status::BadConnectionClosed, {}});

    ActivateSessionRequest activate;
    activate.header = next_header();
    // Takes the policy id of the first anonymous token the endpoint offers. If there is none, the
    // request keeps its default anonymous policy id.
    for (const auto& p : endpoint_.user_identity_tokens) {
        if (p.token_type == UserTokenType::Anonymous) {
            activate.anonymous_policy_id = p.policy_id;
            break;
        }
    }
    auto activated = call<ActivateSessionResponse>(encode(activate), decode_activate_session);
    if (!activated) return unexpected(std::move(activated.error()));
    diag::emit_lazy(diag::Level::Info, kTarget, [&] {
        return "session activated on " + endpoint_url_ + ", timeout " +
               std::to_string(revised_timeout_ms_) + " ms";
    });
    return Ok{};
}

// Sends CloseSession only while the channel is still open and ignores its result. It then closes
// the channel, which sends CloseSecureChannel itself if still open.
void Session::close_gracefully() {
    std::lock_guard lock(exchange_);
    if (channel_.is_open()) {
        // The server forgets the session at once instead of holding it until it times out.
        (void)call<CloseSessionResponse>(encode_close_session(next_header(), true),
                                         decode_close_session);
    }
    channel_.close();
}

// State becomes Connected only after establish succeeds, and every exit path sets Closed: a failed
// establish, a stop request, or end after a failure.
void Session::run(std::stop_token stop) {
    if (auto established = establish(stop); !established) {
        channel_.fail_closed();
        set_state(State::Closed, std::move(established.error()));
        return;
    }
    set_state(State::Connected);

    // Keep-alives go out every third of the revised session timeout, but never more often than the
    // loop tick. For example, 60000 ms gives 20000 ms, while 150 ms gives 50 ms, which is raised
    // to 100 ms.
    const auto keep_alive_every = std::max(
        std::chrono::milliseconds(static_cast<std::int64_t>(revised_timeout_ms_ / 3)), kLoopTick);
    auto next_keep_alive = net::Clock::now() + keep_alive_every;
    // Closes the channel under exchange_ so that no caller is in the middle of an exchange, then
    // marks the session Closed outside that lock.
    auto end = [&](StatusError why) {
        diag::emit_lazy(diag::Level::Info, kTarget, [&] { return "session ended: " + why.text(); });
        {
            std::lock_guard lock(exchange_);
            channel_.fail_closed();
        }
        set_state(State::Closed, std::move(why));
    };
    for (;;) {
        // A false result from sleep_for is taken as the stop request, and the session is closed
        // politely before the state turns Closed.
        if (!net::sleep_for(stop, kLoopTick)) {
            close_gracefully();
            set_state(State::Closed, StatusError{status::BadConnectionClosed, "disconnected"});
            return;
        }
        {
            // Idle servicing is skipped while a read or write holds exchange_. Otherwise
            // service_idle could consume and discard the reply that caller is waiting for.
            std::unique_lock lock(exchange_, std::try_to_lock);
            if (lock.owns_lock()) {
                if (auto idle = channel_.service_idle(); !idle) {
                    // end locks exchange_ itself, so this lock is released first.
                    lock.unlock();
                    return end(std::move(idle.error()));
                }
            }
        }
        // A caller's read or write may have closed the channel, in which case the last recorded
        // error becomes the reason.
        if (!channel_.is_open()) return end(last_error());
        if (net::Clock::now() >= next_keep_alive) {
            // The keep-alive goes through read, which takes exchange_ itself, so no lock is held
            // here.
            auto r =
                read({ReadValueId{kServerState, kAttributeValue}}, 0, TimestampsToReturn::Neither);
            if (!r) return end(std::move(r.error()));
            next_keep_alive = net::Clock::now() + keep_alive_every;
        }
        // Unlike idle servicing, renewal waits for exchange_, so it runs as soon as any request in
        // flight finishes.
        if (channel_.renew_due()) {
            std::unique_lock lock(exchange_);
            if (auto renewed = channel_.renew(); !renewed) {
                lock.unlock();
                return end(std::move(renewed.error()));
            }
        }
    }
}

// Refuses at once when the channel or session is closed. decode_read is given the number of nodes
// requested. When a failure has also closed the channel, the session is marked Closed here with
// that error, ahead of the run loop.
Result<std::vector<DataValue>, StatusError> Session::read(const std::vector<ReadValueId>& nodes,
                                                          double max_age_ms,
                                                          TimestampsToReturn timestamps) {
    std::lock_guard lock(exchange_);
    if (!channel_.is_open() || state() == State::Closed)
        return unexpected(StatusError{status::BadConnectionClosed, {}});
    auto reply = call<ReadResponse>(
        encode_read(next_header(), max_age_ms, timestamps, nodes),
        [&](std::span<const std::uint8_t> body) { return decode_read(body, nodes.size()); });
    if (!channel_.is_open() && !reply) set_state(State::Closed, reply.error());
    if (!reply) return unexpected(std::move(reply.error()));
    return std::move(reply->results);
}

// Follows the same pattern as read and returns one status per written node as decoded.
Result<std::vector<StatusCode>, StatusError> Session::write(const std::vector<WriteValue>& nodes) {
    std::lock_guard lock(exchange_);
    if (!channel_.is_open() || state() == State::Closed)
        return unexpected(StatusError{status::BadConnectionClosed, {}});
    auto reply = call<WriteResponse>(
        encode_write(next_header(), nodes),
        [&](std::span<const std::uint8_t> body) { return decode_write(body, nodes.size()); });
    if (!channel_.is_open() && !reply) set_state(State::Closed, reply.error());
    if (!reply) return unexpected(std::move(reply.error()));
    return std::move(reply->results);
}

}  // namespace brannox::opcua
