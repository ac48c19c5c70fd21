/*
 * Implements the I/O driver commands over two pieces of shared state, the held driver slot and the
 * stored driver configuration, each behind its own async lock. Commands that touch both take
 * io_driver first and io_config second, and hold the driver lock for the whole command, so
 * configure, status, test read, test write and disconnect do not interleave. Driver creation,
 * disconnect, read and write run on the runtime's blocking pool. Each outcome is a JSON record
 * built with ordered_json, so keys keep their written order.
 */
#include "brannox/app/io/io_commands.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "brannox/app/io_records_json.hpp"
#include "brannox/io/io_manager.hpp"
#include "brannox/saturate.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::app {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The status reply. protocol defaults to modbus, so a reply without a stored configuration still
// names one, with an empty host and a zero port and unit.
struct IoStatus {
    bool connected = false;
    std::string protocol = "modbus";
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t unit_id = 0;
    std::optional<std::string> error;
};

// The reply of both test commands. value is text and stays empty when the call failed.
struct IoTestResult {
    bool success = false;
    std::uint16_t address = 0;
    std::string value;
    std::optional<std::string> error;
};

// An absent text still writes its key, with null as the value.
OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Compact output; invalid UTF-8 in driver or configuration text is replaced rather than making
// dump throw.
std::string dump(const OrderedJson& j) {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_json(const IoStatus& s) {
    OrderedJson j;
    j["connected"] = s.connected;
    j["protocol"] = s.protocol;
    j["host"] = s.host;
    j["port"] = s.port;
    j["unit_id"] = s.unit_id;
    j["error"] = text_or_null(s.error);
    return dump(j);
}

std::string to_json(const IoTestResult& r) {
    OrderedJson j;
    j["success"] = r.success;
    j["address"] = r.address;
    j["value"] = r.value;
    j["error"] = text_or_null(r.error);
    return dump(j);
}

IoStatus status_of(const IoDriverConfig& c, bool connected, std::optional<std::string> error) {
    return IoStatus{connected, c.protocol, c.host, c.port, c.unit_id, std::move(error)};
}

io::DriverConfig driver_config(const IoDriverConfig& c) {
    io::DriverConfig d;
    d.protocol = c.protocol;
    d.host = c.host;
    d.port = c.port;
    d.unit_id = c.unit_id;
    d.s7_rack = c.s7_rack;
    d.s7_slot = c.s7_slot;
    d.opcua_endpoint_url = c.opcua_endpoint_url;
    d.mqtt_topic_prefix = c.mqtt_topic_prefix;
    d.mqtt_client_id = c.mqtt_client_id;
    return d;  // enip_tag_prefix is read by no driver
}

// The address the test commands use: the memory word of that number.
io::IoAddress test_address(std::uint16_t address) {
    return io::IoAddress{std::nullopt, address, io::IoArea::Memory, io::IoSize::Word};
}

// The held driver, or null when the slot is empty.
io::IoDriver* held_driver(std::optional<IoDriverHandle>& slot) {
    // Both the optional and the handle inside it must be set. An engaged but empty handle counts
    // as no driver.
    return slot && *slot ? slot->get() : nullptr;
}

IoTestResult no_device(std::uint16_t address) {
    return IoTestResult{false, address, "", std::string("Not connected to any device")};
}

}  // namespace

std::string plain_number_text(double value) {
    // NaN and infinities have no digits to place, so they get fixed words before the scientific
    // text is taken apart.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific format without a precision gives the shortest text that reads back as the same
    // double, and to_chars does not use the locale.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // exp + 1 digits go before the point. For 3.7 the text is 3.7e+00, giving digits 37 and exp 0,
    // so one digit, then .7. For 1e10 the single digit is padded with ten zeros.
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    if (exp >= 0) {
        auto whole = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        // A negative exponent puts -exp-1 zeros after "0.". For 0.0001 the text is 1e-04, so three
        // zeros, then 1.
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

namespace commands {

Task<CommandReply> configure_io_driver(CommandContext& ctx) {
    BRANNOX_ARG(config, ctx.args.required<IoDriverConfig>("config"));
    auto& pool = ctx.app.runtime().blocking_pool();

    // The driver lock is held to the end, so no other command uses the slot while the old driver
    // is shut down and the new one created.
    auto driver = co_await ctx.state.io_driver->lock();
    // A failed configuration must not leave the previous connection in place: the old driver
    // is disconnected before the new one is tried.
    if (io::IoDriver* old = held_driver(*driver))
        co_await shell::run_blocking(pool, [old] { old->disconnect(); });
    // The blocking jobs capture only pointers into this frame: GCC 12 destroys a coroutine
    // argument's non-trivial lambda captures twice.
    const io::DriverConfig settings = driver_config(config);
    const io::DriverConfig* settings_ptr = &settings;
    auto created = co_await shell::run_blocking(
        pool, [settings_ptr] { return io::create_driver(*settings_ptr); });

    IoStatus status;
    if (created) {
        // Read before the handle is moved into the slot.
        const bool connected = (*created)->is_connected();
        *driver = std::move(*created);
        {
            // Only a created driver stores its configuration. On failure the slot and the stored
            // configuration are both cleared, and the error goes back inside the status record,
            // not as an error reply.
            auto stored = co_await ctx.state.io_config->lock();
            *stored = config;
        }
        status = status_of(config, connected, std::nullopt);
    } else {
        driver->reset();
        {
            auto stored = co_await ctx.state.io_config->lock();
            stored->reset();
        }
        status = status_of(config, false, std::move(created.error()));
    }
    co_return to_json(status);
}

Task<CommandReply> get_io_status(CommandContext& ctx) {
    auto driver = co_await ctx.state.io_driver->lock();
    auto stored = co_await ctx.state.io_config->lock();
    IoStatus status;
    // With a stored configuration, host, port and unit come from it. connected stays false unless
    // a held driver reports a connection.
    if (*stored) status = status_of(**stored, false, std::nullopt);
    if (io::IoDriver* held = held_driver(*driver)) {
        status.connected = held->is_connected();
        // A held driver names the protocol itself. Without one the reply says modbus, even when a
        // configuration is stored.
        status.protocol = std::string(held->name());
    } else {
        status.protocol = "modbus";
    }
    co_return to_json(status);
}

Task<CommandReply> disconnect_io_driver(CommandContext& ctx) {
    auto driver = co_await ctx.state.io_driver->lock();
    // The reply describes the configuration as it was before clearing, with connected false.
    IoStatus status;
    {
        auto stored = co_await ctx.state.io_config->lock();
        if (*stored) status = status_of(**stored, false, std::nullopt);
    }
    if (io::IoDriver* held = held_driver(*driver))
        co_await shell::run_blocking(ctx.app.runtime().blocking_pool(),
                                     [held] { held->disconnect(); });
    // The slot and the stored configuration are cleared whether or not a driver was held.
    driver->reset();
    {
        auto stored = co_await ctx.state.io_config->lock();
        stored->reset();
    }
    co_return to_json(status);
}

Task<CommandReply> io_test_read(CommandContext& ctx) {
    BRANNOX_ARG(address, ctx.args.required<std::uint16_t>("address"));
    auto driver = co_await ctx.state.io_driver->lock();
    io::IoDriver* held = held_driver(*driver);
    if (!held) co_return to_json(no_device(address));
    // Reads the memory word at the given address.
    auto values = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(), [held, address] {
        return held->read_inputs({test_address(address)});
    });
    IoTestResult result{true, address, "", std::nullopt};
    // A read that succeeds but returns no values leaves value empty. Otherwise the first value is
    // shown in its debug text.
    if (!values) {
        result = IoTestResult{false, address, "", std::move(values.error())};
    } else if (!values->empty()) {
        result.value = stc::plc_value_debug_text(values->front());
    }
    co_return to_json(result);
}

Task<CommandReply> io_test_write(CommandContext& ctx) {
    BRANNOX_ARG(address, ctx.args.required<std::uint16_t>("address"));
    BRANNOX_ARG(value, ctx.args.required<double>("value"));
    auto driver = co_await ctx.state.io_driver->lock();
    io::IoDriver* held = held_driver(*driver);
    if (!held) co_return to_json(no_device(address));
    // Truncated toward zero and saturated; NaN gives 0.
    const auto dint = stc::PlcValue::Dint(saturating_cast<std::int32_t>(value));
    auto written = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(), [&] {
        return held->write_outputs({{test_address(address), dint}});
    });
    if (!written) co_return to_json(IoTestResult{false, address, "", std::move(written.error())});
    // The reply echoes the requested number, not the integer written: 3.7 writes 3 and replies
    // 3.7.
    co_return to_json(IoTestResult{true, address, plain_number_text(value), std::nullopt});
}

Task<CommandReply> get_io_mappings(CommandContext& ctx) {
    std::vector<IoMapping> copy;
    {
        auto mappings = co_await ctx.state.io_mappings->lock();
        // The mappings are copied under the lock and serialized after it is released. An empty
        // list gives [].
        copy = *mappings;
    }
    OrderedJson list = OrderedJson::array();
    for (const auto& m : copy) list.push_back(io_mapping_json(m));
    co_return dump(list);
}

}  // namespace commands
}  // namespace brannox::app
