"""End-to-end: debugger, watch and force commands of the local simulation, over the HTTP road."""

import struct
import time
import unittest

from ipc_harness import PlcServer

# Lines 8 and 9 hold code; line 2 holds none.
PROGRAM = """PROGRAM Main
VAR
    counter : DINT := 0;
    flag : BOOL := FALSE;
    level : REAL := 0.5;
    label : STRING := 'idle';
END_VAR
counter := counter + 1;
flag := NOT flag;
END_PROGRAM
"""

STRUCTS = """TYPE Pair :
STRUCT
    b : INT;
    a : DINT;
END_STRUCT;
END_TYPE

PROGRAM Main
VAR
    pair : Pair;
    big : DWORD := 4294967295;
END_VAR
pair.a := 3;
pair.b := 4;
END_PROGRAM
"""


def single(x):
    """The single-precision value nearest x, as a double."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


class DebuggerTest(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer()
        self.ev = self.plc.events

    def tearDown(self):
        self.plc.close()

    def test_without_machine(self):
        p = self.plc
        p.compile(PROGRAM)  # a compile alone builds no machine
        for cmd, args in (("set_breakpoint", {"line": 8}), ("clear_breakpoint", {"line": 8}),
                          ("continue_execution", {}), ("step_instruction", {})):
            with self.subTest(cmd=cmd):
                self.assertEqual(p.error_of(cmd, args), "No runtime. Compile first.")
        self.assertEqual(p.call("get_breakpoints"), [])
        self.assertIsNone(p.call("get_current_pc_line"))
        for bad in (-1, "8", 4294967296, 1.5):
            with self.subTest(line=bad):
                self.assertIn("line", p.error_of("set_breakpoint", line=bad))

    def test_breakpoints_continue_and_step(self):
        p = self.plc
        p.compile(PROGRAM)
        p.call("plc_step")  # builds the machine
        self.assertIsNone(p.call("set_breakpoint", line=9))
        p.call("set_breakpoint", line=8)
        p.call("set_breakpoint", line=9)
        p.call("set_breakpoint", line=2)  # no code on that line: nothing added
        self.assertEqual(p.call("get_breakpoints"), [8, 9])

        for line in (8, 9):
            mark = self.ev.mark()
            reply = p.call("continue_execution")
            self.assertEqual(reply, {"state": "paused", "current_line": line})
            evs = self.ev.wait_count(mark, lambda e: True, 2)
            self.assertEqual([e.name for e in evs], ["watch-update", "breakpoint-hit"])
            self.assertEqual(evs[1].payload, reply)
            self.assertEqual(p.call("get_current_pc_line"), line)

        # a step always reports where it stopped
        mark = self.ev.mark()
        before = p.watch()["flag"]["value"]
        reply = p.call("step_instruction")
        self.assertEqual(reply["state"], "paused")
        evs = self.ev.wait_count(mark, lambda e: True, 2)
        self.assertEqual([e.name for e in evs], ["watch-update", "breakpoint-hit"])
        self.assertEqual(evs[1].payload, reply)
        self.assertEqual(p.call("get_current_pc_line"), reply["current_line"])
        steps = 0
        while p.watch()["flag"]["value"] == before and steps < 20:
            p.call("step_instruction")
            steps += 1
        self.assertLess(steps, 20, "stepping never executed the statement")

        # without breakpoints a continue runs to the end: "stopped", no breakpoint-hit
        p.call("clear_breakpoint", line=8)
        p.call("clear_breakpoint", line=9)
        p.call("clear_breakpoint", line=9)
        self.assertEqual(p.call("get_breakpoints"), [])
        mark = self.ev.mark()
        reply = p.call("continue_execution")
        self.assertEqual(reply["state"], "stopped")
        time.sleep(0.1)
        self.assertEqual([e.name for e in self.ev.since(mark)], ["watch-update"])

    def test_scan_ends_at_breakpoint(self):
        p = self.plc
        p.compile(PROGRAM)
        p.call("plc_step")
        p.call("set_breakpoint", line=9)
        mark = self.ev.mark()
        p.call("plc_run", {"config": {"scan_cycle_ms": 10, "max_cycle_ms": 1000}})
        # plc_run built a new machine: the breakpoint is gone and scans run whole
        self.ev.wait_count(mark, lambda e: e.name == "runtime-state", 3)
        self.assertEqual(p.call("get_breakpoints"), [])
        p.call("set_breakpoint", line=9)
        time.sleep(0.1)
        flag = p.watch()["flag"]["value"]
        mark = self.ev.mark()
        self.ev.wait_count(mark, lambda e: e.name == "runtime-state"
                           and e.payload["state"] == "running", 3)
        # every scan now ends before line 9, so flag no longer toggles
        self.assertEqual(p.watch()["flag"]["value"], flag)
        p.call("plc_stop")


class WatchForceTest(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer()
        self.ev = self.plc.events

    def tearDown(self):
        self.plc.close()

    def test_without_machine(self):
        p = self.plc
        self.assertEqual(p.call("get_watched_variables"), [])
        self.assertEqual(p.error_of("force_variable", name="counter", value=1),
                         "Runtime not running")
        self.assertEqual(p.error_of("unforce_variable", name="counter"), "Runtime not running")

    def test_force_conversions_and_release(self):
        p = self.plc
        p.compile(PROGRAM)
        p.call("plc_step")
        rows = p.call("get_watched_variables")
        self.assertEqual([list(r.keys()) for r in rows][0], ["name", "value", "type_name",
                                                             "quality"])
        self.assertEqual({r["name"]: r["value"] for r in rows},
                         {"counter": 1, "flag": True, "level": 0.5, "label": "idle"})

        cases = [  # (json value, plain value read back, tagged value in watch-update)
            (True, True, {"Bool": True}),
            (5, 5, {"Dint": 5}),
            (4294967297, 1, {"Dint": 1}),
            (2147483648, -2147483648, {"Dint": -2147483648}),
            (-1, -1, {"Dint": -1}),
            (-4294967297, -1, {"Dint": -1}),
            (3.7, single(3.7), {"Real": single(3.7)}),
            (18446744073709551615, 2.0 ** 64, {"Real": 2.0 ** 64}),
            ("abc", "abc", {"String": "abc"}),
            (None, 0, {"Dint": 0}),
            ([1, 2], 0, {"Dint": 0}),
            ({"x": 1}, 0, {"Dint": 0}),
        ]
        for value, plain, tagged in cases:
            with self.subTest(value=value):
                self.assertIsNone(p.call("force_variable", name="level", value=value))
                row = p.watch()["level"]
                self.assertEqual(row["quality"], "forced")
                self.assertEqual(row["value"], plain)
                self.assertEqual(type(row["value"]), type(plain))
                mark = self.ev.mark()
                p.call("plc_step")
                upd = self.ev.wait_for(mark, lambda e: e.name == "watch-update")
                urow = {r["name"]: r for r in upd.payload}["level"]
                if "Real" in tagged:  # written as the shortest single-precision text
                    self.assertEqual(list(urow["value"]), ["Real"])
                    self.assertEqual(single(urow["value"]["Real"]), tagged["Real"])
                else:
                    self.assertEqual(urow["value"], tagged)
                self.assertEqual(urow["quality"], "forced")

        # the program's own writes don't change what a forced variable shows
        p.call("force_variable", name="counter", value=100)
        p.call("plc_step")
        self.assertEqual(p.watch()["counter"]["value"], 100)
        self.assertIsNone(p.call("unforce_variable", name="counter"))
        row = p.watch()["counter"]
        self.assertEqual(row["quality"], "good")
        self.assertNotEqual(row["value"], 100)

        self.assertEqual(p.error_of("force_variable", name="nope", value=1),
                         "Variable 'nope' not found")
        self.assertEqual(p.error_of("force_variable", name="Counter", value=1),
                         "Variable 'Counter' not found")
        self.assertIsNone(p.call("unforce_variable", name="nope"))
        self.assertIsNone(p.call("unforce_variable", name="flag"))  # not forced: no error
        self.assertIn("name", p.error_of("force_variable", value=1))
        self.assertIn("value", p.error_of("force_variable", name="flag"))

    def test_force_survives_stop(self):
        p = self.plc
        p.compile(PROGRAM)
        mark = self.ev.mark()
        p.call("plc_run", {"config": {"scan_cycle_ms": 10, "max_cycle_ms": 1000}})
        self.ev.wait_count(mark, lambda e: e.name == "watch-update", 2)
        p.call("force_variable", name="flag", value=False)
        mark = self.ev.mark()
        upd = self.ev.wait_for(mark, lambda e: e.name == "watch-update")
        self.assertEqual({r["name"]: r for r in upd.payload}["flag"]["quality"], "forced")
        p.call("plc_stop")
        row = p.watch()["flag"]
        self.assertEqual((row["value"], row["quality"]), (False, "forced"))

    def test_plain_json_forms(self):
        p = self.plc
        p.compile(STRUCTS)
        p.call("plc_step")
        rows = p.watch()
        self.assertEqual(rows["big"]["value"], 4294967295)
        pair = rows["pair"]["value"]
        self.assertEqual(pair, {"a": 3, "b": 4})
        self.assertEqual(list(pair.keys()), ["a", "b"])
        mark = self.ev.mark()
        p.call("plc_step")
        upd = self.ev.wait_for(mark, lambda e: e.name == "watch-update")
        tagged = {r["name"]: r for r in upd.payload}["pair"]["value"]
        # the tagged form keeps the member order
        self.assertEqual([[m[0], list(m[1].values())[0]] for m in tagged["Struct"]],
                         [["b", 4], ["a", 3]])


if __name__ == "__main__":
    unittest.main()
