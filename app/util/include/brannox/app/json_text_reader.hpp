#pragma once
// Reading records straight from a JSON document's text, with the same failure texts as the
// value reader of record_reader.hpp and the position at which reading stopped
// ("missing field `version` at line 12 column 1"). Members are read in the order they stand in
// the text, a member key given twice is refused, and foreign keys are skipped with their values
// at any depth without recursion. Records describe their fields with the same `RecordSpec`.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brannox/app/record_reader.hpp"
#include "brannox/result.hpp"

namespace brannox::json_read {

struct TextError {
    std::string text;
    bool positioned = false;  // the text already ends with its position
};

template <typename T>
using TextResult = Result<T, TextError>;

inline Unexpected<TextError> text_fail(std::string text) { return {TextError{std::move(text)}}; }

enum class RecordShape { Object, Array };

// A cursor over the text of one JSON document.
class TextSource {
  public:
    explicit TextSource(std::string_view text) : s_(text) {}

    TextResult<std::string> read_string();
    TextResult<bool> read_bool();
    // An unsigned integer from 0 to `max`; `expect` names the type ("u64", "u32", ...).
    TextResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expect);
    // True when the next value is null (it is then taken in); false leaves it to be read.
    TextResult<bool> take_null();

    // A record given as an object or as the array of its members.
    TextResult<RecordShape> begin_record(std::string_view expect);
    TextResult<Ok> begin_array(std::string_view expect);

    // Object form: the next key, or none at the closing brace (which is left for end_object).
    TextResult<std::optional<std::string>> next_key();
    // From a key to its value (the colon).
    TextResult<Ok> enter_value();
    // Skips one value of any shape and depth, keeping the open brackets on a stack of its own.
    TextResult<Ok> skip_value();
    TextResult<Ok> end_object();

    // Array form: true when another element follows.
    TextResult<bool> next_element();
    // Ends an array; elements beyond those taken are refused.
    TextResult<Ok> end_array();

    // Gives a failure raised outside the cursor the current position.
    TextError locate(TextError error) const;
    // Only white space may follow the value.
    TextResult<Ok> finish();

  private:
    struct Number;
    int peek_ws();
    int peek() const;
    TextError error_at(std::size_t index, std::string_view code) const;
    TextError error(std::string_view code) const { return error_at(i_, code); }
    TextError peek_error(std::string_view code) const {
        return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), code);
    }
    TextResult<Ok> parse_ident(std::string_view rest);
    TextResult<Number> parse_number(bool positive);
    TextResult<Ok> parse_str(std::string* out);
    TextResult<Ok> parse_escape(std::string* out);
    TextResult<std::uint16_t> hex_escape();
    TextResult<Ok> ignore_number();
    static constexpr int kEnd = -2;
    TextResult<int> next_entry(char close, std::string_view comma_or_end, std::string_view eof);
    TextError invalid_type(std::string_view expect);

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<bool> first_;  // per open object or array: nothing taken from it yet
};

// One member of a record being read: its key, whether it must be given, and how its value is
// read. Members that are not required keep the value the record was constructed with.
struct TextField {
    std::string_view key;
    bool required;
    std::function<TextResult<Ok>(TextSource&)> read;
};

TextResult<Ok> read_text_record(TextSource& src, std::string_view name,
                                std::span<const TextField> fields);
TextResult<Ok> read_text_list(TextSource& src,
                              const std::function<TextResult<Ok>(TextSource&)>& element);
TextResult<Ok> read_text_pair(TextSource& src,
                              const std::function<TextResult<Ok>(TextSource&)>& first,
                              const std::function<TextResult<Ok>(TextSource&)>& second);

template <typename T>
struct TextReader;

template <>
struct TextReader<std::string> {
    static TextResult<std::string> read(TextSource& s) { return s.read_string(); }
};

template <>
struct TextReader<bool> {
    static TextResult<bool> read(TextSource& s) { return s.read_bool(); }
};

template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct TextReader<T> {
    static TextResult<T> read(TextSource& s) {
        auto v = s.read_unsigned(std::numeric_limits<T>::max(), integer_name<T>());
        if (!v) return unexpected(std::move(v).error());
        return static_cast<T>(*v);
    }
};

template <typename T>
struct TextReader<std::optional<T>> {
    static TextResult<std::optional<T>> read(TextSource& s) {
        auto is_null = s.take_null();
        if (!is_null) return unexpected(std::move(is_null).error());
        if (*is_null) return std::optional<T>();
        auto v = TextReader<T>::read(s);
        if (!v) return unexpected(std::move(v).error());
        return std::optional<T>(std::move(*v));
    }
};

template <typename T>
struct TextReader<std::vector<T>> {
    static TextResult<std::vector<T>> read(TextSource& s) {
        std::vector<T> out;
        auto r = read_text_list(s, [&](TextSource& e) -> TextResult<Ok> {
            auto v = TextReader<T>::read(e);
            if (!v) return unexpected(std::move(v).error());
            out.push_back(std::move(*v));
            return Ok{};
        });
        if (!r) return unexpected(std::move(r).error());
        return out;
    }
};

template <typename A, typename B>
struct TextReader<std::pair<A, B>> {
    static TextResult<std::pair<A, B>> read(TextSource& s) {
        std::pair<A, B> out;
        auto r = read_text_pair(
            s, [&](TextSource& e) { return assign(e, out.first); },
            [&](TextSource& e) { return assign(e, out.second); });
        if (!r) return unexpected(std::move(r).error());
        return out;
    }
    template <typename M>
    static TextResult<Ok> assign(TextSource& s, M& into) {
        auto v = TextReader<M>::read(s);
        if (!v) return unexpected(std::move(v).error());
        into = std::move(*v);
        return Ok{};
    }
};

template <Record R>
struct TextReader<R> {
    static constexpr auto& fields = RecordSpec<R>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

    template <std::size_t I>
    static TextField field(R& record) {
        const auto& f = std::get<I>(fields);
        return {f.key, f.required, [&record](TextSource& s) -> TextResult<Ok> {
                    using M =
                        std::remove_reference_t<decltype(record.*(std::get<I>(fields).member))>;
                    auto v = TextReader<M>::read(s);
                    if (!v) return unexpected(std::move(v).error());
                    record.*(std::get<I>(fields).member) = std::move(*v);
                    return Ok{};
                }};
    }
    template <std::size_t... I>
    static std::array<TextField, count> all_fields(R& record, std::index_sequence<I...>) {
        return {field<I>(record)...};
    }
    static TextResult<R> read(TextSource& s) {
        R record{};
        const auto table = all_fields(record, std::make_index_sequence<count>{});
        auto r = read_text_record(s, RecordSpec<R>::name, table);
        if (!r) return unexpected(std::move(r).error());
        return record;
    }
};

// Reads a whole document as a T; the failure text ends with " at line L column C".
template <typename T>
Result<T> read_text(std::string_view text) {
    TextSource src(text);
    auto v = TextReader<T>::read(src);
    if (!v) return fail(std::move(v).error().text);
    if (auto end = src.finish(); !end) return fail(std::move(end).error().text);
    return std::move(*v);
}

}  // namespace brannox::json_read
