#pragma once
// Reading records from JSON, either from a document's text (with the position of a failure) or
// from an already parsed value. Both sources answer the same failure texts, so one description of
// a record serves both.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::app {

struct ReadError {
    std::string text;
    bool positioned = false;  // the text already carries " at line L column C" (or needs none)
};

template <typename T>
using ReadResult = Result<T, ReadError>;

inline Unexpected<ReadError> read_fail(std::string text) { return {ReadError{std::move(text)}}; }

enum class RecordShape { Object, Array };

// A pull reader over one JSON value and the values nested in it.
class RecordSource {
  public:
    virtual ~RecordSource() = default;

    virtual ReadResult<std::string> read_string() = 0;
    virtual ReadResult<bool> read_bool() = 0;
    // An unsigned integer from 0 to `max`; `expect` names the type ("u64", "u32", "u16", "u8").
    virtual ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expect) = 0;
    // True when the next value is null (it is then taken in); false leaves it to be read.
    virtual ReadResult<bool> take_null() = 0;

    // Starts a record given as an object or as an array of its members.
    virtual ReadResult<RecordShape> begin_record(std::string_view expect) = 0;
    // Starts an array (a list or a tuple).
    virtual ReadResult<Ok> begin_array(std::string_view expect) = 0;

    // Object form: the next key, or none at the end of the object.
    virtual ReadResult<std::optional<std::string>> next_key() = 0;
    // Moves from a key to its value.
    virtual ReadResult<Ok> enter_value() = 0;
    // Skips the current value whatever it holds, at any depth, without recursion.
    virtual ReadResult<Ok> skip_value() = 0;
    virtual ReadResult<Ok> end_object() = 0;

    // Array form: true when another element follows (it is then the current value).
    virtual ReadResult<bool> next_element() = 0;
    // Ends an array; more elements than were taken are refused.
    virtual ReadResult<Ok> end_array() = 0;

    // Gives a failure that arose outside the source its position (text) or leaves it (value).
    virtual ReadError locate(ReadError error) = 0;
};

// One member of a record: its key, whether it must be given, and how its value is read into
// the record under construction. Members that are not required keep the value the record was
// constructed with.
struct RecordField {
    std::string_view key;
    bool required;
    std::function<ReadResult<Ok>(RecordSource&)> read;
};

// Reads a record `name` (e.g. "ProjectFile") by its members in member order.
ReadResult<Ok> read_record(RecordSource& src, std::string_view name,
                           std::span<const RecordField> fields);

// Reads a list, element by element.
ReadResult<Ok> read_list(RecordSource& src,
                         const std::function<ReadResult<Ok>(RecordSource&)>& element);

// Reads an optional value: null gives none.
template <typename T, typename F>
ReadResult<Ok> read_optional(RecordSource& src, std::optional<T>& out, F&& read_value) {
    auto is_null = src.take_null();
    if (!is_null) return unexpected(std::move(is_null).error());
    if (*is_null) {
        out.reset();
        return Ok{};
    }
    T value{};
    auto r = read_value(src, value);
    if (!r) return r;
    out = std::move(value);
    return Ok{};
}

// Field helpers for the common member types.
ReadResult<Ok> read_into(RecordSource& src, std::string& out);
ReadResult<Ok> read_into(RecordSource& src, bool& out);
ReadResult<Ok> read_into(RecordSource& src, std::vector<std::string>& out);
template <typename U>
ReadResult<Ok> read_unsigned_into(RecordSource& src, U& out, std::string_view expect) {
    auto v = src.read_unsigned(static_cast<std::uint64_t>(static_cast<U>(-1)), expect);
    if (!v) return unexpected(std::move(v).error());
    out = static_cast<U>(*v);
    return Ok{};
}

// The source over a document's text. `finish` refuses anything but white space after the value.
class JsonTextSource final : public RecordSource {
  public:
    explicit JsonTextSource(std::string_view text) : s_(text) {}

    ReadResult<std::string> read_string() override;
    ReadResult<bool> read_bool() override;
    ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expect) override;
    ReadResult<bool> take_null() override;
    ReadResult<RecordShape> begin_record(std::string_view expect) override;
    ReadResult<Ok> begin_array(std::string_view expect) override;
    ReadResult<std::optional<std::string>> next_key() override;
    ReadResult<Ok> enter_value() override;
    ReadResult<Ok> skip_value() override;
    ReadResult<Ok> end_object() override;
    ReadResult<bool> next_element() override;
    ReadResult<Ok> end_array() override;
    ReadError locate(ReadError error) override;
    ReadResult<Ok> finish();

  private:
    struct Number;
    int peek_ws();
    int peek() const;
    ReadError error_at(std::size_t index, std::string_view code) const;
    ReadError error(std::string_view code) const { return error_at(i_, code); }
    ReadError peek_error(std::string_view code) const {
        return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), code);
    }
    ReadResult<Ok> parse_ident(std::string_view rest);
    ReadResult<Number> parse_number(bool positive);
    ReadResult<Ok> parse_str(std::string* out);
    ReadResult<Ok> parse_escape(std::string* out);
    ReadResult<std::uint16_t> hex_escape();
    ReadResult<Ok> ignore_number();
    ReadError invalid_type(std::string_view expect);

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<bool> first_;  // per open object or array: no element taken yet
};

// The source over a parsed value. Objects hand over their keys in ascending byte order.
class JsonValueSource final : public RecordSource {
  public:
    explicit JsonValueSource(const nlohmann::json& value) : current_(&value) {}

    ReadResult<std::string> read_string() override;
    ReadResult<bool> read_bool() override;
    ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expect) override;
    ReadResult<bool> take_null() override;
    ReadResult<RecordShape> begin_record(std::string_view expect) override;
    ReadResult<Ok> begin_array(std::string_view expect) override;
    ReadResult<std::optional<std::string>> next_key() override;
    ReadResult<Ok> enter_value() override;
    ReadResult<Ok> skip_value() override;
    ReadResult<Ok> end_object() override;
    ReadResult<bool> next_element() override;
    ReadResult<Ok> end_array() override;
    ReadError locate(ReadError error) override { return error; }

  private:
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator it;
        std::size_t index = 0;
    };
    std::vector<Frame> frames_;
    const nlohmann::json* current_;
    const nlohmann::json* pending_ = nullptr;
};

// "integer `5`", "string \"a\"", "sequence", ...: how a failure text names the value it met.
std::string describe_json_value(const nlohmann::json& value);
// Shortest decimal form of a double that reads back the same, with ".0" on integral values and
// exponent notation for very large or small magnitudes ("10.5", "1000.0", "1e300").
std::string shortest_double_text(double value);
// A string as a failure text quotes it.
std::string quoted_for_message(std::string_view text);

}  // namespace brannox::app
