"""End to end: the I/O driver commands of a real `brannox-plc --serve` against a real Modbus/TCP
server (pymodbus, started here on a free port of 127.0.0.1), with pymodbus's own client looking
at the server's registers.

Usage: /usr/bin/python3 e2e_io_commands.py PATH/TO/brannox-plc PATH/TO/modbus_server.py
"""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from pymodbus.client import ModbusTcpClient

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/brannox-plc"
SERVER_SCRIPT = sys.argv[2] if len(sys.argv) > 2 else "libs/modbus/tests/modbus_server.py"
SERVING_RE = re.compile(r"serving http://127\.0\.0\.1:(\d+)/\?token=(\S+)")
REJECTED = ("Modbus write: Write failed: Device rejected write (IllegalDataAddress) \u2014 "
            "device may not support writes")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("process ended early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Backend:
    """A `brannox-plc --serve` process and its command interface."""

    def __init__(self):
        env = dict(os.environ, BROWSER="true")
        self.proc = subprocess.Popen([BINARY, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        deadline = time.monotonic() + 20
        line = ""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            m = SERVING_RE.search(line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                return
            if not line and self.proc.poll() is not None:
                break
        raise RuntimeError(f"brannox-plc --serve did not start: {line!r}")

    def call(self, command, args=None):
        """The command's reply as ("ok", value) or ("error", text); JSON objects keep key order."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        body = json.dumps(args or {})
        conn.request("POST", "/ipc/" + command, body=body,
                     headers={"X-Brannox-Token": self.token, "Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read().decode("utf-8")
        conn.close()
        if resp.status != 200:
            raise RuntimeError(f"{command}: HTTP {resp.status}: {data}")
        reply = json.loads(data)
        if "error" in reply:
            return "error", reply["error"]
        return "ok", reply["ok"]

    def ok(self, command, args=None):
        kind, value = self.call(command, args)
        if kind != "ok":
            raise AssertionError(f"{command} answered the error {value!r}")
        return value

    def close(self):
        self.proc.stdout.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


NOTHING = {"connected": False, "protocol": "modbus", "host": "", "port": 0, "unit_id": 0,
           "error": None}


class IoCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modbus_port = free_port()
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER_SCRIPT, str(cls.modbus_port)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(cls.modbus_port, cls.server)
        cls.peek = ModbusTcpClient("127.0.0.1", port=cls.modbus_port)
        cls.peek.connect()

    @classmethod
    def tearDownClass(cls):
        cls.peek.close()
        cls.server.terminate()
        cls.server.wait()

    def setUp(self):
        self.backend = Backend()
        self.config = {"protocol": "modbus", "host": "127.0.0.1", "port": self.modbus_port,
                       "unit_id": 1}

    def tearDown(self):
        self.backend.close()

    def holding(self, address):
        return self.peek.read_holding_registers(address, 1).registers[0]

    def test_status_test_calls_and_disconnect_without_a_device(self):
        b = self.backend
        status = b.ok("get_io_status")
        self.assertEqual(status, NOTHING)
        self.assertEqual(list(status), ["connected", "protocol", "host", "port", "unit_id",
                                        "error"])
        self.assertEqual(b.ok("disconnect_io_driver"), NOTHING)
        for command, args in (("io_test_read", {"address": 7}),
                              ("io_test_write", {"address": 7, "value": 1})):
            result = b.ok(command, args)
            self.assertEqual(result, {"success": False, "address": 7, "value": "",
                                      "error": "Not connected to any device"})
            self.assertEqual(list(result), ["success", "address", "value", "error"])
        self.assertEqual(b.ok("get_io_mappings"), [])

    def test_configure_read_write_and_disconnect_a_modbus_device(self):
        b = self.backend
        status = b.ok("configure_io_driver", {"config": self.config})
        self.assertEqual(status, {"connected": True, "protocol": "modbus", "host": "127.0.0.1",
                                  "port": self.modbus_port, "unit_id": 1, "error": None})
        self.assertTrue(b.ok("get_io_status")["connected"])

        # The test address n is the memory word %MWn: holding register n + 1000.
        self.assertEqual(b.ok("io_test_read", {"address": 5}),
                         {"success": True, "address": 5, "value": "Real(4242.0)", "error": None})
        self.assertEqual(b.ok("io_test_read", {"address": 65535})["value"], "Real(999.0)")

        self.assertEqual(b.ok("io_test_write", {"address": 10, "value": 3.7}),
                         {"success": True, "address": 10, "value": "3.7", "error": None})
        self.assertEqual(self.holding(1010), 3)
        self.assertEqual(b.ok("io_test_write", {"address": 11, "value": 10000000000})["value"],
                         "10000000000")
        self.assertEqual(self.holding(1011), 65535)
        self.assertEqual(b.ok("io_test_write", {"address": 12, "value": -5})["value"], "-5")
        self.assertEqual(self.holding(1012), 0)
        self.assertEqual(b.ok("io_test_read", {"address": 10})["value"], "Real(3.0)")

        self.assertEqual(b.ok("io_test_write", {"address": 100, "value": 1}),
                         {"success": False, "address": 100, "value": "", "error": REJECTED})
        self.assertEqual(b.ok("io_test_read", {"address": 100}),
                         {"success": True, "address": 100, "value": "Real(NaN)", "error": None})

        self.assertEqual(b.ok("disconnect_io_driver"),
                         {"connected": False, "protocol": "modbus", "host": "127.0.0.1",
                          "port": self.modbus_port, "unit_id": 1, "error": None})
        self.assertEqual(b.ok("get_io_status"), NOTHING)
        self.assertEqual(b.ok("io_test_read", {"address": 5})["error"],
                         "Not connected to any device")

    def test_factory_failures_come_back_inside_the_status_and_clear_the_old_driver(self):
        b = self.backend
        b.ok("configure_io_driver", {"config": self.config})
        gpio = dict(self.config, protocol="gpio")
        self.assertEqual(b.ok("configure_io_driver", {"config": gpio}),
                         {"connected": False, "protocol": "gpio", "host": "127.0.0.1",
                          "port": self.modbus_port, "unit_id": 1,
                          "error": "Unknown protocol: gpio"})
        self.assertEqual(b.ok("get_io_status"), NOTHING)

        closed = dict(self.config, port=free_port())
        status = b.ok("configure_io_driver", {"config": closed})
        self.assertFalse(status["connected"])
        self.assertEqual(status["error"], "Modbus connect: Connection failed: Connection refused")
        named = dict(self.config, host="plc.local")
        self.assertEqual(b.ok("configure_io_driver", {"config": named})["error"],
                         "Modbus connect: Invalid config: Invalid address 'plc.local:"
                         f"{self.modbus_port}': invalid socket address syntax")

    def test_reconfiguring_replaces_the_driver_and_the_array_form_reads(self):
        b = self.backend
        b.ok("configure_io_driver", {"config": self.config})
        again = ["modbus", "127.0.0.1", self.modbus_port]
        self.assertEqual(b.ok("configure_io_driver", {"config": again}),
                         {"connected": True, "protocol": "modbus", "host": "127.0.0.1",
                          "port": self.modbus_port, "unit_id": 0, "error": None})
        self.assertEqual(b.ok("io_test_read", {"address": 5})["value"], "Real(4242.0)")
        self.assertEqual(b.ok("get_io_status")["unit_id"], 0)

    def test_argument_errors_answer_the_readers_text_and_change_nothing(self):
        b = self.backend
        b.ok("configure_io_driver", {"config": self.config})
        prefix = "invalid args `config` for command `configure_io_driver`: "
        cases = [
            (dict(self.config, port=70000), "invalid value: integer `70000`, expected u16"),
            (dict(self.config, host=None), "invalid type: null, expected a string"),
            ({"host": "127.0.0.1", "port": 502}, "missing field `protocol`"),
            (dict(self.config, port=502.0), "invalid type: floating point `502.0`, expected u16"),
            (dict(self.config, port=70000, unit_id=300),
             "invalid value: integer `70000`, expected u16"),
            (["modbus", "127.0.0.1"],
             "invalid length 2, expected struct IoDriverConfig with 10 elements"),
        ]
        for config, text in cases:
            self.assertEqual(b.call("configure_io_driver", {"config": config}),
                             ("error", prefix + text))
        self.assertEqual(b.call("configure_io_driver", {}),
                         ("error", "command configure_io_driver missing required key config"))
        for address in (-1, 65536):
            self.assertEqual(b.call("io_test_read", {"address": address}),
                             ("error", "invalid args `address` for command `io_test_read`: "
                                       f"invalid value: integer `{address}`, expected u16"))
        status = b.ok("get_io_status")
        self.assertTrue(status["connected"])
        self.assertEqual(status["port"], self.modbus_port)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
