#pragma once
// Hash maps keyed by names, looked up with string views without building a string first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brannox::frontend {

// FNV-1a: names are short, so a simple byte-wise hash beats the general-purpose one. Not
// noexcept on purpose: libstdc++ then keeps each key's hash in its node, so a look-up compares
// hashes before names and never hashes a stored key again.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};
struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEq>;

// The bytes of a name of at most 8 bytes as one number, the first byte lowest.
constexpr std::uint64_t packed_name(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size() && i < 8; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
}

// A fixed table from short names (1 to 8 bytes, as packed_name gives them) to values, for the
// words looked up once per declaration: a look-up is one multiplication and one comparison. The
// multiplier is chosen when the table is made so that every name has a slot of its own.
template <class V>
class PackedNameTable {
  public:
    struct Entry {
        std::string_view name;
        V value;
    };

    // Names longer than 8 bytes are left out; `none` is what a look-up of any other name gives.
    template <std::size_t N>
    constexpr PackedNameTable(const Entry (&entries)[N], V none) : none_(none) {
        for (std::uint64_t candidate = 0x9E3779B97F4A7C15ull;; candidate += 0x2545F4914F6CDD1Eull) {
            multiplier_ = candidate | 1;
            for (Slot& slot : slots_) slot = Slot{0, none};
            bool distinct = true;
            for (const Entry& e : entries) {
                if (e.name.empty() || e.name.size() > 8) continue;
                Slot& slot = slots_[index(packed_name(e.name))];
                if (slot.key != 0) {
                    distinct = false;
                    break;
                }
                slot = Slot{packed_name(e.name), e.value};
            }
            if (distinct) return;
        }
    }

    // `key` is packed_name of the name looked up (0 finds nothing).
    constexpr V find(std::uint64_t key) const {
        const Slot& slot = slots_[index(key)];
        return slot.key == key && key != 0 ? slot.value : none_;
    }

  private:
    static constexpr unsigned kSlotBits = 7;
    struct Slot {
        std::uint64_t key = 0;
        V value{};
    };
    constexpr std::size_t index(std::uint64_t key) const {
        return static_cast<std::size_t>((key * multiplier_) >> (64 - kSlotBits));
    }

    Slot slots_[std::size_t{1} << kSlotBits]{};
    std::uint64_t multiplier_ = 0;
    V none_{};
};

// Slots of the open-addressing indexes below for `count` names: a power of two, at least 16,
// with at most seven of every eight slots in use. Every slot of an index is written when it is
// made, so a fuller index is fresh memory saved (a large program's tables hold tens of
// thousands of names); the slots are eight bytes, so the longer probe runs stay within a cache
// line or two.
constexpr std::size_t name_index_slots(std::size_t count) {
    std::size_t size = 16;
    while (size - size / 8 < count) size *= 2;
    return size;
}

// A map from names to values for the large tables of one compile (a POU's symbols, its
// variables and block instances): the entries lie in one array in insertion order and an
// open-addressing index of (hash, position) pairs finds them, so defining a name allocates
// nothing of its own and a look-up compares stored hashes before names. Iterators are entry
// pointers, valid until the next insertion. `Key` is std::string, or std::string_view when the
// names belong to something that outlives the map (the syntax tree of the declarations).
// An index of names that live elsewhere, each found by its number (a position in a list of
// symbols or of variable slots): the index keeps only (hash, number) pairs, eight bytes per slot
// and at most seven eighths of the slots in use, and `name_of(number)` gives the name to compare.
class FlatNameIndex {
  public:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    std::size_t size() const { return count_; }

    // Room for `count` names in all without regrowing.
    void reserve(std::size_t count) { grow(count); }

    // The number of `name`, or kNone.
    template <class NameOf>
    std::uint32_t find(std::string_view name, const NameOf& name_of) const {
        if (slots_.empty()) return kNone;
        const auto hash = static_cast<std::uint32_t>(NameHash{}(name));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.number == kNone) return kNone;
            if (s.hash == hash && std::string_view(name_of(s.number)) == name) return s.number;
        }
    }

    // Adds `name` with `number` unless the name is there; gives the name's number and whether
    // it is new. With `replace`, a name already there takes the new number.
    template <class NameOf>
    std::pair<std::uint32_t, bool> insert(std::string_view name, std::uint32_t number,
                                          const NameOf& name_of, bool replace = false) {
        const auto hash = static_cast<std::uint32_t>(NameHash{}(name));
        if (!slots_.empty()) {
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
                Slot& s = slots_[i];
                if (s.number == kNone) break;
                if (s.hash == hash && std::string_view(name_of(s.number)) == name) {
                    if (!replace) return {s.number, false};
                    s.number = number;
                    return {number, false};
                }
            }
        }
        if (count_ + 1 > slots_.size() - slots_.size() / 8) grow(count_ + 1);
        place(hash, number);
        ++count_;
        return {number, true};
    }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t number = kNone;
    };

    void place(std::uint32_t hash, std::uint32_t number) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].number != kNone) i = (i + 1) & mask;
        slots_[i] = Slot{hash, number};
    }
    // Room for `count` names. A slot's place depends on the low bits of the hash
    // alone, which the slot keeps, so regrowing needs no name.
    void grow(std::size_t count) {
        const std::size_t size = name_index_slots(count);
        if (size <= slots_.size()) return;
        std::vector<Slot> old(size, Slot{});
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.number != kNone) place(s.hash, s.number);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

template <class V, class Key = std::string>
class FlatNameMap {
  public:
    using value_type = std::pair<Key, V>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    iterator begin() { return entries_.data(); }
    iterator end() { return entries_.data() + entries_.size(); }
    const_iterator begin() const { return entries_.data(); }
    const_iterator end() const { return entries_.data() + entries_.size(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Room for `count` entries in all without moving the entries or regrowing the index.
    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (name_index_slots(count) > slots_.size()) rebuild(count);
    }

    iterator find(std::string_view name) {
        const std::size_t at = position(name, NameHash{}(name));
        return at == kNone ? end() : begin() + at;
    }
    const_iterator find(std::string_view name) const {
        const std::size_t at = position(name, NameHash{}(name));
        return at == kNone ? end() : begin() + at;
    }
    std::size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }

    // Inserts (name, value) unless the name is there; the entry and whether it is new.
    template <class K>
    std::pair<iterator, bool> try_emplace(K&& name, V value = V{}) {
        const std::string_view view(name);
        const std::size_t hash = NameHash{}(view);
        if (const std::size_t at = position(view, hash); at != kNone)
            return {begin() + at, false};
        if (entries_.size() + 1 > slots_.size() - slots_.size() / 8) rebuild(entries_.size() + 1);
        entries_.emplace_back(Key(std::forward<K>(name)), std::move(value));
        place(hash, entries_.size() - 1);
        return {end() - 1, true};
    }
    V& operator[](std::string_view name) {
        if constexpr (std::is_same_v<Key, std::string_view>)
            return try_emplace(name).first->second;
        else
            return try_emplace(std::string(name)).first->second;
    }

  private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t entry = 0;  // position + 1; 0 marks a free slot
    };

    std::size_t position(std::string_view name, std::size_t hash) const {
        if (slots_.empty()) return kNone;
        const std::size_t mask = slots_.size() - 1;
        const auto short_hash = static_cast<std::uint32_t>(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return kNone;
            if (s.hash == short_hash && std::string_view(entries_[s.entry - 1].first) == name)
                return s.entry - 1;
        }
    }
    void place(std::size_t hash, std::size_t entry) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].entry != 0) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(entry + 1)};
    }
    // An index with room for `count` entries, filled again from the entries.
    void rebuild(std::size_t count) {
        const std::size_t size = name_index_slots(count);
        if (size <= slots_.size()) return;
        slots_.assign(size, Slot{});
        for (std::size_t k = 0; k < entries_.size(); ++k)
            place(NameHash{}(std::string_view(entries_[k].first)), k);
    }

    std::vector<value_type> entries_;
    std::vector<Slot> slots_;
};

}  // namespace brannox::frontend
