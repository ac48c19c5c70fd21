#pragma once
// Variable memory of a running program: one slot per variable with its forcing state, the input,
// output and memory images, lookups by name and the watch table.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/stc/program.hpp"
#include "brannox/stc/value.hpp"
#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::rt {

using stc::PlcValue;

inline constexpr std::size_t kImageSize = 256;

enum class IoImage : std::uint8_t { Input, Output, Memory };

// One row of the watch table.
struct WatchedVariable {
    std::string name;
    PlcValue value;  // the forced value while the variable is forced, else the slot's own value
    std::string display_value;
    std::string type_name;  // by the variant of the slot's own value: "BOOL" ... "ENUM"
    std::string quality;    // "forced" or "good" ("bad" only from watch_entry of an unknown name)
    friend bool operator==(const WatchedVariable&, const WatchedVariable&) = default;
};

struct WatchEntry {
    std::string type_name;
    PlcValue value;
    std::string quality;
};

// "BOOL", "BYTE", "INT", "DINT", "REAL", "TIME", "STRING", "WORD", "DWORD", "ARRAY", "STRUCT",
// "ENUM".
std::string_view type_name_of(stc::ValueKind kind);
inline std::string_view type_name_of(const PlcValue& value) { return type_name_of(value.kind()); }

// Display text of the watch table: TRUE, 42, 2.50, 1500ms, 'abc', Red, [1, 2], (a:=TRUE, b:=-3).
std::string value_display_text(const PlcValue& value);
void append_display_text(std::string& out, const PlcValue& value);

class Vm;
class Memory;

// The watch table as of one moment, row for row what watched_variables() gives then, but cheap
// to take once per cycle: the values are shared (not deep copies), the names are the machine's
// own list, and the texts (display value, JSON) are left to whoever reads the rows, on whichever
// thread. Taking a snapshot into an old one reuses its buffers.
class WatchSnapshot {
  public:
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const std::string& name(std::size_t i) const { return (*names_)[i].name; }
    // The forced value while the variable is forced, else its own value.
    const PlcValue& value(std::size_t i) const { return values_[i]; }
    // By the variant of the variable's own value (also while forced to another one).
    std::string_view type_name(std::size_t i) const {
        return type_name_of(static_cast<stc::ValueKind>(rows_[i] & kKindMask));
    }
    std::string_view quality(std::size_t i) const { return rows_[i] & kForced ? "forced" : "good"; }
    WatchedVariable row(std::size_t i) const;

  private:
    friend class Memory;
    static constexpr std::uint8_t kForced = 0x80, kKindMask = 0x7f;
    std::shared_ptr<const std::vector<stc::VariableSlot>> names_;  // the machine's, by name
    std::vector<PlcValue> values_;
    std::vector<std::uint8_t> rows_;  // the own value's kind, | kForced while forced
};

class Memory {
  public:
    Memory() = default;
    // Takes over the program's slots in their order; nothing forced; the images hold Dint 0.
    explicit Memory(std::vector<stc::VariableSlot> slots);

    std::size_t slot_count() const { return values_.size(); }
    const std::string& slot_name(std::size_t n) const { return (*names_)[n].name; }
    // The slot's own value (never the forced value).
    const PlcValue& own_value(std::size_t n) const { return values_[n]; }
    bool is_forced(std::size_t n) const { return n < forced_.size() && forced_[n] != 0; }
    const std::optional<PlcValue>& forced_value(std::size_t n) const;
    // The first slot of exactly this name.
    std::optional<std::size_t> find_slot(std::string_view name) const;

    // What LoadVar reads: the forced value of a forced slot, else the slot's own value; absent
    // for a slot number beyond the list.
    std::optional<PlcValue> read_slot(std::uint64_t n) const;
    // What StoreVar does: a forced slot drops the value and succeeds.
    // Error: "Variable index {} out of range".
    Result<> write_slot(std::uint64_t n, PlcValue value);
    // The first slot of that name, as write_slot. Error: "Variable '{}' not found".
    Result<> set_variable_by_name(std::string_view name, PlcValue value);
    // Pins the first slot of that name to the value; the own value is kept apart.
    // Error: "Variable '{}' not found".
    Result<> force_variable_by_name(std::string_view name, PlcValue value);
    // Releases the force of the first slot of that name; unknown names are ignored.
    void unforce_variable_by_name(std::string_view name);

    const PlcValue& read_io(IoImage image, std::size_t index) const {
        return images_[static_cast<std::size_t>(image)][index];
    }
    // Replaces an image element; indices of 256 or more are ignored.
    void write_io(IoImage image, std::size_t index, PlcValue value);

    // Type name, value and quality of the first slot of that name; an unknown name gives
    // ("UNKNOWN", Dint 0, "bad").
    WatchEntry watch_entry(std::string_view name) const;
    // One row per slot in slot order; a slot whose name belongs to an earlier slot shows that
    // earlier slot. Linear in the number of slots.
    std::vector<WatchedVariable> watched_variables() const;
    // The same rows as a snapshot, written into `into` (whose buffers are reused).
    void take_watch_snapshot(WatchSnapshot& into) const;

  private:
    friend class Vm;
    WatchEntry watch_entry_of(std::size_t slot) const;
    // The forced value of a forced slot, else the slot's own value.
    const PlcValue& watched_value(std::size_t slot) const;

    // The program's slots as they came, for their names (their values are moved into values_):
    // never changed after construction, so snapshots share them.
    std::shared_ptr<const std::vector<stc::VariableSlot>> names_ =
        std::make_shared<const std::vector<stc::VariableSlot>>();
    // Written whole as the machine is built: their pages are faulted in at once.
    std::vector<PlcValue, sysmem::PrefaultedAllocator<PlcValue>> values_;
    // Per slot, both empty until the first force.
    std::vector<std::uint8_t> forced_;
    std::vector<std::optional<PlcValue>> forced_values_;
    std::array<std::array<PlcValue, kImageSize>, 3> images_;
    // The first slot of each name, by the name's hash: an open table of slot + 1 (0: free),
    // at most half full.
    std::vector<std::uint32_t, sysmem::PrefaultedAllocator<std::uint32_t>> name_index_;
    // Slot -> the first slot of its name; empty while no name repeats.
    std::vector<std::uint32_t> first_of_;
};

}  // namespace brannox::rt
