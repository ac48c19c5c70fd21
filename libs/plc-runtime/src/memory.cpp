/*
 * Keeps the variables' values by slot, a name table for lookup, forcing overrides, the I/O images
 * and the watch output. The constructor builds an open-addressing hash table with linear probing
 * that maps names to slot+1, where 0 marks an empty bucket. A repeated name resolves to its first
 * slot, and first_of_ records that link. Reads go through forcing: a forced slot yields its forced
 * value and ignores writes. Watch snapshots share the slot names through a shared pointer instead
 * of copying them.
 */
#include "brannox/rt/memory.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

#include "brannox/rt/text.hpp"

namespace brannox::rt {

using stc::ValueKind;

// Names outside the enum give "UNKNOWN".
std::string_view type_name_of(ValueKind kind) {
    switch (kind) {
        case ValueKind::Bool:
            return "BOOL";
        case ValueKind::Byte:
            return "BYTE";
        case ValueKind::Int:
            return "INT";
        case ValueKind::Dint:
            return "DINT";
        case ValueKind::Real:
            return "REAL";
        case ValueKind::Time:
            return "TIME";
        case ValueKind::String:
            return "STRING";
        case ValueKind::Word:
            return "WORD";
        case ValueKind::Dword:
            return "DWORD";
        case ValueKind::Array:
            return "ARRAY";
        case ValueKind::Struct:
            return "STRUCT";
        case ValueKind::Enum:
            return "ENUM";
    }
    return "UNKNOWN";
}

// Appends a readable form of the value. A Real has two decimals, a Time ends in "ms" and a String
// sits in single quotes. Arrays appear as [a, b] and structs as (name:=value, ...), built
// recursively.
void append_display_text(std::string& out, const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            out += v.as_bool() ? "TRUE" : "FALSE";
            return;
        case ValueKind::Byte:
        case ValueKind::Int:
        case ValueKind::Dint:
        case ValueKind::Word:
        case ValueKind::Dword:
            append_integer(out, v);
            return;
        case ValueKind::Real:
            append_fixed(out, v.as_real(), 2);
            return;
        case ValueKind::Time:
            append_integer(out, v);
            out += "ms";
            return;
        case ValueKind::String:
            out.push_back('\'');
            out += v.text();
            out.push_back('\'');
            return;
        case ValueKind::Enum:
            out += v.text();
            return;
        case ValueKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_display_text(out, e);
            }
            out.push_back(']');
            return;
        }
        case ValueKind::Struct: {
            out.push_back('(');
            bool first = true;
            for (const auto& f : v.fields()) {
                if (!first) out += ", ";
                first = false;
                out += f.name;
                out += ":=";
                append_display_text(out, f.value);
            }
            out.push_back(')');
            return;
        }
    }
}

std::string value_display_text(const PlcValue& value) {
    std::string s;
    append_display_text(s, value);
    return s;
}

namespace {

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

Memory::Memory(std::vector<stc::VariableSlot> slots) {
    const std::size_t n = slots.size();
    // Keeps 2*n+2 and every stored slot+1 within 32 bits.
    if (n >= std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("too many slots");
    values_.reserve(n);
    // A power of two at least 2n+2, so the table is never more than about half full and every
    // probe reaches an empty bucket. For example, n=5 gives 12, which rounds to 16, and n=0 gives
    // 2.
    name_index_.assign(std::bit_ceil(2 * n + 2), 0);
    const std::size_t mask = name_index_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t h = name_hash(slots[i].name) & mask;; h = (h + 1) & mask) {
            const std::uint32_t e = name_index_[h];
            // An empty bucket: the name is new, so store slot+1.
            if (e == 0) {
                name_index_[h] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            // A repeated name is not entered again, so find_slot keeps returning its first slot.
            if (slots[e - 1].name == slots[i].name) {
                // A repeated name: from here on each slot notes the first of its name.
                if (first_of_.empty()) {
                    first_of_.resize(i);
                    for (std::size_t j = 0; j < i; ++j) first_of_[j] = static_cast<std::uint32_t>(j);
                }
                first_of_.push_back(e - 1);
                break;
            }
        }
        // Once first_of_ exists, a slot that was not a repeat maps to itself, which keeps
        // first_of_ one entry per slot.
        if (!first_of_.empty() && first_of_.size() == i) first_of_.push_back(static_cast<std::uint32_t>(i));
        // The names stay where they are: a copy of them all would be written to new pages.
        values_.push_back(std::move(slots[i].value));
    }
    // The slots' values were moved out above, so names_ holds the names next to moved-from values.
    names_ = std::make_shared<const std::vector<stc::VariableSlot>>(std::move(slots));
    // Every I/O image entry starts as Dint(0).
    for (auto& image : images_) image.fill(PlcValue::Dint(0));
}

// Probes from the hash until it finds an empty bucket (not found) or a matching name, which is
// always the first slot with that name.
std::optional<std::size_t> Memory::find_slot(std::string_view name) const {
    if (name_index_.empty()) return std::nullopt;
    const std::size_t mask = name_index_.size() - 1;
    for (std::size_t h = name_hash(name) & mask;; h = (h + 1) & mask) {
        const std::uint32_t e = name_index_[h];
        if (e == 0) return std::nullopt;
        if ((*names_)[e - 1].name == name) return e - 1;
    }
}

// Before any force, the tables are empty and a shared empty optional is returned.
const std::optional<PlcValue>& Memory::forced_value(std::size_t n) const {
    static const std::optional<PlcValue> kNone;
    return n < forced_values_.size() ? forced_values_[n] : kNone;
}

std::optional<PlcValue> Memory::read_slot(std::uint64_t n) const {
    if (n >= values_.size()) return std::nullopt;
    if (is_forced(n)) return forced_values_[n];
    return values_[n];
}

// A write to a forced slot succeeds but changes nothing.
Result<> Memory::write_slot(std::uint64_t n, PlcValue value) {
    if (n >= values_.size()) return fail("Variable index " + std::to_string(n) + " out of range");
    if (!is_forced(n)) values_[n] = std::move(value);
    return Ok{};
}

namespace {
std::string not_found(std::string_view name) {
    return "Variable '" + std::string(name) + "' not found";
}
}  // namespace

Result<> Memory::set_variable_by_name(std::string_view name, PlcValue value) {
    auto slot = find_slot(name);
    if (!slot) return fail(not_found(name));
    return write_slot(*slot, std::move(value));
}

// The forcing tables are sized to the slot count on the first force. Forcing a forced slot
// replaces its value.
Result<> Memory::force_variable_by_name(std::string_view name, PlcValue value) {
    auto slot = find_slot(name);
    if (!slot) return fail(not_found(name));
    if (forced_.empty()) {
        forced_.assign(values_.size(), 0);
        forced_values_.resize(values_.size());
    }
    forced_[*slot] = 1;
    forced_values_[*slot] = std::move(value);
    return Ok{};
}

// Unknown or unforced names are ignored.
void Memory::unforce_variable_by_name(std::string_view name) {
    auto slot = find_slot(name);
    if (!slot || !is_forced(*slot)) return;
    forced_[*slot] = 0;
    forced_values_[*slot].reset();
}

void Memory::write_io(IoImage image, std::size_t index, PlcValue value) {
    // Indices past the image size are dropped without error.
    if (index >= kImageSize) return;
    images_[static_cast<std::size_t>(image)][index] = std::move(value);
}

// The slot must be in range, because there is no check here.
const PlcValue& Memory::watched_value(std::size_t slot) const {
    return is_forced(slot) && forced_values_[slot] ? *forced_values_[slot] : values_[slot];
}

WatchEntry Memory::watch_entry_of(std::size_t slot) const {
    // The type comes from the slot's own value, even when a forced value is shown.
    return WatchEntry{std::string(type_name_of(values_[slot])), watched_value(slot),
                      is_forced(slot) ? "forced" : "good"};
}

WatchEntry Memory::watch_entry(std::string_view name) const {
    auto slot = find_slot(name);
    // An unknown name gives type UNKNOWN, value Dint(0) and quality "bad".
    if (!slot) return WatchEntry{"UNKNOWN", PlcValue::Dint(0), "bad"};
    return watch_entry_of(*slot);
}

WatchedVariable WatchSnapshot::row(std::size_t i) const {
    return WatchedVariable{name(i), value(i), value_display_text(value(i)),
                           std::string(type_name(i)), std::string(quality(i))};
}

// The caller's buffers are reused. Each row byte packs the value kind together with the kForced
// flag.
void Memory::take_watch_snapshot(WatchSnapshot& into) const {
    const std::size_t n = values_.size();
    into.names_ = names_;
    into.values_.resize(n);
    into.rows_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A repeated name shows the first slot of that name.
        const std::size_t s = first_of_.empty() ? i : first_of_[i];
        into.values_[i] = watched_value(s);
        into.rows_[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(values_[s].kind()) |
                                                  (is_forced(s) ? WatchSnapshot::kForced : 0));
    }
}

// Takes a snapshot and expands every row into a full entry with its display text.
std::vector<WatchedVariable> Memory::watched_variables() const {
    WatchSnapshot snapshot;
    take_watch_snapshot(snapshot);
    std::vector<WatchedVariable> rows;
    rows.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) rows.push_back(snapshot.row(i));
    return rows;
}

}  // namespace brannox::rt
