/*
 * Implements PlcValue, a tagged value whose kind_ decides how bits_ is read: scalar kinds keep
 * their payload in bits_, while String, Enum, Array and Struct keep the address of a node derived
 * from detail::HeapNode. The construction functions allocate that node, and destroy() frees it
 * through the node type that matches the kind. Readers see the node's contents, or a static empty
 * object when the kind does not match. The *_mut functions first force the wanted kind and then
 * call make_unique, so a write never reaches a node that another value still holds. Equality and
 * the debug printer recurse through nested arrays and structures.
 */
#include "brannox/stc/value.hpp"

#include <cstring>

#include "brannox/stc/float_text.hpp"

namespace brannox::stc {

namespace detail {
// Heap node for Struct values; the ordered field list lives here, so copies of the value can share
// one list until one of them is written.
struct StructNode : HeapNode {
    std::vector<StructField> fields;
};
}  // namespace detail

namespace {
// Shared empty objects that the read accessors return by reference when a value is not of the
// matching kind, so callers never get a dangling reference.
const std::string kEmptyText;
const std::vector<PlcValue> kEmptyItems;
const std::vector<StructField> kEmptyFields;
}  // namespace

// Every enumerator has a case; the trailing "?" covers only a kind value outside the declared
// enumerators.
std::string_view value_kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Bool:
            return "Bool";
        case ValueKind::Byte:
            return "Byte";
        case ValueKind::Int:
            return "Int";
        case ValueKind::Dint:
            return "Dint";
        case ValueKind::Real:
            return "Real";
        case ValueKind::Time:
            return "Time";
        case ValueKind::String:
            return "String";
        case ValueKind::Word:
            return "Word";
        case ValueKind::Dword:
            return "Dword";
        case ValueKind::Array:
            return "Array";
        case ValueKind::Struct:
            return "Struct";
        case ValueKind::Enum:
            return "Enum";
    }
    return "?";
}

// The node address is stored as the HeapNode base pointer, so node() can read it back as HeapNode
// no matter which node type was allocated.
PlcValue PlcValue::String(std::string text) {
    auto* n = new detail::TextNode;
    n->text = std::move(text);
    PlcValue v;
    v.kind_ = ValueKind::String;
    v.bits_ = reinterpret_cast<std::uint64_t>(static_cast<detail::HeapNode*>(n));
    return v;
}

// Reuses String's TextNode and changes only the tag, which is why destroy, make_unique and
// operator== treat Enum and String alike.
PlcValue PlcValue::Enum(std::string name) {
    PlcValue v = String(std::move(name));
    v.kind_ = ValueKind::Enum;
    return v;
}

PlcValue PlcValue::Array(std::vector<PlcValue> items) {
    auto* n = new detail::ArrayNode;
    n->items = std::move(items);
    PlcValue v;
    v.kind_ = ValueKind::Array;
    v.bits_ = reinterpret_cast<std::uint64_t>(static_cast<detail::HeapNode*>(n));
    return v;
}

PlcValue PlcValue::Struct(std::vector<StructField> fields) {
    auto* n = new detail::StructNode;
    n->fields = std::move(fields);
    PlcValue v;
    v.kind_ = ValueKind::Struct;
    v.bits_ = reinterpret_cast<std::uint64_t>(static_cast<detail::HeapNode*>(n));
    return v;
}

// Deletes through the concrete node type for the kind, so the node's text, items or fields are
// freed with it; scalar kinds own nothing and fall through.
void PlcValue::destroy() noexcept {
    switch (kind_) {
        case ValueKind::String:
        case ValueKind::Enum:
            delete static_cast<detail::TextNode*>(node());
            break;
        case ValueKind::Array:
            delete static_cast<detail::ArrayNode*>(node());
            break;
        case ValueKind::Struct:
            delete static_cast<detail::StructNode*>(node());
            break;
        default:
            break;
    }
}

const std::string& PlcValue::no_text() noexcept { return kEmptyText; }
const std::vector<PlcValue>& PlcValue::no_items() noexcept { return kEmptyItems; }
// Any non-Struct value yields the shared empty list, so iterating fields() of an Int simply does
// nothing.
const std::vector<StructField>& PlcValue::fields() const noexcept {
    if (kind_ != ValueKind::Struct) return kEmptyFields;
    return static_cast<const detail::StructNode*>(node())->fields;
}

// Precondition: the value must already be a heap kind, because node() is dereferenced before the
// switch; the *_mut callers below make sure of this. A count of 1 means this value is the only
// holder, so it can be written in place. Otherwise a fresh node with copied contents replaces this
// value's node, and the other holders keep the original. The acquire load makes writes by holders
// that have since let go visible before the in-place write.
void PlcValue::make_unique() {
    if (node()->refs.load(std::memory_order_acquire) == 1) return;
    PlcValue copy;
    switch (kind_) {
        case ValueKind::String:
            copy = String(text());
            break;
        case ValueKind::Enum:
            copy = Enum(text());
            break;
        case ValueKind::Array:
            copy = Array(items());
            break;
        case ValueKind::Struct:
            copy = Struct(fields());
            break;
        default:
            return;
    }
    *this = std::move(copy);
}

// A value of any other kind is first replaced by an empty String, which also drops its old
// payload; an Enum keeps its kind. The reference stays valid only until this value is assigned or
// destroyed.
std::string& PlcValue::text_mut_slow() {
    if (kind_ != ValueKind::String && kind_ != ValueKind::Enum) *this = String({});
    make_unique();
    return static_cast<detail::TextNode*>(node())->text;
}
// Same pattern as the text case: a non-Array becomes an empty Array, then make_unique gives it a
// private item list.
std::vector<PlcValue>& PlcValue::items_mut_slow() {
    if (kind_ != ValueKind::Array) *this = Array({});
    make_unique();
    return static_cast<detail::ArrayNode*>(node())->items;
}
// Same pattern as the text case: a non-Struct becomes an empty Struct before make_unique, so the
// returned list is never shared.
std::vector<StructField>& PlcValue::fields_mut() {
    if (kind_ != ValueKind::Struct) *this = Struct({});
    make_unique();
    return static_cast<detail::StructNode*>(node())->fields;
}

// Kinds must match exactly, so Int(1) differs from Dint(1) and String("a") differs from Enum("a").
// Scalars compare raw bits. Two heap values holding the same node are equal at once; otherwise
// their contents are compared, recursing through nested items and fields.
bool operator==(const PlcValue& a, const PlcValue& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (!a.is_heap()) return a.bits_ == b.bits_;
    if (a.bits_ == b.bits_) return true;
    switch (a.kind_) {
        case ValueKind::String:
        case ValueKind::Enum:
            return a.text() == b.text();
        case ValueKind::Array:
            return a.items() == b.items();
        case ValueKind::Struct:
            return a.fields() == b.fields();
        default:
            return false;
    }
}

void append_debug_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static const char* hex = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
                out.push_back('}');
            } else {
                out.push_back(static_cast<char>(c));
            }
    }
}

void append_quoted_debug(std::string& out, std::string_view s) {
    out.push_back('"');
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so they do not fall into the
    // below-0x20 escape branch.
    for (unsigned char c : s) append_debug_byte(out, c);
    out.push_back('"');
}

// Writes the kind name around the payload and recurses for nested values. For example, an Array of
// Int 1 and 2 prints as Array([Int(1), Int(2)]), and a Struct with field x = Int 5 prints as
// Struct([("x", Int(5))]).
void append_debug_text(std::string& out, const PlcValue& v) {
    out += value_kind_name(v.kind());
    out.push_back('(');
    switch (v.kind()) {
        case ValueKind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case ValueKind::Byte:
            // Byte goes through std::to_string, so it prints as a number rather than as a
            // character.
            out += std::to_string(v.as_byte());
            break;
        case ValueKind::Int:
            out += std::to_string(v.as_int());
            break;
        case ValueKind::Dint:
            out += std::to_string(v.as_dint());
            break;
        case ValueKind::Time:
            out += std::to_string(v.as_time());
            break;
        case ValueKind::Word:
            out += std::to_string(v.as_word());
            break;
        case ValueKind::Dword:
            out += std::to_string(v.as_dword());
            break;
        case ValueKind::Real:
            append_real_text(out, v.as_real());
            break;
        case ValueKind::String:
        case ValueKind::Enum:
            append_quoted_debug(out, v.text());
            break;
        case ValueKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_debug_text(out, e);
            }
            out.push_back(']');
            break;
        }
        // Each field prints as a pair of its quoted name and its value, using the same bracket
        // style as arrays.
        case ValueKind::Struct: {
            out.push_back('[');
            bool first = true;
            for (const auto& f : v.fields()) {
                if (!first) out += ", ";
                first = false;
                out.push_back('(');
                append_quoted_debug(out, f.name);
                out += ", ";
                append_debug_text(out, f.value);
                out.push_back(')');
            }
            out.push_back(']');
            break;
        }
    }
    out.push_back(')');
}

// Starts from an empty string each call; append_debug_text is the form to use when building onto
// existing text.
std::string plc_value_debug_text(const PlcValue& value) {
    std::string out;
    append_debug_text(out, value);
    return out;
}

}  // namespace brannox::stc
