"""End to end: the project, file and chat commands of a real `brannox-plc --serve`, with the
chat answers coming from a scripted HTTP server of this test on 127.0.0.1 and the events read
from the back end's event stream.

Usage: /usr/bin/python3 e2e_files_ai.py PATH/TO/brannox-plc
"""

import http.client
import http.server
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import OrderedDict

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/brannox-plc"
SERVING_RE = re.compile(r"serving http://127\.0\.0\.1:(\d+)/\?token=(\S+)")


class ChatServer:
    """Answers every POST with the scripted pieces, as a chunked body, and records the request."""

    def __init__(self, pieces, status=200):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.requests.append((self.path, list(self.headers.items()),
                                       self.rfile.read(length).decode("utf-8")))
                self.send_response(status)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                for piece in pieces:
                    time.sleep(0.02)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Backend:
    """A `brannox-plc --serve` process, its command interface and its event stream."""

    def __init__(self, env_extra=None):
        env = dict(os.environ, BROWSER="true", **(env_extra or {}))
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BINARY, "--serve"], stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, env=env)
        deadline = time.monotonic() + 20
        line = ""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            m = SERVING_RE.search(line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                break
            if not line and self.proc.poll() is not None:
                raise RuntimeError(f"brannox-plc --serve did not start: {line!r}")
        self.events = queue.Queue()
        self.listening = threading.Event()
        threading.Thread(target=self._read_events, daemon=True).start()
        self.listening.wait(10)

    def _read_events(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("GET", "/ipc/events", headers={"X-Brannox-Token": self.token})
        resp = conn.getresponse()
        self.listening.set()
        name = None
        while True:
            line = resp.readline()
            if not line:
                return
            line = line.decode("utf-8").rstrip("\r\n")
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:"):
                self.events.put((name, json.loads(line[5:].strip())))
            elif not line:
                name = None

    def call(self, command, args=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", "/ipc/" + command, body=json.dumps(args or {}),
                     headers={"X-Brannox-Token": self.token, "Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read().decode("utf-8")
        conn.close()
        if resp.status != 200:
            raise RuntimeError(f"{command}: HTTP {resp.status}: {data}")
        reply = json.loads(data, object_pairs_hook=OrderedDict)
        return ("error", reply["error"]) if "error" in reply else ("ok", reply["ok"])

    def ai_events(self, until_done=True, seconds=10):
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                name, payload = self.events.get(timeout=0.2)
            except queue.Empty:
                if not until_done:
                    return out
                continue
            if name in ("ai-chunk", "ai-done"):
                out.append((name, payload))
                if name == "ai-done" and until_done:
                    return out
        return out

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")


PROJECT = {
    "version": "0.4",
    "files": [{"name": "main.st", "path": "main.st", "content": "PROGRAM Main\nEND_PROGRAM",
               "is_active": True}],
    "scan_cycle_ms": 10, "max_cycle_ms": 100,
    "ai_settings": {"provider": "ollama", "model": "llama3", "ollama_endpoint": "localhost:11434"},
    "execution_mode": "simulation", "target_kind": "WebSocket",
    "created_at": "2026-12-15T04:00:00.000Z",
}


class FilesAndChat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.claude = ChatServer([
            b'event: content_block_delta\ndata: {"type":"content_block_delta","delta":{"text":"Gr\xc3',
            b'\xbc\xc3\x9fe"}}\n\n',
            b'event: message_stop\ndata: {"type":"message_stop"}\n\n'])
        cls.backend = Backend({"BRANNOX_CLAUDE_BASE_URL": f"http://127.0.0.1:{cls.claude.port}"})
        cls.dir = tempfile.mkdtemp(prefix="brannox-e2e-")

    @classmethod
    def tearDownClass(cls):
        stderr = cls.backend.close()
        cls.claude.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert "sk-e2e-secret" not in stderr, "the API key reached standard error"

    def test_project_round_trip_and_listing(self):
        b = self.backend
        path = os.path.join(self.dir, "demo.brnnox")
        self.assertEqual(b.call("save_project", {"path": path, "project": PROJECT}), ("ok", None))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "version": "0.4",\n'))
        self.assertTrue(text.endswith('\n}'))
        self.assertNotIn("execution_mode", text)
        kind, loaded = b.call("load_project", {"path": path})
        self.assertEqual(kind, "ok")
        self.assertEqual(list(loaded.keys()), ["version", "files", "scan_cycle_ms", "max_cycle_ms",
                                               "ai_settings", "created_at"])
        self.assertIs(loaded["ai_settings"]["streaming"], False)

        bad = dict(PROJECT)
        del bad["created_at"]
        self.assertEqual(b.call("save_project", {"path": path + "2", "project": bad}),
                         ("error", "invalid args `project` for command `save_project`: "
                                   "missing field `created_at`"))
        self.assertFalse(os.path.exists(path + "2"))
        self.assertEqual(b.call("load_project", {"path": path + ".missing"}),
                         ("error", "Failed to read project file: No such file or directory"))

        self.assertEqual(b.call("save_file", {"path": os.path.join(self.dir, "b.st"),
                                              "content": ""}), ("ok", None))
        os.mkdir(os.path.join(self.dir, "Lib"))
        kind, entries = b.call("list_project_files", {"dir": self.dir})
        self.assertEqual([(e["name"], e["is_dir"]) for e in entries],
                         [("Lib", True), ("b.st", False), ("demo.brnnox", False)])
        self.assertEqual(list(entries[0].keys()), ["name", "path", "is_dir"])
        self.assertEqual(b.call("open_file", {"path": path}), ("ok", text))

    def peak_kib(self):
        """The back end's peak resident memory so far, from its /proc status."""
        with open(f"/proc/{self.backend.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def test_hostile_files_and_paths(self):
        b = self.backend
        work = tempfile.mkdtemp(prefix="brannox-e2e-hostile-")
        self.addCleanup(shutil.rmtree, work, True)
        fifo = os.path.join(work, "pipe.st")
        os.mkfifo(fifo)  # nobody writes to it: a blocking open would never return
        link = os.path.join(work, "to-pipe.st")
        os.symlink(fifo, link)
        big = os.path.join(work, "big.st")
        with open(big, "wb") as f:
            f.truncate(101 * 1024 * 1024)  # sparse: valid UTF-8 (NULs) that takes no disk
        peak = self.peak_kib()
        for path in ("/dev/zero", fifo, link):
            with self.subTest(path=path):
                self.assertEqual(b.call("open_file", {"path": path}),
                                 ("error", f"Not a regular file: {path}"))
                self.assertEqual(b.call("load_project", {"path": path}),
                                 ("error", f"Failed to read project file: Not a regular file: {path}"))
        too_large = f"File too large: {big} (105906176 bytes, at most 104857600)"
        self.assertEqual(b.call("open_file", {"path": big}), ("error", too_large))
        self.assertEqual(b.call("load_project", {"path": big}),
                         ("error", "Failed to read project file: " + too_large))
        # None of it was read into memory.
        self.assertLess(self.peak_kib() - peak, 32 * 1024)

        nul_dir = tempfile.mkdtemp(prefix="brannox-e2e-nul-")
        try:
            bad = os.path.join(nul_dir, "nul\u0000name.st")
            refusal = ("error", "Invalid path: it contains a NUL character")
            self.assertEqual(b.call("save_file", {"path": bad, "content": "x"}), refusal)
            self.assertEqual(b.call("save_project", {"path": bad, "project": PROJECT}), refusal)
            self.assertEqual(b.call("open_file", {"path": bad}), refusal)
            self.assertEqual(b.call("list_project_files", {"dir": nul_dir + "\u0000"}), refusal)
            self.assertEqual(b.call("load_project", {"path": bad}),
                             ("error", "Failed to read project file: " + refusal[1]))
            self.assertEqual(os.listdir(nul_dir), [])  # no file "nul"
        finally:
            shutil.rmtree(nul_dir, ignore_errors=True)

    def test_templates_and_skeletons(self):
        b = self.backend
        kind, samples = b.call("get_sample_templates")
        self.assertEqual([s["id"] for s in samples][0], "counter")
        self.assertEqual(len(samples), 8)
        self.assertEqual(b.call("new_file", {"name": "Motor", "pouType": "fb"}),
                         ("error", "Unknown POU type"))
        self.assertEqual(b.call("new_file", {"name": "M", "pouType": "program"}),
                         ("ok", "PROGRAM M\nVAR\n    \nEND_VAR\n\nEND_PROGRAM"))
        self.assertEqual(b.call("new_file", {"name": "M"}),
                         ("error", "command new_file missing required key pouType"))

    def test_chat_local_server(self):
        ollama = ChatServer([b'{"message":{"content":"Hal"},"done":false}\n',
                             b'{"message":{"content":"lo"},"done":false}\n{"done":true}\n'])
        try:
            reply = self.backend.call("chat_ollama_stream", {
                "messages": [{"role": "user", "content": "hi"}],
                "endpoint": f"127.0.0.1:{ollama.port}/", "model": "llama3"})
            self.assertEqual(reply, ("ok", None))
            self.assertEqual(self.backend.ai_events(),
                             [("ai-chunk", "Hal"), ("ai-chunk", "lo"), ("ai-done", None)])
            path, headers, body = ollama.requests[0]
            self.assertEqual(path, "/api/chat")
            self.assertEqual(body, '{"messages":[{"content":"hi","role":"user"}],'
                                   '"model":"llama3","stream":true}')
        finally:
            ollama.close()

    def test_chat_cloud_api(self):
        reply = self.backend.call("chat_claude_stream", {
            "messages": [["system", "be brief"], {"role": "user", "content": "hi"}],
            "apiKey": "sk-e2e-secret", "model": "claude-test"})
        self.assertEqual(reply, ("ok", None))
        self.assertEqual(self.backend.ai_events(),
                         [("ai-chunk", "Gr\u00fc\u00dfe"), ("ai-done", None)])
        path, headers, body = self.claude.requests[-1]
        self.assertEqual(path, "/v1/messages")
        names = [k.lower() for k, _ in headers]
        self.assertLess(names.index("x-api-key"), names.index("anthropic-version"))
        self.assertLess(names.index("anthropic-version"), names.index("content-type"))
        self.assertEqual(json.loads(body)["system"], "be brief")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
