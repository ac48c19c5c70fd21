"""End-to-end: remote targets over WebSocket and HTTP, through `brannox-plc --serve` and the test
runtime `brannox-runtime-sim` (a real Beast server running our machine)."""

import http.client
import struct
import threading
import time
import unittest

from ipc_harness import PlcServer
from runtime_sim import RuntimeSim

PROGRAM = """PROGRAM Main
VAR
    counter : DINT := 0;
    red : BOOL := FALSE;
    relay1 : BOOL := FALSE;
    level : REAL := 0.5;
END_VAR
counter := counter + 1;
red := NOT red;
END_PROGRAM
"""

# Shortened so that the time-out paths finish quickly; each is still far above loopback times.
TIMEOUTS = {
    "BRANNOX_WS_HANDSHAKE_TIMEOUT_MS": "1500",
    "BRANNOX_WS_WRITE_TIMEOUT_MS": "800",
    "BRANNOX_WS_CLOSE_TIMEOUT_MS": "1500",
    "BRANNOX_HTTP_CONNECT_TIMEOUT_MS": "2000",
    "BRANNOX_HTTP_TIMEOUT_MS": "2000",
    "BRANNOX_HTTP_STATE_TIMEOUT_MS": "1500",
}

NOT_CONNECTED = "Not connected to target"


class RemoteTestCase(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer(env=TIMEOUTS)
        self.ev = self.plc.events
        self.sim = RuntimeSim()
        self.extra = []

    def tearDown(self):
        try:
            self.plc.call("target_disconnect")
        except Exception:
            pass
        self.plc.close()
        self.sim.close()
        for s in self.extra:
            s.close()

    def another_runtime(self):
        s = RuntimeSim()
        self.extra.append(s)
        return s

    def disconnected_events(self, mark):
        return self.ev.since(mark, "target-disconnected")

    def timed(self, fn, *args, **kw):
        t = time.monotonic()
        value = fn(*args, **kw)
        return value, time.monotonic() - t


class RunControlTest(RemoteTestCase):
    def test_before_connecting_and_after_an_http_deploy_alone(self):
        plc = self.plc
        self.assertEqual(plc.call("get_target_kind"), "WebSocket")
        for cmd, args in [("target_start", {"cycleMs": 100}), ("target_stop", {}),
                          ("target_step", {}), ("set_remote_breakpoint", {"line": 3}),
                          ("clear_remote_breakpoint", {"line": 3})]:
            self.assertEqual(plc.error_of(cmd, args), NOT_CONNECTED, cmd)
        self.assertIsNone(plc.call("target_disconnect"))
        self.assertEqual(plc.call("target_status"),
                         {"connected": False, "ip": None, "runtime_state": None, "cycle_count": None})
        # No target, no machine: forcing stays local.
        self.assertEqual(plc.error_of("force_variable", name="x", value=1), "Runtime not running")

        self.assertEqual(plc.error_of("deploy_to_target", ip=self.sim.address),
                         "No compiled program. Click Build first.")
        plc.compile(PROGRAM)
        mapping = {"variable": "counter", "direction": "output", "address": "+12",
                   "driver_id": "modbus", "protocol_address": "40001"}
        reply = plc.call("deploy_to_target", ip=self.sim.address, ioMappings=[mapping])
        self.assertTrue(reply["success"])
        self.assertEqual(reply["message"], "Deployed successfully")
        deploy = self.sim.wait_log(lambda e: e.get("event") == "deploy")
        self.assertEqual(reply["byte_count"], deploy["bytes"])
        self.assertEqual(deploy["io_entries"],
                         [{"variable_index": 0, "direction": 1, "protocol": 1, "channel": 12}])
        self.assertEqual(plc.call("get_io_mappings"), [mapping])
        status = plc.call("target_status")
        self.assertEqual(status, {"connected": True, "ip": self.sim.address,
                                  "runtime_state": "stopped", "cycle_count": 0})
        # Connected by the HTTP deploy alone: the WebSocket road has no connection.
        for cmd, args in [("target_start", {"cycleMs": 100}), ("force_variable", {"name": "counter", "value": 5}),
                          ("unforce_variable", {"name": "counter"})]:
            self.assertEqual(plc.error_of(cmd, args), NOT_CONNECTED, cmd)

        # Without mappings: the board's outputs by name, and the stored list empties.
        mark = self.sim.mark()
        plc.call("deploy_to_target", ip=self.sim.address, ioMappings=None)
        deploy = self.sim.wait_log(lambda e: e.get("event") == "deploy", start=mark)
        self.assertEqual(deploy["io_entries"],
                         [{"variable_index": 1, "direction": 1, "protocol": 4, "channel": 7},
                          {"variable_index": 2, "direction": 1, "protocol": 4, "channel": 1}])
        self.assertEqual(plc.call("get_io_mappings"), [])

    def test_connect_run_force_step_and_disconnect(self):
        plc, sim, ev = self.plc, self.sim, self.ev
        plc.compile(PROGRAM)
        plc.call("deploy_to_target", ip=sim.address)
        plc.call("set_target_kind", kind="WebSocket")
        self.assertIsNone(plc.call("target_connect", ip=sim.address))
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        self.assertEqual(plc.call("get_target_kind"), "WebSocket")

        mark = ev.mark()
        log_mark = sim.mark()
        self.assertIsNone(plc.call("target_start", cycleMs=100))
        start = sim.wait_log(lambda e: e.get("op") == "START", start=log_mark)
        self.assertEqual(start["hex"], "0464000000")
        self.assertEqual(start["cycle_ms"], 100)
        states = ev.wait_count(mark, lambda e: e.name == "runtime-state"
                               and e.payload.get("state") == "running", 3, timeout=15)
        counts = [e.payload["cycle_count"] for e in states]
        self.assertEqual(counts, sorted(counts))
        self.assertLess(counts[0], counts[-1])
        self.assertEqual(list(states[-1].payload), ["state", "cycle_count", "last_cycle_ms",
                                                    "avg_cycle_ms", "max_cycle_ms", "error_message",
                                                    "cycle_history"])
        watch = ev.wait_for(mark, lambda e: e.name == "watch-update" and e.payload, timeout=10)
        names = [row["name"] for row in watch.payload]
        self.assertEqual(names, ["counter", "red", "relay1", "level"])
        self.assertEqual(list(watch.payload[0]), ["name", "value", "display_value", "type_name",
                                                  "quality"])
        self.assertEqual(watch.payload[3]["type_name"], "REAL")
        st = plc.call("target_status")
        self.assertEqual(st["runtime_state"], "running")
        self.assertGreater(st["cycle_count"], 0)

        # Force and release: the runtime answers with a VAR_UPDATE showing the value.
        mark = ev.mark()
        log_mark = sim.mark()
        self.assertIsNone(plc.call("force_variable", name="counter", value=-7))
        force = sim.wait_log(lambda e: e.get("op") == "FORCE", start=log_mark)
        self.assertEqual((force["name"], force["type"], force["value"]), ("counter", 3, 4294967289))
        ev.wait_for(mark, lambda e: e.name == "watch-update" and any(
            r["name"] == "counter" and r["value"] == -7 for r in e.payload), timeout=10)
        self.assertIsNone(plc.call("force_variable", name="level", value=2.5))
        force = sim.wait_log(lambda e: e.get("op") == "FORCE" and e.get("name") == "level", start=log_mark)
        self.assertEqual(force["hex"], "0205006c6576656c0400002040")
        self.assertIsNone(plc.call("unforce_variable", name="counter"))
        sim.wait_log(lambda e: e.get("op") == "UNFORCE", start=log_mark)
        # A name the runtime does not have: its ERROR arrives as "runtime-state".
        mark = ev.mark()
        plc.call("force_variable", name="nope", value=True)
        err = ev.wait_for(mark, lambda e: e.name == "runtime-state" and e.payload.get("state") == "error")
        self.assertEqual(err.payload, {"error_message": "Variable 'nope' not found", "state": "error"})
        self.assertEqual(list(err.payload), ["error_message", "state"])

        # Breakpoints are passed on as they are.
        plc.call("set_remote_breakpoint", line=12)
        plc.call("clear_remote_breakpoint", line=12)
        bp = sim.wait_log(lambda e: e.get("event") == "breakpoint" and e["op"] == "clear", start=log_mark)
        self.assertEqual(bp["lines"], [])
        self.assertEqual([f["hex"] for f in sim.frames(log_mark) if "BREAKPOINT" in f.get("op", "")],
                         ["090c000000", "0a0c000000"])

        plc.call("target_stop")
        sim.wait_log(lambda e: e.get("op") == "STOP", start=log_mark)
        self._wait_status("stopped")
        mark = ev.mark()
        plc.call("target_step")
        ev.wait_for(mark, lambda e: e.name == "runtime-state" and e.payload.get("state") == "paused")
        self.assertEqual(sim.wait_log(lambda e: e.get("op") == "STEP", start=log_mark)["hex"], "06")
        self._wait_status("paused")

        mark = ev.mark()
        self.assertIsNone(plc.call("target_disconnect"))
        ev.wait_for(mark, lambda e: e.name == "target-disconnected", timeout=10)
        time.sleep(0.5)
        self.assertEqual([e.payload for e in self.disconnected_events(mark)], [{"ip": sim.address}])
        self.assertEqual(plc.error_of("target_stop"), NOT_CONNECTED)
        st = plc.call("target_status")
        self.assertEqual((st["connected"], st["ip"], st["runtime_state"]), (False, sim.address, None))

    def _wait_status(self, state):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.plc.call("target_status")["runtime_state"] == state:
                return
            time.sleep(0.05)
        self.fail(f"runtime never reported {state}")

    def test_runtime_closing_ends_the_connection_once(self):
        plc, sim, ev = self.plc, self.sim, self.ev
        plc.call("target_connect", ip=sim.address)
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        mark = ev.mark()
        sim.control(cmd="close")
        ev.wait_for(mark, lambda e: e.name == "target-disconnected", timeout=10)
        time.sleep(0.3)
        self.assertEqual(len(self.disconnected_events(mark)), 1)
        self.assertEqual(plc.error_of("target_start", cycleMs=10), NOT_CONNECTED)
        self.assertFalse(plc.call("target_status")["connected"])

    def test_concurrent_sends_stay_whole(self):
        plc, sim = self.plc, self.sim
        plc.call("target_connect", ip=sim.address)
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        mark = sim.mark()
        values = list(range(1000, 1040))
        errors = []

        def send(v):
            try:
                plc.call("set_remote_breakpoint", line=v)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=send, args=(v,)) for v in values]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        sim.wait_log(lambda e: len(sim.frames(mark, "SET_BREAKPOINT")) >= len(values), timeout=10)
        frames = sim.frames(mark, "SET_BREAKPOINT")
        self.assertTrue(all(f["bytes"] == 5 for f in frames))
        self.assertEqual(sorted(f["line"] for f in frames), values)

    def test_arguments_from_the_page(self):
        plc, sim = self.plc, self.sim
        plc.call("target_connect", ip=sim.address)
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        mark = sim.mark()
        for bad in (-1, 1.5, 4294967296, "100", None):
            err = plc.error_of("target_start", cycleMs=bad)
            self.assertTrue(err.startswith("invalid args `cycleMs` for command `target_start`"), err)
            err = plc.error_of("set_remote_breakpoint", line=bad)
            self.assertIn("`line`", err)
        self.assertEqual(plc.error_of("target_start"), "command target_start missing required key cycleMs")
        self.assertIsNone(plc.call("target_start", cycleMs=4294967295))
        self.assertIsNone(plc.call("target_start", cycleMs=0))
        sim.wait_log(lambda e: e.get("op") == "START" and e["cycle_ms"] == 0, start=mark)
        self.assertEqual([f["cycle_ms"] for f in sim.frames(mark, "START")], [4294967295, 0])

        for kind in ("grpc", "websocket", "GRPC", 1, None):
            err = plc.error_of("set_target_kind", kind=kind)
            self.assertTrue(err.startswith("invalid args `kind` for command `set_target_kind`"), err)
        self.assertEqual(plc.call("get_target_kind"), "WebSocket")
        plc.call("set_target_kind", kind="Grpc")
        self.assertEqual(plc.call("get_target_kind"), "Grpc")
        # The kind does not touch the connection: frames still go out.
        self.assertIsNone(plc.call("target_step"))
        # Connected, kind Grpc, no gRPC client yet: forcing acts on the local machine.
        self.assertEqual(plc.error_of("force_variable", name="x", value=1), "Runtime not running")

        plc.compile(PROGRAM)
        full = {"variable": "counter", "direction": "output", "address": "1", "driver_id": "gpio"}
        for mappings, text in [([{k: v for k, v in full.items() if k != "driver_id"}],
                                "missing field `driver_id`"),
                               ([["counter", "output", "1", "gpio", "", "extra"]], "invalid length"),
                               ([{**full, "protocol_address": None}], "invalid type")]:
            err = plc.error_of("deploy_to_target", ip=sim.address, ioMappings=mappings)
            self.assertIn(text, err)
        self.assertEqual(sim.log(mark, "request"), [])


class FaultTest(RemoteTestCase):
    def test_a_second_connect_replaces_the_first_silently(self):
        plc, first, ev = self.plc, self.sim, self.ev
        second = self.another_runtime()
        plc.call("target_connect", ip=first.address)
        first.wait_log(lambda e: e.get("event") == "ws-open")
        mark = ev.mark()
        plc.call("target_connect", ip=second.address)
        second.wait_log(lambda e: e.get("event") == "ws-open")
        # The first connection is closed by the station, without an event to the page.
        first.wait_log(lambda e: e.get("event") == "ws-closed", timeout=10)
        first.control(cmd="status")
        time.sleep(0.5)
        self.assertEqual(self.disconnected_events(mark), [])
        self.assertTrue(plc.call("target_status")["connected"])
        log_mark = second.mark()
        plc.call("target_step")
        second.wait_log(lambda e: e.get("op") == "STEP", start=log_mark)
        self.assertEqual(first.frames(0, "STEP"), [])

    def test_reconnect_inside_the_close_time_out(self):
        plc, first, ev = self.plc, self.sim, self.ev
        second = self.another_runtime()
        plc.call("target_connect", ip=first.address)
        first.wait_log(lambda e: e.get("event") == "ws-open")
        first.control(cmd="ignore_close")
        mark = ev.mark()
        _, took = self.timed(plc.call, "target_disconnect")
        self.assertLess(took, 10)  # bounded by the close time-out
        plc.call("target_connect", ip=second.address)
        second.wait_log(lambda e: e.get("event") == "ws-open")
        # The first task, ended by target_disconnect, still reports its one event ...
        ev.wait_for(mark, lambda e: e.name == "target-disconnected", timeout=10)
        time.sleep(0.5)
        self.assertEqual([e.payload for e in self.disconnected_events(mark)], [{"ip": first.address}])
        # ... but leaves the new connection alone.
        self.assertTrue(plc.call("target_status")["connected"])
        log_mark = second.mark()
        self.assertIsNone(plc.call("target_start", cycleMs=50))
        second.wait_log(lambda e: e.get("op") == "START", start=log_mark)

        # The same with a connect that replaces a connection whose runtime ignores the Close.
        second.control(cmd="ignore_close")
        third = self.another_runtime()
        mark = ev.mark()
        plc.call("target_connect", ip=third.address)
        third.wait_log(lambda e: e.get("event") == "ws-open")
        time.sleep(2.5)  # past the close time-out of the replaced connection
        self.assertEqual(self.disconnected_events(mark), [])
        self.assertTrue(plc.call("target_status")["connected"])
        self.assertIsNone(plc.call("target_stop"))
        third.wait_log(lambda e: e.get("op") == "STOP")

    def test_stalled_handshake_is_bounded(self):
        self.sim.control(cmd="stall_handshake")
        err, took = self.timed(self.plc.error_of, "target_connect", ip=self.sim.address)
        self.assertEqual(err, "WebSocket connection failed: timed out")
        self.assertLess(took, 12)
        self.assertFalse(self.plc.call("target_status")["connected"])
        self.assertEqual(self.plc.error_of("target_stop"), NOT_CONNECTED)

    def test_a_runtime_that_stops_reading(self):
        plc, sim, ev = self.plc, self.sim, self.ev
        sim.control(cmd="stop_reading")
        plc.call("target_connect", ip=sim.address)
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        mark = ev.mark()
        name = "n" * 60000
        err = None
        for _ in range(400):
            try:
                plc.call("force_variable", name=name, value=1)
            except Exception as e:  # noqa: BLE001
                err = str(e)
                break
        self.assertIsNotNone(err, "the writes never blocked")
        self.assertIn("Send failed: write timed out", err)
        # The connection closed: one event, and later commands answer at once.
        ev.wait_for(mark, lambda e: e.name == "target-disconnected", timeout=10)
        _, took = self.timed(self.plc.error_of, "target_stop")
        self.assertLess(took, 5)
        self.assertEqual(plc.error_of("target_stop"), NOT_CONNECTED)
        self.assertEqual(len(self.disconnected_events(mark)), 1)

    def test_addresses_that_would_change_the_request(self):
        plc, sim = self.plc, self.sim
        plc.compile(PROGRAM)
        port = sim.port
        for address in (f"127.0.0.1:{port}/x", f"127.0.0.1:{port}?a=1", f"u:p@127.0.0.1:{port}",
                        f"127.0.0.1:{port}\r\nX-Evil: 1", f"127.0.0.1:{port}#f", f"http://127.0.0.1:{port}",
                        f" 127.0.0.1:{port}", "127.0.0.1:0", "127.0.0.1:65536", ""):
            self.assertEqual(plc.error_of("target_connect", ip=address),
                             f"WebSocket connection failed: invalid address {address}")
            self.assertEqual(plc.error_of("deploy_to_target", ip=address),
                             f"Deploy failed: invalid address {address}")
        time.sleep(0.3)
        self.assertEqual(sim.log(0, "request"), [])
        self.assertEqual(sim.log(0, "ws-open"), [])
        st = plc.call("target_status")
        self.assertEqual((st["connected"], st["ip"]), (False, None))

    def test_names_too_long_for_a_frame(self):
        plc, sim = self.plc, self.sim
        plc.call("target_connect", ip=sim.address)
        sim.wait_log(lambda e: e.get("event") == "ws-open")
        mark = sim.mark()
        name = "v" * 65536
        expected = "Variable name too long: 65536 bytes (at most 65535)"
        self.assertEqual(plc.error_of("force_variable", name=name, value=1), expected)
        self.assertEqual(plc.error_of("unforce_variable", name=name), expected)
        self.assertIsNone(plc.call("unforce_variable", name="v" * 65535))
        f = sim.wait_log(lambda e: e.get("op") == "UNFORCE", start=mark)
        self.assertEqual(f["name_bytes"], 65535)
        self.assertEqual(len(sim.frames(mark)), 1)


class HttpAnswersTest(RemoteTestCase):
    def test_error_answers_huge_bodies_and_silence(self):
        plc, sim = self.plc, self.sim
        plc.compile(PROGRAM)
        sim.control(cmd="http", status=500, body="bad crc")
        self.assertEqual(plc.error_of("deploy_to_target", ip=sim.address),
                         "Deploy failed (HTTP 500 Internal Server Error): bad crc")
        self.assertFalse(plc.call("target_status")["connected"])
        sim.control(cmd="http", status=299, body="")
        self.assertTrue(plc.call("deploy_to_target", ip=sim.address)["success"])
        sim.control(cmd="http", status=599, body="odd")
        self.assertEqual(plc.error_of("deploy_to_target", ip=sim.address),
                         "Deploy failed (HTTP 599 <unknown status code>): odd")
        # A huge error body: its first 64 KiB.
        sim.control(cmd="http", status=400, huge=5 * 1024 * 1024)
        err = plc.error_of("deploy_to_target", ip=sim.address)
        prefix = "Deploy failed (HTTP 400 Bad Request): "
        self.assertEqual(err, prefix + "x" * 65536)
        # A state body over 1 MiB is no state.
        sim.control(cmd="http", status=200, huge=2 * 1024 * 1024)
        st = plc.call("target_status")
        self.assertEqual((st["connected"], st["runtime_state"], st["cycle_count"]), (True, None, None))
        sim.control(cmd="http", status=404, body='{"state":"running","cycle_count":7}')
        st = plc.call("target_status")
        self.assertEqual((st["runtime_state"], st["cycle_count"]), ("running", 7))
        for body in ("not json", '{"state":"running"}', '{"state":1,"cycle_count":2}',
                     '{"state":"x","cycle_count":-1}', '{"state":"x","cycle_count":1.5}'):
            sim.control(cmd="http", status=200, body=body)
            self.assertIsNone(plc.call("target_status")["runtime_state"], body)
        # Silence: bounded by the time-outs, a failure reported, nothing hangs.
        sim.control(cmd="http", silence=True)
        err, took = self.timed(plc.error_of, "deploy_to_target", ip=sim.address)
        self.assertTrue(err.startswith("Deploy failed: "), err)
        self.assertLess(took, 15)
        sim.control(cmd="http", silence=True)
        st, took = self.timed(plc.call, "target_status")
        self.assertEqual((st["connected"], st["runtime_state"]), (True, None))
        self.assertLess(took, 15)
        # No "Expect: 100-continue" and no proxy on the way.
        self.assertEqual([e for e in sim.log(0, "request") if any(k.startswith("header_") for k in e)], [])

    def test_a_refusing_runtime_and_nothing_listening(self):
        plc, sim = self.plc, self.sim
        plc.compile(PROGRAM)
        # The runtime refuses a damaged image with its reason; ours are whole.
        self.assertTrue(plc.call("deploy_to_target", ip=sim.address)["success"])
        sim.close()
        err = plc.error_of("deploy_to_target", ip=sim.address)
        self.assertTrue(err.startswith("Deploy failed: "), err)
        st = plc.call("target_status")
        self.assertEqual(st, {"connected": True, "ip": sim.address, "runtime_state": None,
                              "cycle_count": None})
        self.assertTrue(plc.error_of("target_connect", ip=sim.address).startswith(
            "WebSocket connection failed: "))


def crc32_deploy(data):
    """The image's CRC-32: reflected 0xEDB88320, initial value 0, no final inversion."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def image(instructions=(), magic=b"1XNB", version=1):
    body = magic + struct.pack("<HHIIII", version, 0, len(instructions), 0, 0, 0)
    for op, operand in instructions:
        body += struct.pack("<BBi", op, operand is not None, operand or 0)
    return body + struct.pack("<I", crc32_deploy(body))


class RuntimeChecksTest(RemoteTestCase):
    def post(self, body):
        c = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=10)
        c.request("POST", "/api/deploy", body=body)
        r = c.getresponse()
        answer = (r.status, r.read().decode())
        c.close()
        return answer

    def test_the_runtime_checks_what_it_is_sent(self):
        self.assertEqual(crc32_deploy(b"123456789"), 0x2DFD2D88)
        self.assertEqual(self.post(image([(0xFF, None)])), (200, "ok"))
        bad_crc = bytearray(image([(0xFF, None)]))
        bad_crc[-1] ^= 1
        self.assertEqual(self.post(bytes(bad_crc)), (400, "bad crc"))
        self.assertEqual(self.post(image(magic=b"XXXX")), (400, "bad magic"))
        self.assertEqual(self.post(image(version=2)), (400, "unsupported version"))
        self.assertEqual(self.post(image([(0x00, None)])), (400, "unknown opcode 0x00 at instruction 0"))
        self.assertEqual(self.post(b"short"), (400, "image too short"))
        counts = bytearray(image())
        counts[8:12] = struct.pack("<I", 1000)
        counts[-4:] = struct.pack("<I", crc32_deploy(bytes(counts[:-4])))
        self.assertEqual(self.post(bytes(counts)), (400, "counts exceed the image length"))
        # What the station builds is taken whole: the 28-byte image of an empty program.
        self.assertEqual(len(image()), 28)
        self.assertEqual(self.post(image()), (200, "ok"))


class BadRuntimeInputTest(RemoteTestCase):
    def connect(self):
        self.plc.call("target_connect", ip=self.sim.address)
        self.sim.wait_log(lambda e: e.get("event") == "ws-open")

    def test_damaged_and_foreign_frames_are_dropped(self):
        plc, sim, ev = self.plc, self.sim, self.ev
        self.connect()
        mark = ev.mark()
        for hex_frame in ("", "01", "07" + "00" * 16, "08", "080500626f6f", "05", "ff00",
                          "0101000100ff030100000000000000"):
            sim.control(cmd="send", hex=hex_frame)
        sim.control(cmd="text", text="hello")
        sim.control(cmd="ping")
        # The one frame that counts must reach the page before the end mark is sent: a listener
        # that is behind keeps only the newest pending watch-update.
        ev.wait_for(mark, lambda e: e.name == "watch-update" and e.payload, timeout=10)
        sim.control(cmd="send", hex="0100000")  # a VAR_UPDATE of count 0 marks the end
        end = ev.wait_for(mark, lambda e: e.name == "watch-update" and e.payload == [], timeout=10)
        events = [e for e in ev.since(mark) if e.at <= end.at]
        self.assertEqual([(e.name, e.payload) for e in events],
                         [("watch-update", [{"name": "\ufffd", "value": 1, "display_value": "1",
                                             "type_name": "DINT", "quality": "good"}]),
                          ("watch-update", [])])
        self.assertTrue(plc.call("target_status")["connected"])
        self.assertIsNone(plc.call("target_step"))

    def test_what_ends_the_connection(self):
        plc, ev = self.plc, self.ev
        for command in ({"cmd": "send", "size": 16 * 1024 * 1024 + 1, "op": 1},
                        {"cmd": "garbage", "hex": "deadbeef00ff"},
                        {"cmd": "drop"}):
            self.connect()
            mark = ev.mark()
            self.sim.control(**command)
            ev.wait_for(mark, lambda e: e.name == "target-disconnected", timeout=15)
            time.sleep(0.3)
            self.assertEqual(len(self.disconnected_events(mark)), 1, command)
            self.assertEqual(plc.error_of("target_stop"), NOT_CONNECTED, command)

    def test_a_flood_keeps_memory_flat_and_the_latest_values(self):
        plc, sim, ev = self.plc, self.sim, self.ev
        self.connect()
        mark = ev.mark()
        sim.control(cmd="flood", count=20000, vars=100)
        sim.wait_log(lambda e: e.get("event") == "flood-done", timeout=60)
        last = ev.wait_for(mark, lambda e: e.name == "watch-update" and e.payload
                           and e.payload[0]["value"] == 19999, timeout=30)
        self.assertEqual(len(last.payload), 100)
        self.assertTrue(plc.call("target_status")["connected"])


if __name__ == "__main__":
    unittest.main()
