// Variable memory: forcing, lookups by name, the watch table, display texts and plain JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "brannox/rt/text.hpp"
#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

using O = Opcode;

// Duplicate names stay separate slots with their own indices, so slot 2 holds the second a.
// read_slot past the end answers nothing, while write_slot past the end is an error naming the
// index.
TEST(Memory, SlotsByIndexAndName) {
    Memory m({{"a", PlcValue::Dint(1)}, {"b", PlcValue::Bool(false)}, {"a", PlcValue::Dint(3)}});
    EXPECT_EQ(m.read_slot(2), PlcValue::Dint(3));
    EXPECT_FALSE(m.read_slot(3).has_value());
    auto w = m.write_slot(5, PlcValue::Dint(0));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Variable index 5 out of range");
    ASSERT_TRUE(m.set_variable_by_name("a", PlcValue::Int(9)).ok());  // the first slot only
    EXPECT_EQ(m.own_value(0), PlcValue::Int(9));
    EXPECT_EQ(m.own_value(2), PlcValue::Dint(3));
    auto missing = m.set_variable_by_name("A", PlcValue::Int(1));  // case matters
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Variable 'A' not found");
    // An I/O image cell never written reads as Dint(0); a write at index 256 is dropped with no
    // error, and the output image stores any variant, even a string.
    EXPECT_EQ(m.read_io(IoImage::Memory, 255), PlcValue::Dint(0));
    m.write_io(IoImage::Memory, 256, PlcValue::Bool(true));  // ignored
    m.write_io(IoImage::Output, 3, PlcValue::String("x"));
    EXPECT_EQ(m.read_io(IoImage::Output, 3), PlcValue::String("x"));
}

// A force overrides what reads of the slot see, while the slot's own value is kept apart from it.
TEST(Memory, ForcingPinsTheSlot) {
    // x := FALSE every scan; y := x.
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Bool(false));
    const auto y = b.slot("y", PlcValue::Bool(false));
    b.op(O::PushBool, 0).op(O::StoreVar, x).op(O::LoadVar, x).op(O::StoreVar, y);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.vm_force_variable("x", PlcValue::Bool(true)).ok());
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Bool(true));  // LoadVar reads the force
    // x's own value is still FALSE, and its watch row carries the forced value with quality
    // forced.
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Bool(false));
    auto rows = vm.watched_variables();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (WatchedVariable{"x", PlcValue::Bool(true), "TRUE", "BOOL", "forced"}));
    EXPECT_EQ(rows[1], (WatchedVariable{"y", PlcValue::Bool(true), "TRUE", "BOOL", "good"}));

    // Forcing again replaces the value; the type name stays that of the own value.
    ASSERT_TRUE(vm.vm_force_variable("x", PlcValue::Real(2.5f)).ok());
    // The text 2.50 comes from the forced Real's two-decimal display.
    rows = vm.watched_variables();
    EXPECT_EQ(rows[0], (WatchedVariable{"x", PlcValue::Real(2.5f), "2.50", "BOOL", "forced"}));

    vm.vm_unforce_variable("x");
    vm.vm_unforce_variable("nope");  // ignored
    // After unforcing, the scan's store and load both go through the own value again, so y returns
    // to FALSE.
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Bool(false));
    EXPECT_EQ(vm.watched_variables()[0].quality, "good");
    // Unforcing an unknown name is silent, but forcing one is an error.
    auto missing = vm.vm_force_variable("nope", PlcValue::Dint(1));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Variable 'nope' not found");
}

// A StoreVar to a forced slot is dropped, not deferred: the input 8 loaded in the forced scan is
// lost, and the slot keeps 4 until a scan after the unforce stores again.
TEST(Memory, StoresToAForcedSlotAreDropped) {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(4));
    b.op(O::LoadIo, 0).op(O::StoreVar, x);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.vm_force_variable("x", PlcValue::Dint(100)).ok());
    vm.write_io(IoImage::Input, 0, PlcValue::Dint(8));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(4));  // the own value from before
    vm.vm_unforce_variable("x");
    // Right after unforcing, the watch shows the own value 4, not the forced 100.
    EXPECT_EQ(vm.watched_variables()[0].value, PlcValue::Dint(4));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(8));
}

// Both rows of a repeated name show the first slot, type included, so row 1 reads DINT and 1
// though its own slot holds INT 2. An unknown name gives a placeholder row of type UNKNOWN,
// Dint(0) and quality bad.
TEST(Memory, WatchRowsOfRepeatedNamesShowTheFirstSlot) {
    Memory m({{"_case_sel", PlcValue::Dint(1)}, {"_case_sel", PlcValue::Int(2)}});
    auto rows = m.watched_variables();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].value, PlcValue::Dint(1));
    EXPECT_EQ(rows[1].type_name, "DINT");
    auto unknown = m.watch_entry("zz");
    EXPECT_EQ(unknown.type_name, "UNKNOWN");
    EXPECT_EQ(unknown.value, PlcValue::Dint(0));
    EXPECT_EQ(unknown.quality, "bad");
}

TEST(Memory, ManySlotsFindTheFirstOfEachName) {
    // Names repeating after a while, with a first repeat late in the list: every lookup and
    // every watch row goes to the first slot of the name.
    std::vector<stc::VariableSlot> slots;
    for (int i = 0; i < 5000; ++i)
        slots.push_back({"v" + std::to_string(i % 1700), PlcValue::Dint(i)});
    Memory m(std::move(slots));
    ASSERT_EQ(m.slot_count(), 5000u);
    for (int i = 0; i < 1700; ++i) EXPECT_EQ(m.find_slot("v" + std::to_string(i)), i);
    // v1700 never occurs because i mod 1700 stays below 1700.
    EXPECT_FALSE(m.find_slot("v1700").has_value());
    EXPECT_FALSE(m.find_slot("").has_value());
    const auto rows = m.watched_variables();
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows[1699].value, PlcValue::Dint(1699));
    EXPECT_EQ(rows[1700].value, PlcValue::Dint(0));
    // Slot 4999 is named v1599 (4999 mod 1700), so its row shows slot 1599's value.
    EXPECT_EQ(rows[4999].value, PlcValue::Dint(4999 % 1700));
    // Forcing by name takes the first slot of the name, as every lookup here does.
    ASSERT_TRUE(m.force_variable_by_name("v3", PlcValue::Dint(-1)).ok());
    EXPECT_TRUE(m.is_forced(3));
    EXPECT_FALSE(m.is_forced(1703));  // a later slot of the name stays free
    EXPECT_EQ(m.read_slot(3), PlcValue::Dint(-1));
    EXPECT_EQ(m.watched_variables()[1703].quality, "forced");  // shows the first slot
    m.unforce_variable_by_name("v3");
    // Unforcing brings back the own value, which the force never changed.
    EXPECT_EQ(m.read_slot(3), PlcValue::Dint(3));
}

// Snapshot rows must equal watched_variables row for row, rows of repeated names included.
TEST(Memory, WatchSnapshotGivesTheRowsOfTheWatchTable) {
    Memory m({{"a", PlcValue::Dint(1)},
              {"s", PlcValue::String("txt")},
              {"a", PlcValue::Int(2)},
              {"r", PlcValue::Real(1.5f)}});
    ASSERT_TRUE(m.force_variable_by_name("r", PlcValue::Bool(true)).ok());
    ASSERT_TRUE(m.force_variable_by_name("a", PlcValue::Dint(7)).ok());
    // Taken into a snapshot of a larger, older table: its rows must not linger.
    Memory bigger({{"x", PlcValue::Dint(0)},
                   {"y", PlcValue::Dint(0)},
                   {"z", PlcValue::Dint(0)},
                   {"w", PlcValue::Dint(0)},
                   {"v", PlcValue::Dint(0)}});
    WatchSnapshot snap;
    // Filling the snapshot from a five-row table first checks that a later fill with four rows
    // leaves no fifth row behind.
    bigger.take_watch_snapshot(snap);
    m.take_watch_snapshot(snap);
    auto rows = m.watched_variables();
    ASSERT_EQ(snap.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(snap.row(i), rows[i]) << i;
    // Row 2 is the second a, but it shows the first slot's forced Dint(7) and DINT type; row 3
    // keeps the type REAL though its forced value is a Bool.
    EXPECT_EQ(rows[2], (WatchedVariable{"a", PlcValue::Dint(7), "7", "DINT", "forced"}));
    EXPECT_EQ(rows[3], (WatchedVariable{"r", PlcValue::Bool(true), "TRUE", "REAL", "forced"}));

    // A snapshot keeps the values of its moment.
    ASSERT_TRUE(m.set_variable_by_name("s", PlcValue::String("new")).ok());
    m.unforce_variable_by_name("a");
    // The snapshot holds copies: slot 1 still reads txt and slot 0 still reads forced after the
    // change and the unforce.
    EXPECT_EQ(snap.value(1), PlcValue::String("txt"));
    EXPECT_EQ(snap.quality(0), "forced");
    EXPECT_EQ(m.watched_variables()[0].quality, "good");
}

// Reals show two rounded decimals (3.14159 gives 3.14), with NaN and -inf spelled out; Time gets
// an ms suffix, strings single quotes, arrays brackets and structs name:=value pairs.
TEST(Memory, DisplayTexts) {
    const std::vector<std::pair<PlcValue, std::string>> cases = {
        {PlcValue::Bool(false), "FALSE"},
        {PlcValue::Byte(255), "255"},
        {PlcValue::Int(-3), "-3"},
        {PlcValue::Dword(4294967295u), "4294967295"},
        {PlcValue::Real(2.5f), "2.50"},
        {PlcValue::Real(3.14159f), "3.14"},
        {PlcValue::Real(NAN), "NaN"},
        {PlcValue::Real(-INFINITY), "-inf"},
        {PlcValue::Time(1500), "1500ms"},
        {PlcValue::String("abc"), "'abc'"},
        {PlcValue::Enum("Red"), "Red"},
        {PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}), "[1, 2]"},
        {PlcValue::Array({}), "[]"},
        {PlcValue::Struct({{"a", PlcValue::Bool(true)}, {"b", PlcValue::Int(-3)}}),
         "(a:=TRUE, b:=-3)"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value_display_text(value), text);
}

// Time goes out as its bare millisecond count. Reals are widened to double, so 0.1f prints as
// 0.10000000149011612, whole values keep .0, and NaN and infinity become null. Struct keys come
// out sorted, and a repeated member keeps its later value, b as 3.
TEST(PlainJson, Values) {
    const std::vector<std::pair<PlcValue, std::string>> cases = {
        {PlcValue::Bool(true), "true"},
        {PlcValue::Dword(4294967295u), "4294967295"},
        {PlcValue::Int(-5), "-5"},
        {PlcValue::Time(1500), "1500"},
        {PlcValue::Real(2.5f), "2.5"},
        {PlcValue::Real(1.0f), "1.0"},
        {PlcValue::Real(0.1f), "0.10000000149011612"},
        {PlcValue::Real(NAN), "null"},
        {PlcValue::Real(INFINITY), "null"},
        {PlcValue::String("a\"b"), "\"a\\\"b\""},
        {PlcValue::Enum("Red"), "\"Red\""},
        {PlcValue::Array({PlcValue::Dint(1), PlcValue::Bool(false)}), "[1,false]"},
        {PlcValue::Struct(
             {{"b", PlcValue::Int(1)}, {"a", PlcValue::Int(2)}, {"b", PlcValue::Int(3)}}),
         "{\"a\":2,\"b\":3}"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_json(value), text);
}

// The list covers both zeros, small and large exponents, a value near the float maximum, and
// 16777217, which a float cannot hold and stores as 16777216.
TEST(PlainJson, RealsAreWrittenAsTheJsonWriterWritesDoubles) {
    for (float f : {0.0f, -0.0f, 1e-5f, 1.5e-5f, 1e-4f, 123.456f, 1e15f, 1e16f, 3e38f, -7.25f,
                    16777217.0f, 0.3f, 1e20f, 12345.5f}) {
        const std::string ours = plain_json(PlcValue::Real(f));
        const std::string theirs = nlohmann::json(static_cast<double>(f)).dump();
        EXPECT_EQ(ours, theirs) << f;
    }
}

}  // namespace
}  // namespace brannox::rt::testing
