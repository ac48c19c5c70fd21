"""End-to-end: debugger, watch and force commands of the local simulation, over the HTTP road."""

import struct
import time
import unittest

from ipc_harness import PlcTestCase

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

# A variable of every kind that can be forced, and an array that cannot.
KINDS = """PROGRAM Main
VAR
    counter : DINT := 0;
    flag : BOOL := FALSE;
    level : REAL := 0.5;
    label : STRING := 'idle';
    small : INT;
    octet : BYTE;
    mask : WORD;
    wide : DWORD;
    delay : TIME;
    list : ARRAY[0..1] OF INT;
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


# The program a new project starts with: lines 8 and 12 are the bodies of the two IFs.
DEFAULT_PROGRAM = """PROGRAM Main
VAR
    counter : INT := 0;
    enable : BOOL := TRUE;
END_VAR

    IF enable THEN
        counter := counter + 1;
    END_IF;

    IF counter > 100 THEN
        counter := 0;
    END_IF;
END_PROGRAM
"""

# Line 8 is the body of the FOR loop.
FOR_BODY = """PROGRAM Main
VAR
    i : INT;
    sum : INT;
END_VAR
sum := 0;
FOR i := 1 TO 3 DO
    sum := sum + i;
END_FOR;
END_PROGRAM
"""


def run_config(scan=10, watchdog=1000):
    return {"config": {"scan_cycle_ms": scan, "max_cycle_ms": watchdog}}


def named(name):
    return lambda e: e.name == name


def state_is(word):
    return lambda e: e.name == "runtime-state" and e.payload.get("state") == word


def watched(event, name):
    """The plain number of a variable in a "watch-update" payload."""
    row = {r["name"]: r for r in event.payload}[name]
    return list(row["value"].values())[0]


class DebuggerTest(PlcTestCase):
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

    def pause_at(self, line, mark):
        """Waits for the run to pause at `line`; answers the watch values of that moment and the
        count of scans. (A pending "watch-update" or "runtime-state" is replaced by a newer one
        before it is delivered, so only the last of each is looked at.)"""
        hit = self.ev.wait_for(mark, named("breakpoint-hit"), timeout=10)
        self.assertEqual(hit.payload, {"state": "paused", "current_line": line})
        paused = self.ev.wait_for(mark, state_is("paused"))
        values = self.ev.since(mark, "watch-update")[-1]
        return values, paused.payload["cycle_count"]

    def step(self):
        """Step Into; answers its reply once its "breakpoint-hit" (the same) has arrived, so that
        later marks see only later events."""
        mark = self.ev.mark()
        reply = self.plc.call("step_instruction")
        self.assertEqual(self.ev.wait_for(mark, named("breakpoint-hit")).payload, reply)
        return reply

    def test_default_program_pauses_at_a_breakpoint_and_goes_on_from_there(self):
        p = self.plc
        p.compile(DEFAULT_PROGRAM)
        mark = self.ev.mark()
        p.call("plc_run", run_config())
        self.ev.wait_count(mark, state_is("running"), 3)
        mark = self.ev.mark()
        p.call("set_breakpoint", line=8)
        self.assertEqual(p.call("get_breakpoints"), [8])
        values, cycles = self.pause_at(8, mark)
        counter = watched(values, "counter")

        # Paused: no more scans, one "breakpoint-hit", and the machine says so.
        time.sleep(0.3)
        evs = self.ev.since(mark)
        self.assertEqual([e.name for e in evs].count("breakpoint-hit"), 1)
        self.assertEqual(evs[-1].name, "runtime-state")
        status = p.call("get_runtime_state")
        self.assertEqual((status["state"], status["cycle_count"]), ("paused", cycles))
        self.assertEqual(p.call("get_current_pc_line"), 8)
        self.assertEqual(p.watch()["counter"]["value"], counter)

        # Step Into walks the statements: 8, 11, then into the next scan at 7 and on to 8.
        for expected in (11, 7, 8):
            self.assertEqual(self.step(), {"state": "paused", "current_line": expected})
        self.assertEqual(p.watch()["counter"]["value"], counter + 1)
        status = p.call("get_runtime_state")
        self.assertEqual((status["state"], status["cycle_count"]), ("paused", cycles + 1))

        # Line 12 comes when its condition holds.
        p.call("force_variable", name="counter", value=150)
        lines = [self.step()["current_line"] for _ in range(3)]
        self.assertEqual(lines, [11, 12, 7])
        p.call("unforce_variable", name="counter")
        self.assertEqual(self.step()["current_line"], 8)

        # Continue finishes the scan, the run goes on and stops at 8 again in the next scan.
        mark = self.ev.mark()
        reply = p.call("continue_execution")
        self.assertEqual(reply, {"state": "running", "current_line": 11})
        _, again = self.pause_at(8, mark)
        self.assertEqual(again, cycles + 3)
        self.assertEqual(len(self.ev.since(mark, "breakpoint-hit")), 1)
        self.assertEqual(p.call("get_runtime_state")["state"], "paused")

        # Cleared, a continue lets the run go on.
        p.call("clear_breakpoint", line=8)
        self.assertEqual(p.call("get_breakpoints"), [])
        mark = self.ev.mark()
        reply = p.call("continue_execution")
        self.assertEqual(reply["state"], "running")
        running = self.ev.wait_count(mark, state_is("running"), 5)
        self.assertGreater(running[-1].payload["cycle_count"], cycles + 4)
        self.assertEqual(self.ev.since(mark, "breakpoint-hit"), [])

        # A breakpoint on a line without code is none; the page shows only what is listed.
        for line in (9, 10, 14, 200):
            p.call("set_breakpoint", line=line)
        self.assertEqual(p.call("get_breakpoints"), [])
        self.assertEqual(p.call("get_runtime_state")["state"], "running")

    def test_breakpoint_in_a_for_body_stops_every_iteration(self):
        p = self.plc
        p.compile(FOR_BODY)
        mark = self.ev.mark()
        p.call("plc_run", run_config())
        self.ev.wait_for(mark, state_is("running"))
        mark = self.ev.mark()
        p.call("set_breakpoint", line=8)
        values, _ = self.pause_at(8, mark)
        seen = [(watched(values, "i"), watched(values, "sum"))]
        for _ in range(3):
            mark = self.ev.mark()
            reply = p.call("continue_execution")
            if reply["state"] == "running":  # the scan ended; the next one stops again
                upd, _ = self.pause_at(8, mark)
            else:
                self.assertEqual(reply, {"state": "paused", "current_line": 8})
                self.ev.wait_for(mark, named("breakpoint-hit"))
                upd = self.ev.since(mark, "watch-update")[-1]
            seen.append((watched(upd, "i"), watched(upd, "sum")))
        # Each iteration stops before the body runs; then the next scan starts over.
        first = seen[0][0]
        expected = [(i, sum(range(1, i))) for i in (1, 2, 3)] * 2
        self.assertEqual(seen, expected[first - 1:first + 3])

    def test_stop_from_paused_and_the_state_after_stop(self):
        p = self.plc
        p.compile(DEFAULT_PROGRAM)
        mark = self.ev.mark()
        p.call("plc_run", run_config())
        self.ev.wait_for(mark, state_is("running"))
        mark = self.ev.mark()
        p.call("set_breakpoint", line=12)  # never reached while counter stays at most 100
        p.call("set_breakpoint", line=8)
        self.assertEqual(p.call("get_breakpoints"), [8, 12])
        self.pause_at(8, mark)
        mark = self.ev.mark()
        self.assertIsNone(p.call("plc_stop"))
        stopped = self.ev.wait_for(mark, state_is("stopped"))
        time.sleep(0.3)
        self.assertEqual([e.name for e in self.ev.since(mark)], ["runtime-state"])
        status = p.call("get_runtime_state")
        self.assertEqual(status["state"], "stopped")
        self.assertEqual(status["cycle_count"], stopped.payload["cycle_count"])

        # Stopped while running: the machine answers "stopped" too, and its count stands.
        mark = self.ev.mark()
        p.call("clear_breakpoint", line=8)  # the old machine's; plc_run builds a new one
        p.call("plc_run", run_config())
        self.ev.wait_count(mark, state_is("running"), 3)
        self.assertEqual(p.call("get_breakpoints"), [])
        p.call("plc_stop")
        self.ev.wait_quiet(mark, "runtime-state")
        status = p.call("get_runtime_state")
        self.assertEqual(status["state"], "stopped")
        last = self.ev.since(mark, "runtime-state")[-1].payload
        self.assertEqual((last["state"], last["cycle_count"]), ("stopped", status["cycle_count"]))
        time.sleep(0.2)
        self.assertEqual(p.call("get_runtime_state")["cycle_count"], status["cycle_count"])

    def test_breakpoints_continue_and_step_without_a_run(self):
        p = self.plc
        p.compile(PROGRAM)
        mark = self.ev.mark()
        p.call("plc_step")  # builds the machine and holds it
        # Its events may reach the listener after its reply: all of them are in before the
        # event sequences below are counted.
        self.ev.wait_for(mark, lambda e: e.name == "runtime-state", what="the step's state")
        self.assertEqual(p.call("get_runtime_state")["state"], "paused")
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

        # a step always reports where it stopped: line 9 runs, the next scan stops at 8
        mark = self.ev.mark()
        before = p.watch()["flag"]["value"]
        reply = p.call("step_instruction")
        self.assertEqual(reply, {"state": "paused", "current_line": 8})
        evs = self.ev.wait_count(mark, lambda e: True, 3)
        self.assertEqual([e.name for e in evs], ["watch-update", "breakpoint-hit", "runtime-state"])
        self.assertEqual(evs[1].payload, reply)
        self.assertEqual(evs[2].payload["state"], "paused")
        self.assertEqual(p.call("get_current_pc_line"), 8)
        self.assertNotEqual(p.watch()["flag"]["value"], before)

        # without breakpoints a continue runs to the end of the scan: "stopped"
        p.call("clear_breakpoint", line=8)
        p.call("clear_breakpoint", line=9)
        p.call("clear_breakpoint", line=9)
        self.assertEqual(p.call("get_breakpoints"), [])
        mark = self.ev.mark()
        reply = p.call("continue_execution")
        self.assertEqual(reply["state"], "stopped")
        time.sleep(0.1)
        evs = self.ev.since(mark)
        self.assertEqual([e.name for e in evs], ["watch-update", "runtime-state"])
        self.assertEqual(evs[1].payload["state"], "stopped")
        self.assertEqual(p.call("get_runtime_state")["state"], "stopped")


class WatchForceTest(PlcTestCase):
    def test_without_machine(self):
        p = self.plc
        self.assertEqual(p.call("get_watched_variables"), [])
        self.assertEqual(p.error_of("force_variable", name="counter", value=1),
                         "Runtime not running")
        self.assertEqual(p.error_of("unforce_variable", name="counter"), "Runtime not running")

    def test_force_converts_to_the_variable_kind_or_refuses(self):
        p = self.plc
        p.compile(KINDS)
        p.call("plc_step")
        rows = p.call("get_watched_variables")
        self.assertEqual([list(r.keys()) for r in rows][0], ["name", "value", "type_name",
                                                             "quality"])
        before = {r["name"]: r["value"] for r in rows}

        accepted = [  # (variable, json value, plain value read back, tagged variant)
            ("flag", True, True, "Bool"),
            ("counter", 5, 5, "Dint"),
            ("counter", 2147483647, 2147483647, "Dint"),
            ("counter", -2147483648, -2147483648, "Dint"),
            ("counter", 7.0, 7, "Dint"),
            ("counter", True, 1, "Dint"),  # the page sends a typed 1 so
            ("small", -32768, -32768, "Int"),
            ("octet", 255, 255, "Byte"),
            ("mask", 65535, 65535, "Word"),
            ("wide", 4294967295, 4294967295, "Dword"),
            ("delay", 1500, 1500, "Time"),
            ("level", 3.7, single(3.7), "Real"),
            ("level", 5, 5.0, "Real"),
            ("level", 18446744073709551615, 2.0 ** 64, "Real"),
            ("label", "abc", "abc", "String"),
        ]
        for name, value, plain, variant in accepted:
            with self.subTest(name=name, value=value):
                self.assertIsNone(p.call("force_variable", name=name, value=value))
                row = p.watch()[name]
                self.assertEqual(row["quality"], "forced")
                self.assertEqual(row["value"], plain)
                self.assertEqual(type(row["value"]), type(plain))
                mark = self.ev.mark()
                p.call("plc_step")
                upd = self.ev.wait_for(mark, lambda e: e.name == "watch-update")
                urow = {r["name"]: r for r in upd.payload}[name]
                self.assertEqual(list(urow["value"]), [variant])
                self.assertEqual(urow["quality"], "forced")
                p.call("unforce_variable", name=name)

        refused = [  # (variable, json value, its text in the refusal)
            ("flag", 12345, "12345"), ("flag", 1, "1"), ("flag", "TRUE", '"TRUE"'),
            ("counter", 2147483648, "2147483648"), ("counter", 2.5, "2.5"),
            ("counter", "5", '"5"'), ("counter", None, "null"),
            ("small", 32768, "32768"), ("octet", -1, "-1"), ("octet", 256, "256"),
            ("mask", 65536, "65536"), ("wide", 4294967296, "4294967296"),
            ("level", 1e39, "1e+39"), ("level", "abc", '"abc"'), ("level", [1, 2], "[1,2]"),
            ("label", [1, 2], "[1,2]"), ("label", 42, "42"), ("label", {"x": 1}, '{"x":1}'),
            ("delay", 0.5, "0.5"), ("list", [1, 2], "[1,2]"),
        ]
        for name, value, text in refused:
            with self.subTest(name=name, value=value):
                kind = p.watch()[name]["type_name"]
                self.assertEqual(p.error_of("force_variable", name=name, value=value),
                                 f"Cannot force {name} ({kind}) with {text}")
                row = p.watch()[name]  # nothing changed
                self.assertEqual(row["quality"], "good")

        # the program's own writes don't change what a forced variable shows
        p.call("force_variable", name="counter", value=100)
        p.call("plc_step")
        self.assertEqual(p.watch()["counter"]["value"], 100)
        self.assertIsNone(p.call("unforce_variable", name="counter"))
        row = p.watch()["counter"]
        self.assertEqual(row["quality"], "good")
        self.assertNotEqual(row["value"], 100)
        self.assertNotEqual(row["value"], before["counter"])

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
