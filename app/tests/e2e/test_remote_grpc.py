"""End-to-end: remote runtimes over gRPC, through `brannox-plc --serve` and the test runtime's
generated gRPC service (`brannox-runtime-sim --grpc-port 0`): what the runtime received and the
station's state afterwards."""

import threading
import time
import unittest

from ipc_harness import PlcServer
from runtime_sim import RuntimeSim

PROGRAM = """PROGRAM Main
VAR
    counter : DINT := 0;
    relay1 : BOOL := FALSE;
    label : STRING := '';
END_VAR
counter := counter + 1;
END_PROGRAM
"""

TIMEOUTS = {"BRANNOX_GRPC_CONNECT_TIMEOUT_MS": "2000", "BRANNOX_GRPC_CALL_TIMEOUT_MS": "1500"}


class GrpcTestCase(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer(env=TIMEOUTS)
        self.sim = RuntimeSim(extra_args=("--grpc-port", "0"))
        port = self.sim.wait_log(lambda e: e.get("event") == "grpc-listening")["port"]
        self.addr = f"http://127.0.0.1:{port}"

    def tearDown(self):
        self.plc.close()
        self.sim.close()

    def grpc_calls(self, method, start=0):
        return [e for e in self.sim.log(start, "grpc") if e.get("method") == method]

    def deploy(self, **args):
        self.plc.compile(PROGRAM)
        return self.plc.call("deploy_via_grpc", {"addr": self.addr, **args})

    def test_deployment_run_control_and_forcing(self):
        mappings = [
            {"variable": "relay1", "direction": "output", "address": "3", "driver_id": "gpio"},
            {"variable": "counter", "direction": "input", "address": "%IW0",
             "driver_id": "modbus", "protocol_address": "{\"unit\":\"1\"}"},
        ]
        result = self.deploy(ioMappings=mappings)
        self.assertEqual(result["success"], True)
        self.assertEqual(result["message"], "Deployed via gRPC")
        deploy = self.sim.wait_log(lambda e: e.get("event") == "grpc" and e.get("method") == "Deploy")
        self.assertEqual(deploy["bytes"], result["byte_count"])
        self.assertEqual(
            deploy["config_json"],
            '{"io_mappings":[{"address":"3","connection_json":"","driver":"gpio","variable_name":"relay1"},'
            '{"address":"%IW0","connection_json":"{\\"unit\\":\\"1\\"}","driver":"modbus","variable_name":"counter"}]}')
        self.assertEqual(self.plc.call("get_target_kind"), "Grpc")
        self.assertEqual(self.plc.call("target_status")["connected"], True)

        mark = self.sim.mark()
        self.assertEqual(self.plc.call("grpc_start", {"addr": self.addr, "cycleMs": 10}), "1")
        # The runtime's log line of the call may reach the test after the reply does.
        start = self.sim.wait_log(lambda e: e.get("event") == "grpc" and e.get("method") == "Start",
                                  start=mark, what="the Start call")
        self.assertEqual(start["config_json"], '{"scan_cycle_ms":10}')
        mark = self.sim.mark()
        for value in (True, 42, -7, 2.5, "abc", None, 4294967297, 18446744073709551615):
            name = "label" if isinstance(value, str) else "relay1" if value is True else "counter"
            try:
                self.plc.call("force_variable", {"name": name, "value": value})
            except Exception:
                pass  # the runtime may refuse a value of another type; what it received counts
        # A force the client gave up waiting for may still reach the runtime: wait for all.
        deadline = time.monotonic() + 15
        sent = [e["value"] for e in self.grpc_calls("ForceVariable", mark)]
        while len(sent) < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
            sent = [e["value"] for e in self.grpc_calls("ForceVariable", mark)]
        self.assertEqual(sent, [
            {"bool_value": True}, {"dint_value": 42}, {"dint_value": -7}, {"real_value": 2.5},
            {"string_value": "abc"}, {"dint_value": 0}, {"dint_value": 1},
            {"real_value": 18446744073709551616.0}])
        self.assertEqual(self.plc.error_of("force_variable", {"name": "missing", "value": 1}),
                         "Variable 'missing' not found")
        self.assertIsNone(self.plc.call("unforce_variable", {"name": "relay1"}))
        self.assertEqual(self.plc.call("grpc_stop", {"addr": self.addr}), "0")
        self.assertEqual(self.plc.call("grpc_step", {"addr": self.addr}), "2")
        # A cycle time the command cannot take is refused before anything is sent.
        mark = self.sim.mark()
        self.assertEqual(self.plc.error_of("grpc_start", {"addr": self.addr, "cycleMs": -1})[:30],
                         "invalid args `cycleMs` for com")
        self.assertEqual(self.grpc_calls("Start", mark), [])

    def test_refusals_and_a_stalled_force(self):
        self.deploy()
        self.sim.control(cmd="grpc", method="Stop", reply="refuse", error="not running")
        self.assertEqual(self.plc.error_of("grpc_stop", {"addr": self.addr}),
                         'gRPC stop failed: status: FailedPrecondition, message: "not running", '
                         'details: b"", metadata: {}')
        self.sim.control(cmd="grpc", method="UnforceVariable", reply="fail", error="")
        self.assertEqual(self.plc.error_of("unforce_variable", {"name": "relay1"}), "")
        self.sim.control(cmd="grpc", method="ForceVariable", reply="fail", error="locked")
        self.assertEqual(self.plc.error_of("force_variable", {"name": "relay1", "value": True}),
                         "locked")

        # A force that gets no answer holds the client; a lookup waits for it, then goes on.
        self.sim.control(cmd="grpc", method="ForceVariable", reply="stall")
        results = {}
        mark = self.sim.mark()
        t0 = time.monotonic()
        force = threading.Thread(target=lambda: results.update(
            force=self.plc.error_of("force_variable", {"name": "relay1", "value": True})))
        force.start()
        self.sim.wait_log(lambda e: e.get("event") == "grpc" and e.get("method") == "ForceVariable"
                          and e.get("name") == "relay1", start=mark, timeout=10)
        self.assertEqual(self.plc.call("grpc_step", {"addr": self.addr}), "2")
        # The step could only look its client up once the force's 1.5 s call time-out had ended it.
        self.assertGreaterEqual(time.monotonic() - t0, 1.4)
        force.join(10)
        self.assertEqual(results["force"],
                         'gRPC force failed: status: Cancelled, message: "Timeout expired", '
                         'details: b"", metadata: {}')
        # Deployment refused by the runtime: the target stays as it was.
        self.plc.call("set_target_kind", {"kind": "WebSocket"})
        self.sim.control(cmd="grpc", method="Deploy", reply="fail", error="busy")
        result = self.plc.call("deploy_via_grpc", {"addr": self.addr})
        self.assertEqual((result["success"], result["message"]), (False, "busy"))
        self.assertEqual(self.plc.call("get_target_kind"), "WebSocket")


if __name__ == "__main__":
    unittest.main()
