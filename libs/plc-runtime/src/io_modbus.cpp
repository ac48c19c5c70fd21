/*
 * Maps I/O addresses to Modbus registers and converts values between PlcValue and Modbus values.
 * Input addresses use input registers. Output and Memory addresses share the holding registers,
 * with Memory shifted up by 1000. An unconnected driver still answers reads, with zeros, but
 * refuses writes. Writes go register by register and stop at the first one the client rejects.
 */
#include "brannox/io/io_modbus.hpp"

#include "brannox/saturate.hpp"

namespace brannox::io {

using modbus::ModbusDataType;
using modbus::ModbusRequest;
using modbus::ModbusValue;
using stc::PlcValue;
using stc::ValueKind;

ModbusRequest modbus_register_for(const IoAddress& a) {
    ModbusRequest r;
    // Only the Input area reads input registers; Output and Memory both land on holding registers.
    r.register_type = a.area == IoArea::Input ? "input" : "holding";
    r.scale = 1.0;
    // The result wraps into the 16-bit address space. For example, Memory index 5 gives 1005, and
    // Input index 70000 gives 70000 - 65536 = 4464.
    const std::uint64_t n = a.area == IoArea::Memory ? a.index + 1000 : a.index;
    r.address = static_cast<std::uint16_t>(n % 65536);
    // A DWord-sized address is read as one signed 32-bit value. Every other size is a single
    // unsigned 16-bit register.
    r.data_type = a.size == IoSize::DWord ? ModbusDataType::Int32 : ModbusDataType::UInt16;
    return r;
}

PlcValue plc_value_from_modbus(const ModbusValue& v, const IoAddress& a) {
    switch (v.kind) {
        case ModbusValue::Kind::U16: {
            auto w = static_cast<std::uint16_t>(v.number);
            // The bit number is taken modulo 16, so bit 19 reads bit 3. With register value
            // 0x0008, bit 3 is true and every other bit false.
            if (a.bit) return PlcValue::Bool(((w >> (*a.bit % 16)) & 1) != 0);
            return PlcValue::Word(w);
        }
        case ModbusValue::Kind::I16:
            return PlcValue::Int(static_cast<std::int16_t>(v.number));
        case ModbusValue::Kind::I32:
            return PlcValue::Dint(static_cast<std::int32_t>(v.number));
        case ModbusValue::Kind::F32:
        case ModbusValue::Kind::F64:
            return PlcValue::Real(narrow_to_float(v.number));
    }
    // Reached only for a kind value outside the listed enumerators.
    return PlcValue::Real(narrow_to_float(v.number));
}

ModbusValue modbus_value_from_plc(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            // A truth value occupies one whole register, as 1 or 0.
            return ModbusValue::u16(v.as_bool() ? 1 : 0);
        case ValueKind::Byte:
            return ModbusValue::u16(v.as_byte());
        case ValueKind::Int:
            return ModbusValue::i16(v.as_int());
        case ValueKind::Dint:
            return ModbusValue::i32(v.as_dint());
        case ValueKind::Real:
            return ModbusValue::f32(v.as_real());
        case ValueKind::Word:
            return ModbusValue::u16(v.as_word());
        default:
            return ModbusValue::u16(0);  // Time, String, Dword, Array, Struct, Enum
    }
}

ModbusDriver::ModbusDriver(std::string host, std::uint16_t port, std::uint8_t unit_id)
    : host_(std::move(host)), port_(port), unit_id_(unit_id) {}

ModbusDriver::~ModbusDriver() = default;

Result<Ok> ModbusDriver::connect() {
    auto r =
        client_.connect({host_, port_, unit_id_, "brannox-plc", modbus::WordOrder::HighWordFirst});
    if (!r) return fail("Modbus connect: " + r.error().text());
    return Ok{};
}

bool ModbusDriver::is_connected() const { return client_.connected(); }

Result<std::vector<PlcValue>> ModbusDriver::read_inputs(const std::vector<IoAddress>& addresses) {
    // This answers one Dint zero per address rather than an error, so a scan cycle can go on
    // without a device.
    if (!client_.connected()) return std::vector<PlcValue>(addresses.size(), PlcValue::Dint(0));
    std::vector<ModbusRequest> requests;
    requests.reserve(addresses.size());
    for (const auto& a : addresses) requests.push_back(modbus_register_for(a));
    // The client answers values directly, not as a Result. Only as many entries as both lists
    // share are converted, so a short answer yields a shorter vector.
    auto values = client_.read(requests);
    std::vector<PlcValue> out;
    out.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size() && i < values.size(); ++i)
        out.push_back(plc_value_from_modbus(values[i], addresses[i]));
    return out;
}

Result<Ok> ModbusDriver::write_outputs(const std::vector<OutputPair>& outputs) {
    // Reporting success here would tell the user a value reached the device when nothing was
    // sent at all.
    if (!client_.connected()) return fail("Modbus write: " + DriverError::not_connected().text());
    for (const auto& [address, value] : outputs) {
        // The register is worked out again for each pair, and pairs written before a rejected
        // write remain on the device.
        auto r = client_.write(modbus_register_for(address), modbus_value_from_plc(value));
        if (!r) return fail("Modbus write: " + r.error().text());
    }
    return Ok{};
}

// Calling this twice, or before a connect, has no effect.
void ModbusDriver::disconnect() {
    if (!client_.connected()) return;
    (void)client_.disconnect();  // the driver is disconnected whatever the outcome
}

}  // namespace brannox::io
