"""End to end: the I/O driver commands of a real `brannox-plc --serve` against a real Modbus/TCP
server (pymodbus, started here on a free port of 127.0.0.1), with pymodbus's own client looking
at the server's registers; against mosquitto with mosquitto_pub and mosquitto_sub as the
device and the observer; and against node-snap7's S7 server and the scripted EtherNet/IP tag
server, which show their memory apart from the back end.

Usage: /usr/bin/python3 e2e_io_commands.py PATH/TO/brannox-plc PATH/TO/modbus_server.py
"""

import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from pymodbus.client import ModbusTcpClient

from ipc_harness import CommandError, PlcServer

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/brannox-plc"
SERVER_SCRIPT = sys.argv[2] if len(sys.argv) > 2 else "libs/modbus/tests/modbus_server.py"
REJECTED = ("Modbus write: Write failed: Device rejected write (IllegalDataAddress) \u2014 "
            "device may not support writes")


def free_port():
    """A port for a server in another process, drawn below the kernel's ephemeral range: a port
    the kernel hands out for port 0 may be the local end of another test's connection a moment
    later, and the server would then fail to bind it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low > 11000:
        for _ in range(200):
            port = random.randrange(10000, low)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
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


class Backend(PlcServer):
    """A `brannox-plc --serve` process: `ok` answers a command's value (an error reply fails the
    test), `call` answers ("ok", value) or ("error", text)."""

    def __init__(self):
        super().__init__(BINARY, env={"BROWSER": "true"})

    def ok(self, command, args=None):
        return super().call(command, args)

    def call(self, command, args=None):
        try:
            return "ok", super().call(command, args)
        except CommandError as e:
            return "error", e.text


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


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


class OpcUaServer:
    """The node-opcua test server of libs/opcua/tests/peers on a port of 127.0.0.1 that the
    system chooses as the server binds it (given in its "ready PORT" line)."""

    def __init__(self, folder, variant="none"):
        env = dict(os.environ, NODE_PATH=os.path.join(ROOT, "tools", "test-peers", "node_modules"))
        script = os.path.join(ROOT, "libs", "opcua", "tests", "peers", "opcua_server.js")
        self.proc = subprocess.Popen(["node", script, "0", folder, variant],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if line.startswith("ready "):
                self.port = int(line.split()[1])
                return
            if not line and self.proc.poll() is not None:
                break
        raise RuntimeError("node-opcua server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()


class OpcUaCommands(unittest.TestCase):
    """The same commands against a real OPC UA server (node-opcua): test address n is the node
    ns=2;s=Memory.n, written in the node's own data type."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.server = OpcUaServer(self.folder.name)
        self.backend = Backend()
        self.config = {"protocol": "opcua", "host": "127.0.0.1", "port": self.server.port}

    def tearDown(self):
        self.backend.close()
        if self.server.proc.poll() is None:
            self.server.stop()
        self.folder.cleanup()

    def test_configure_read_write_and_disconnect_by_host_and_port(self):
        b = self.backend
        self.assertEqual(b.ok("configure_io_driver", {"config": self.config}),
                         {"connected": True, "protocol": "opcua", "host": "127.0.0.1",
                          "port": self.server.port, "unit_id": 0, "error": None})
        self.assertEqual(b.ok("io_test_read", {"address": 9})["value"], "Dint(42)")
        self.assertEqual(b.ok("io_test_write", {"address": 10, "value": 5}),
                         {"success": True, "address": 10, "value": "5", "error": None})
        self.assertEqual(b.ok("io_test_read", {"address": 10})["value"], "Real(5.0)")
        self.assertEqual(b.ok("io_test_write", {"address": 9, "value": 1})["error"],
                         "OPC-UA write: Write rejected: BadNotWritable")
        self.assertEqual(b.ok("io_test_read", {"address": 99}),
                         {"success": False, "address": 99, "value": "",
                          "error": "OPC-UA read: Read rejected: BadNodeIdUnknown"})
        self.assertEqual(b.ok("disconnect_io_driver")["protocol"], "opcua")
        self.assertFalse(b.ok("get_io_status")["connected"])

    def test_a_stopped_server_shows_as_not_connected(self):
        b = self.backend
        self.assertTrue(b.ok("configure_io_driver", {"config": self.config})["connected"])
        self.server.stop()
        deadline = time.monotonic() + 20
        while b.ok("get_io_status")["connected"] and time.monotonic() < deadline:
            time.sleep(0.1)
        status = b.ok("get_io_status")
        self.assertFalse(status["connected"])
        self.assertEqual(status["protocol"], "opcua")
        self.assertEqual(b.ok("io_test_read", {"address": 9})["error"],
                         "OPC-UA read: Read failed: BadConnectionClosed")


class Mosquitto:
    """mosquitto on a free port of 127.0.0.1 with a config and a log file of its own."""

    def __init__(self):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="brannox-e2e-mqtt-")
        os.chmod(self.dir, 0o755)  # started as root, mosquitto writes as the user mosquitto
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        open(self.log_path, "w").close()
        os.chmod(self.log_path, 0o666)
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"log_dest file {self.log_path}\nlog_type all\nconnection_messages true\n"
                    f"persistence false\nlistener {self.port} 127.0.0.1\nallow_anonymous true\n")
        os.chmod(conf, 0o644)
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def publish(self, topic, payload, retain=False):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1", "-t", topic,
                "-m", payload] + (["-r"] if retain else [])
        subprocess.run(args, check=True, timeout=15, stdin=subprocess.DEVNULL)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class MqttCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Mosquitto()

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()

    def setUp(self):
        self.backend = Backend()
        self.config = {"protocol": "mqtt", "host": "127.0.0.1", "port": self.broker.port,
                       "mqtt_topic_prefix": "", "mqtt_client_id": "e2e-line"}

    def tearDown(self):
        self.backend.close()

    def eventually_read(self, address, value, seconds=20):
        deadline = time.monotonic() + seconds
        result = None
        while time.monotonic() < deadline:
            result = self.backend.ok("io_test_read", {"address": address})
            if result["value"] == value:
                return result
            time.sleep(0.05)
        self.fail(f"io_test_read {address} answered {result}, not {value}")

    def test_configure_read_write_and_reconnect_with_the_same_client_id(self):
        b = self.backend
        self.broker.publish("plc/memory/5", "42", retain=True)
        status = b.ok("configure_io_driver", {"config": self.config})
        self.assertEqual(status, {"connected": True, "protocol": "mqtt", "host": "127.0.0.1",
                                  "port": self.broker.port, "unit_id": 0, "error": None})
        self.assertEqual(b.ok("get_io_status")["protocol"], "mqtt")
        self.assertEqual(self.eventually_read(5, "Dint(42)"),
                         {"success": True, "address": 5, "value": "Dint(42)", "error": None})

        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                                "-q", "1", "-t", "plc/memory/7", "-F", "%t %q %p", "-C", "1",
                                "-W", "20"], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 15
        while "plc/memory/7" not in self.broker.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(b.ok("io_test_write", {"address": 7, "value": 3.7}),
                         {"success": True, "address": 7, "value": "3.7", "error": None})
        out, _ = sub.communicate(timeout=30)
        self.assertEqual(out, "plc/memory/7 1 3\n")

        b.ok("disconnect_io_driver")
        self.assertTrue(b.ok("configure_io_driver", {"config": self.config})["connected"])
        time.sleep(1.5)  # room for a leftover connection to come back
        self.assertTrue(b.ok("get_io_status")["connected"])
        log = self.broker.log()
        self.assertIn("Client e2e-line disconnected.", log)
        self.assertNotIn("already connected", log)
        self.assertEqual(log.count(" as e2e-line "), 2, log)
        self.broker.publish("plc/memory/5", "", retain=True)

    def test_failures_and_texts_holding_nul(self):
        b = self.backend
        closed = dict(self.config, port=free_port())
        self.assertEqual(b.ok("configure_io_driver", {"config": closed})["error"],
                         "MQTT connect: Connection error: Connection refused")
        nul_id = dict(self.config, mqtt_client_id="e2e\u0000line")
        self.assertEqual(b.ok("configure_io_driver", {"config": nul_id})["error"],
                         "MQTT connect: Connection error: invalid client id")
        nul_host = dict(self.config, host="127.0.0.1\u0000x")
        self.assertEqual(b.ok("configure_io_driver", {"config": nul_host})["error"],
                         "MQTT connect: Connection error: invalid host name")
        for prefix in ("p\u0000q", "#"):
            config = dict(self.config, mqtt_topic_prefix=prefix, mqtt_client_id="e2e-prefix")
            self.assertTrue(b.ok("configure_io_driver", {"config": config})["connected"])
            self.assertEqual(b.ok("io_test_write", {"address": 1, "value": 1})["error"],
                             "MQTT publish: Failed to send mqtt requests to eventloop")


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


class Peer:
    """A test peer process that prints "listening PORT", answers one line per command line on
    its standard input, and stops when its input closes."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, **(env or {})))
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError(f"{argv[1]} did not start: {line!r}")
        self.port = int(line.split()[1])

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class S7AndEnipCommands(unittest.TestCase):
    """The same commands against node-snap7's S7 server and the scripted EtherNet/IP tag server."""

    @classmethod
    def setUpClass(cls):
        modules = os.path.join(ROOT, "tools", "test-peers", "node_modules")
        cls.plc = Peer(["node", os.path.join(ROOT, "libs", "s7", "tests", "snap7_server.js"),
                        str(free_port())], {"NODE_PATH": modules})
        cls.tags = Peer(["/usr/bin/python3", os.path.join(ROOT, "libs", "enip", "tests",
                                                          "tag_server.py")])

    @classmethod
    def tearDownClass(cls):
        cls.plc.close()
        cls.tags.close()

    def setUp(self):
        self.backend = Backend()

    def tearDown(self):
        self.backend.close()

    def test_s7_device(self):
        b = self.backend
        config = {"protocol": "s7", "host": "127.0.0.1", "port": self.plc.port, "s7_rack": 0,
                  "s7_slot": 2}
        self.assertEqual(b.ok("configure_io_driver", {"config": config}),
                         {"connected": True, "protocol": "s7", "host": "127.0.0.1",
                          "port": self.plc.port, "unit_id": 0, "error": None})
        status = b.ok("get_io_status")
        self.assertEqual((status["connected"], status["protocol"]), (True, "s7"))

        # The test address n is the flags word %MWn.
        self.assertEqual(b.ok("io_test_read", {"address": 2}),
                         {"success": True, "address": 2, "value": "Word(515)", "error": None})
        self.assertEqual(b.ok("io_test_write", {"address": 50, "value": 42}),
                         {"success": True, "address": 50, "value": "42", "error": None})
        self.assertEqual(self.plc.ask("area MK")[100:106], "002a34")
        self.assertEqual(b.ok("io_test_read", {"address": 50})["value"], "Word(42)")
        self.assertEqual(b.ok("io_test_write", {"address": 52, "value": -1})["success"], True)
        self.assertEqual(self.plc.ask("area MK")[104:108], "ffff")

        self.assertEqual(b.ok("io_test_read", {"address": 1000}),
                         {"success": False, "address": 1000, "value": "",
                          "error": "S7 read: Read failed: S7 Read Var item 1 error: 0x05"})
        self.assertEqual(b.ok("io_test_write", {"address": 1000, "value": 1})["error"],
                         "S7 write: Write failed: S7 Write Var item error: 0x05")
        self.assertEqual(b.ok("io_test_write", {"address": 54, "value": 70000}),
                         {"success": False, "address": 54, "value": "",
                          "error": "S7 write: value 70000 does not fit a word address"})
        self.assertEqual(self.plc.ask("area MK")[108:112], "3637")

        self.assertFalse(b.ok("disconnect_io_driver")["connected"])
        self.assertEqual(b.ok("get_io_status"), NOTHING)

        closed = dict(config, port=free_port())
        self.assertEqual(b.ok("configure_io_driver", {"config": closed})["error"],
                         f"S7 connect: Connection failed: 127.0.0.1:{closed['port']}: "
                         "Connection refused")

    def test_enip_device(self):
        b = self.backend
        config = {"protocol": "enip", "host": "127.0.0.1", "port": self.tags.port}
        self.assertEqual(b.ok("configure_io_driver", {"config": config}),
                         {"connected": True, "protocol": "enip", "host": "127.0.0.1",
                          "port": self.tags.port, "unit_id": 0, "error": None})
        self.assertEqual(b.ok("get_io_status")["protocol"], "enip")

        # The test address n is the tag Mn.
        self.assertEqual(b.ok("io_test_read", {"address": 7}),
                         {"success": True, "address": 7, "value": "Int(1234)", "error": None})
        self.assertEqual(b.ok("io_test_write", {"address": 20, "value": 42}),
                         {"success": True, "address": 20, "value": "42", "error": None})
        self.assertEqual(self.tags.ask("get M20"), "c4 2a000000")
        self.assertEqual(b.ok("io_test_read", {"address": 20})["value"], "Dint(42)")
        self.assertEqual(b.ok("io_test_read", {"address": 99}),
                         {"success": False, "address": 99, "value": "",
                          "error": "ENIP read: Read failed: CIP Read Tag error: status=0x05, "
                                   "ext=0x00"})
        self.assertEqual(b.ok("io_test_write", {"address": 21, "value": 1})["error"],
                         "ENIP write: Write failed: CIP Write Tag error: status=0xFF, ext=0x01")

        self.assertFalse(b.ok("disconnect_io_driver")["connected"])
        closed = dict(config, port=free_port())
        self.assertEqual(b.ok("configure_io_driver", {"config": closed})["error"],
                         f"EtherNet/IP connect: Connection failed: Failed to connect to "
                         f"127.0.0.1:{closed['port']} for EtherNet/IP")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
