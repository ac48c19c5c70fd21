"""End-to-end: run control and the scan-cycle task of the local simulation, over the HTTP road."""

import time
import unittest

from ipc_harness import PlcTestCase

COUNTER = """PROGRAM Main
VAR
    counter : DINT := 0;
    flag : BOOL := FALSE;
    level : REAL := 0.5;
END_VAR
counter := counter + 1;
flag := NOT flag;
END_PROGRAM
"""

# Same names as COUNTER for counter and level (level now an INT), flag gone, extra new.
COUNTER_V2 = """PROGRAM Main
VAR
    counter : DINT := 0;
    level : INT := 7;
    extra : DINT := 42;
END_VAR
counter := counter + 10;
END_PROGRAM
"""

# One scan takes a few milliseconds.
BUSY = """PROGRAM Main
VAR
    i : DINT;
    acc : DINT;
END_VAR
FOR i := 1 TO 400000 DO
    acc := acc + 1;
END_FOR;
END_PROGRAM
"""

ENDLESS = """PROGRAM Main
VAR
    n : DINT;
END_VAR
WHILE TRUE DO
    n := n + 1;
END_WHILE;
END_PROGRAM
"""

# The rising edge of a constant TRUE is seen once per edge-trigger instance lifetime.
EDGE = """PROGRAM Main
VAR
    trig : R_TRIG;
    rises : DINT;
END_VAR
trig(CLK := TRUE);
IF trig.Q THEN
    rises := rises + 1;
END_IF;
END_PROGRAM
"""


def state_is(word):
    return lambda e: e.name == "runtime-state" and e.payload.get("state") == word


def config(scan, watchdog=1000):
    return {"config": {"scan_cycle_ms": scan, "max_cycle_ms": watchdog}}


class LocalRunTest(PlcTestCase):
    def rate(self, seconds=1.0):
        """Cycles per second measured through get_runtime_state."""
        s0 = self.plc.call("get_runtime_state")
        t0 = time.monotonic()
        time.sleep(seconds)
        s1 = self.plc.call("get_runtime_state")
        t1 = time.monotonic()
        return (s1["cycle_count"] - s0["cycle_count"]) / (t1 - t0)

    def test_before_any_program(self):
        p = self.plc
        mark = self.ev.mark()
        self.assertEqual(p.error_of("plc_run", config(10)),
                         "No compiled program. Click Build first.")
        self.assertEqual(p.error_of("plc_step"), "No compiled program. Click Build first.")
        status = p.call("get_runtime_state")
        self.assertEqual(status, {"state": "stopped", "cycle_count": 0, "last_cycle_ms": 0,
                                  "avg_cycle_ms": 0, "max_cycle_ms": 0, "error_message": None,
                                  "cycle_history": []})
        self.assertEqual(p.call("plc_stop"), None)
        stopped = self.ev.wait_for(mark, state_is("stopped"))
        self.assertEqual(stopped.payload["cycle_count"], 0)
        self.assertEqual(stopped.payload["cycle_history"], [])
        time.sleep(0.2)
        # the refused run left no running flag behind: nothing ticks
        self.assertEqual([e.name for e in self.ev.since(mark)], ["runtime-state"])

    def test_run_stop_step_and_warm_restart(self):
        p = self.plc
        p.compile(COUNTER)
        mark = self.ev.mark()
        t0 = time.monotonic()
        self.assertIsNone(p.call("plc_run", config(10)))
        first = self.ev.wait_for(mark, lambda e: True)
        self.assertEqual(first.name, "watch-update")
        self.assertLess(first.at - t0, 0.5)
        running = self.ev.wait_for(mark, lambda e: e.name == "runtime-state")
        self.assertEqual(running.payload["state"], "running")
        self.assertEqual(running.payload["cycle_count"], 1)
        self.assertIsNone(running.payload["error_message"])
        rows = {r["name"]: r for r in first.payload}
        self.assertEqual(list(rows["counter"]["value"].values()), [1])
        self.assertEqual(rows["counter"]["quality"], "good")
        self.assertEqual(list(rows["counter"].keys()),
                         ["name", "value", "display_value", "type_name", "quality"])

        # the counter rises with the scans
        updates = self.ev.wait_count(mark, lambda e: e.name == "watch-update", 10)
        counts = [list({r["name"]: r for r in u.payload}["counter"]["value"].values())[0]
                  for u in updates]
        self.assertEqual(counts, sorted(counts))
        self.assertGreaterEqual(counts[-1], 10)

        # stop: the command's "stopped", then the task's after one more cycle
        mark = self.ev.mark()
        p.call("plc_run", config(300))  # long period: the stop lands while the task waits
        self.ev.wait_for(mark, state_is("running"), timeout=2)
        time.sleep(0.05)
        mark = self.ev.mark()
        p.call("plc_stop")
        stops = self.ev.wait_count(mark, state_is("stopped"), 2, timeout=2)
        self.assertEqual(stops[1].payload["cycle_count"], stops[0].payload["cycle_count"] + 1)
        self.assertNotIn("watch-update", [e.name for e in self.ev.since(mark)])
        time.sleep(0.7)
        self.assertEqual(len(self.ev.since(mark)), 2, self.ev.since(mark))
        counted = stops[1].payload["cycle_count"]

        # single scan: watch-update, then "paused" one cycle further
        mark = self.ev.mark()
        self.assertIsNone(p.call("plc_step"))
        evs = self.ev.wait_count(mark, lambda e: True, 2)
        self.assertEqual([e.name for e in evs], ["watch-update", "runtime-state"])
        self.assertEqual(evs[1].payload["state"], "paused")
        self.assertEqual(evs[1].payload["cycle_count"], counted + 1)
        before = p.watch()["counter"]["value"]

        # warm restart with a changed program
        p.call("force_variable", name="flag", value=True)
        p.call("set_breakpoint", line=8)
        self.assertEqual(p.call("get_breakpoints"), [8])
        p.compile(COUNTER_V2)
        mark = self.ev.mark()
        p.call("plc_run", config(1000))
        running = self.ev.wait_for(mark, state_is("running"))
        self.assertEqual(running.payload["cycle_count"], 1)
        p.call("plc_stop")
        rows = p.watch()
        self.assertEqual(set(rows), {"counter", "level", "extra"})
        self.assertEqual(rows["counter"]["value"], before + 10)
        self.assertEqual(rows["level"]["value"], 0.5)  # the old REAL value, old type
        self.assertEqual(rows["extra"]["value"], 42)
        self.assertTrue(all(r["quality"] == "good" for r in rows.values()))
        self.assertEqual(p.call("get_breakpoints"), [])

    def test_watchdog_violation(self):
        p = self.plc
        p.compile(BUSY)
        mark = self.ev.mark()
        p.call("plc_run", config(10, 1))
        err = self.ev.wait_for(mark, state_is("error"), timeout=5)
        self.assertRegex(err.payload["error_message"], r"^Watchdog timeout: \d+\.\d\dms$")
        self.assertEqual(err.payload["cycle_count"], 0)
        self.assertEqual(err.payload["last_cycle_ms"], 0)
        self.assertEqual(err.payload["avg_cycle_ms"], 0)
        self.assertEqual(err.payload["max_cycle_ms"], 0)
        self.assertEqual(err.payload["cycle_history"], [])
        self.assertEqual(self.ev.since(mark), [err])  # no watch-update for that tick
        time.sleep(0.2)
        self.assertEqual(self.ev.since(mark), [err])  # and the task has ended
        status = p.call("get_runtime_state")
        self.assertEqual(status["state"], "error")
        self.assertRegex(status["error_message"],
                         r"^Cycle time \d+\.\d\dms exceeded watchdog 1ms$")
        self.assertEqual(status["cycle_count"], 1)
        self.assertGreater(status["last_cycle_ms"], 1)
        self.assertEqual(len(status["cycle_history"]), 1)
        # a single scan reports the same failure as its error
        self.assertRegex(p.error_of("plc_step"), r"^Watchdog timeout: \d+\.\d\dms$")

    def test_zero_scan_cycle_is_refused_and_changes_nothing(self):
        p = self.plc
        p.compile(COUNTER)
        self.assertIn("scan_cycle_ms", p.error_of("plc_run", config(0)))
        self.assertEqual(p.call("get_runtime_state")["cycle_count"], 0)
        self.assertEqual(p.call("get_watched_variables"), [])
        # with a run going, the refusal neither replaces the machine nor stops the task
        mark = self.ev.mark()
        p.call("plc_run", config(20))
        self.ev.wait_count(mark, state_is("running"), 3)
        p.error_of("plc_run", config(0))
        c0 = p.call("get_runtime_state")["cycle_count"]
        time.sleep(0.2)
        self.assertGreater(p.call("get_runtime_state")["cycle_count"], c0)

    def test_config_reading(self):
        p = self.plc
        p.compile(COUNTER)
        for bad in ({"scan_cycle_ms": 10}, {"scan_cycle_ms": 10.5, "max_cycle_ms": 1000},
                    {"scan_cycle_ms": -1, "max_cycle_ms": 1000},
                    {"scan_cycle_ms": "10", "max_cycle_ms": 1000}):
            with self.subTest(bad=bad):
                self.assertIn("config", p.error_of("plc_run", config=bad))
        self.assertEqual(p.call("get_watched_variables"), [])
        # the field-order array form is read as well
        mark = self.ev.mark()
        p.call("plc_run", config=[10, 1000])
        self.ev.wait_for(mark, state_is("running"))

    def test_one_task_per_run(self):
        p = self.plc
        p.compile(COUNTER)
        p.call("plc_run", config(50))
        time.sleep(0.2)
        self.assertLess(self.rate(), 30)
        # Run twice: the second run's task replaces the first one's
        p.call("plc_run", config(50))
        time.sleep(0.2)
        self.assertLess(self.rate(), 30)
        # Stop then Run within one period
        for _ in range(3):
            p.call("plc_stop")
            p.call("plc_run", config(50))
        time.sleep(0.2)
        r = self.rate()
        self.assertGreater(r, 12)
        self.assertLess(r, 30)
        # one stop still ends the run
        mark = self.ev.mark()
        p.call("plc_stop")
        time.sleep(0.3)
        c0 = p.call("get_runtime_state")["cycle_count"]
        time.sleep(0.3)
        self.assertEqual(p.call("get_runtime_state")["cycle_count"], c0)
        states = [e.payload["state"] for e in self.ev.since(mark, "runtime-state")]
        after_stop = states[states.index("stopped"):]
        self.assertIn(after_stop, (["stopped"], ["stopped", "stopped"]), states)

    def test_endless_loop_does_not_hold_the_machine(self):
        p = self.plc
        p.compile(ENDLESS)
        mark = self.ev.mark()
        p.call("plc_run", config(10, 1000))
        # Give a loaded machine time to be inside the endless scan before the commands below.
        time.sleep(0.3)
        t0 = time.monotonic()
        self.assertIsInstance(p.call("get_watched_variables"), list)
        p.call("plc_stop")
        self.assertLess(time.monotonic() - t0, 2.0)
        err = self.ev.wait_for(mark, state_is("error"), timeout=5)
        self.assertTrue(err.payload["error_message"].startswith("Watchdog timeout: "))
        t0 = time.monotonic()
        self.assertTrue(p.error_of("plc_step").startswith("Watchdog timeout: "))
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertEqual(p.call("get_runtime_state")["state"], "error")

    def test_watchdog_range(self):
        p = self.plc
        p.compile(COUNTER)
        refusal = "Invalid watchdog: max_cycle_ms must be from 1 to 60000 ms"
        for bad in (0, 60001, 18446744073709551615):
            with self.subTest(max_cycle_ms=bad):
                self.assertEqual(p.error_of("plc_run", config(10, bad)), refusal)
        self.assertEqual(p.call("get_watched_variables"), [])  # nothing was built
        for good in (1, 60000):
            with self.subTest(max_cycle_ms=good):
                mark = self.ev.mark()
                self.assertIsNone(p.call("plc_run", config(10, good)))
                # The run starts; with 1 ms a loaded machine may well trip the watchdog.
                # (A late "stopped" of the run before may still arrive after the mark.)
                first = self.ev.wait_for(mark, lambda e: e.name == "runtime-state" and
                                         e.payload["state"] in ("running", "error"))
                if first.payload["state"] == "error":
                    self.assertTrue(first.payload["error_message"].startswith("Watchdog"))
                p.call("plc_stop")

    def stop_time(self):
        """Seconds plc_stop takes while the endless scan runs."""
        mark = self.ev.mark()
        self.plc.call("plc_run", config(10, 60000))
        time.sleep(0.2)  # inside the endless scan by now, even on a loaded machine
        t0 = time.monotonic()
        self.plc.call("plc_stop")
        took = time.monotonic() - t0
        # the interrupted scan is not an error: the run has stopped
        self.ev.wait_for(mark, state_is("stopped"))
        self.assertEqual(self.ev.since(mark, "watch-update"), [])
        self.assertEqual([e for e in self.ev.since(mark) if e.payload.get("state") == "error"], [])
        return took

    def test_endless_loop_is_stopped_at_once(self):
        p = self.plc
        p.compile(ENDLESS)
        # The stop answers within 100 ms (one try in three, as the machine may be loaded); the
        # watchdog would end the scan only after 60 s.
        times = [self.stop_time() for _ in range(3)]
        self.assertLess(min(times), 0.1, times)
        self.assertLess(max(times), 5.0, times)
        status = p.call("get_runtime_state")
        self.assertEqual(status["state"], "stopped")
        self.assertEqual(status["cycle_count"], 0)  # interrupted scans are not counted
        self.assertIsInstance(p.call("get_watched_variables"), list)

        # A new run interrupts the endless scan of the one before.
        mark = self.ev.mark()
        p.call("plc_run", config(10, 60000))
        time.sleep(0.2)
        t0 = time.monotonic()
        p.call("plc_run", config(10, 60000))
        self.assertLess(time.monotonic() - t0, 5.0)
        time.sleep(0.2)
        t0 = time.monotonic()
        p.call("plc_stop")
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertEqual(p.call("get_runtime_state")["state"], "stopped")

    def test_process_ends_during_an_endless_scan(self):
        p = self.plc
        p.compile(ENDLESS)
        p.call("plc_run", config(10, 60000))
        time.sleep(0.3)
        t0 = time.monotonic()
        p.proc.terminate()
        p.proc.wait(timeout=20)
        self.assertLess(time.monotonic() - t0, 20)
        self.assertEqual(p.proc.returncode, 0)

    def test_warm_restart_keeps_edge_trigger_instances(self):
        p = self.plc
        p.compile(EDGE)
        p.call("plc_step")
        p.call("plc_step")
        self.assertEqual(p.watch()["rises"]["value"], 1)
        mark = self.ev.mark()
        p.call("plc_run", config(1000))
        self.ev.wait_for(mark, state_is("running"))
        p.call("plc_stop")
        # the carried-over instance has seen the edge already
        self.assertEqual(p.watch()["rises"]["value"], 1)


if __name__ == "__main__":
    unittest.main()
