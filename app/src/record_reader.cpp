/*
 * Builds the failure texts of the JSON record reader. describe names a parsed value by its kind,
 * and for scalars by its content as well. The message helpers wrap such a name, a field key or a
 * length into a one-line text that ends with what was expected. float_text keeps floating point
 * values recognisable as such in those texts.
 */
#include "brannox/app/record_reader.hpp"

#include <charconv>
#include <cstdio>

#include "brannox/stc/value.hpp"

namespace brannox::json_read {

std::string float_text(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // An integral value such as 1000 prints with neither point nor exponent, so it becomes
    // "1000.0". Texts such as "1e+300", "nan" and "inf" already contain one of these characters
    // and are left as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": nan, inf
    return text;
}


std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        // nlohmann stores a parsed non-negative integer as unsigned and a negative one as signed,
        // so both kinds print as a plain integer.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::string: {
            std::string out = "string ";
            stc::append_quoted_debug(out, v.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            return "discarded value";
    }
    return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

}  // namespace brannox::json_read
