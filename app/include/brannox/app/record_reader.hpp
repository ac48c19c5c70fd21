#pragma once
// Reading typed values and records out of parsed JSON values, with the failure texts the user
// interface shows ("invalid type: string \"x\", expected u64", "missing field `port`", ...).
//
// Supported: std::string, bool, the unsigned integers (u8 to u64), i32/i64, float/double,
// enumerations described by an `EnumSpec` (below),
// std::optional<T> (null or an absent key gives none), std::vector<T>, std::pair<A, B> (a JSON
// array of exactly two elements), nlohmann::json (any value, taken as it is), and records that
// describe their fields with a `RecordSpec` specialisation:
//
//   template <> struct RecordSpec<RuntimeConfig> {
//       static constexpr std::string_view name = "RuntimeConfig";
//       static constexpr auto fields = std::make_tuple(
//           required("scan_cycle_ms", &RuntimeConfig::scan_cycle_ms),
//           defaulted("unit_id", &RuntimeConfig::unit_id));
//   };
//
// A record is a JSON object (keys matched byte for byte, foreign keys skipped, keys visited in
// the ascending byte order of a parsed value) or an array of its fields in field order. The
// recursion follows the static type, never the shape of the input, so any nesting depth of the
// input is safe.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::json_read {

using Json = nlohmann::json;

// "integer `5`", "floating point `10.5`", "string \"a\"", "boolean `true`", "null", "sequence",
// "map".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view field);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string duplicate_field(std::string_view field);
// The shortest decimal text of a double that reads back as the same value, with ".0" added
// when it would otherwise look like an integer.
std::string float_text(double value);

template <typename T>
struct Reader;

template <typename T>
Result<T> read(const Json& value) {
    return Reader<T>::read(value);
}

// ---- scalars -----------------------------------------------------------------------------

template <>
struct Reader<std::string> {
    static Result<std::string> read(const Json& v) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return v.get_ref<const std::string&>();
    }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const Json& v) {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<Json> {
    static Result<Json> read(const Json& v) { return v; }
};

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
    static Result<T> read(const Json& v) {
        constexpr auto name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (i >= 0 && static_cast<std::uint64_t>(i) >
                               static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return fail(invalid_value(v, name));
            return static_cast<T>(i);
        }
        return fail(invalid_type(v, name));
    }
};

template <typename T>
requires std::is_floating_point_v<T>
struct Reader<T> {
    static Result<T> read(const Json& v) {
        if (!v.is_number()) return fail(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
        return static_cast<T>(v.get<double>());
    }
};

// ---- containers --------------------------------------------------------------------------

template <typename T>
struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& v) {
        if (v.is_null()) return std::optional<T>();
        auto r = Reader<T>::read(v);
        if (!r) return fail(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }
};

template <typename T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            auto r = Reader<T>::read(element);
            if (!r) return fail(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <typename A, typename B>
struct Reader<std::pair<A, B>> {
    static Result<std::pair<A, B>> read(const Json& v) {
        constexpr std::string_view expected = "a tuple of size 2";
        if (!v.is_array()) return fail(invalid_type(v, expected));
        if (v.size() < 2) return fail(invalid_length(v.size(), expected));
        if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
        auto a = Reader<A>::read(v[0]);
        if (!a) return fail(std::move(a).error());
        auto b = Reader<B>::read(v[1]);
        if (!b) return fail(std::move(b).error());
        return std::pair<A, B>(std::move(*a), std::move(*b));
    }
};

// ---- enumerations ------------------------------------------------------------------------

// An enumeration read from the exact text of one of its variants (case-sensitive):
//
//   template <> struct EnumSpec<Kind> {
//       static constexpr std::string_view name = "Kind";
//       static constexpr std::array<std::pair<std::string_view, Kind>, 2> variants{{...}};
//   };
template <typename E>
struct EnumSpec;

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires {
    EnumSpec<E>::variants;
};

template <Enumeration E>
struct Reader<E> {
    static Result<E> read(const Json& v) {
        if (!v.is_string()) return fail(invalid_type(v, "enum " + std::string(EnumSpec<E>::name)));
        const auto& text = v.get_ref<const std::string&>();
        std::string expected;
        for (const auto& [name, value] : EnumSpec<E>::variants) {
            if (text == name) return value;
            expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
        }
        return fail("unknown variant `" + text + "`, expected one of " + expected);
    }
};

// ---- records -----------------------------------------------------------------------------

template <typename R>
struct RecordSpec;  // specialised per record type

template <typename R, typename M>
struct Field {
    std::string_view key;
    M R::*member;
    bool required;
};
template <typename R, typename M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member, true};
}
// Left out: the member keeps the value of a default-constructed record.
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, false};
}

template <typename R>
concept Record = requires {
    RecordSpec<R>::fields;
};

template <Record R>
struct Reader<R> {
    static constexpr auto& fields = RecordSpec<R>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

    static std::string struct_name() { return "struct " + std::string(RecordSpec<R>::name); }

    template <std::size_t I>
    static std::optional<std::string> read_field(R& record, const Json& v) {
        const auto& f = std::get<I>(fields);
        using M = std::remove_reference_t<decltype(record.*(f.member))>;
        auto r = Reader<M>::read(v);
        if (!r) return std::move(r).error();
        record.*(f.member) = std::move(*r);
        return std::nullopt;
    }

    // Reads `v` into the field whose key is `key`; false when no field has that key.
    template <std::size_t... I>
    static bool read_keyed(R& record, std::string_view key, const Json& v, bool* seen,
                           std::optional<std::string>& error, std::index_sequence<I...>) {
        bool matched = false;
        (void)((std::get<I>(fields).key == key
                    ? (matched = true, seen[I] = true, error = read_field<I>(record, v), true)
                    : false) ||
               ...);
        return matched;
    }

    template <std::size_t... I>
    static Result<R> read_object(const Json& v, std::index_sequence<I...> seq) {
        R record{};
        bool seen[count] = {};
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::optional<std::string> error;
            read_keyed(record, it.key(), it.value(), seen, error, seq);
            if (error) return fail(std::move(*error));
        }
        std::optional<std::string> missing;
        (void)((std::get<I>(fields).required && !seen[I]
                    ? (missing = missing_field(std::get<I>(fields).key), true)
                    : false) ||
               ...);
        if (missing) return fail(std::move(*missing));
        return record;
    }

    template <std::size_t... I>
    static Result<R> read_array(const Json& v, std::index_sequence<I...>) {
        if (v.size() > count) return fail(invalid_length(v.size(), "fewer elements in array"));
        R record{};
        std::optional<std::string> error;
        (void)((I < v.size()
                    ? (error = read_field<I>(record, v[I]), error.has_value())
                    : (std::get<I>(fields).required
                           ? (error = invalid_length(I, struct_name() + " with " +
                                                            std::to_string(count) + " elements"),
                              true)
                           : false)) ||
               ...);
        if (error) return fail(std::move(*error));
        return record;
    }

    static Result<R> read(const Json& v) {
        if (v.is_object()) return read_object(v, std::make_index_sequence<count>{});
        if (v.is_array()) return read_array(v, std::make_index_sequence<count>{});
        return fail(invalid_type(v, struct_name()));
    }
};

}  // namespace brannox::json_read
