#!/usr/bin/python3
"""End-to-end tests of the loopback browser mode: the real binary, driven over HTTP."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None


class Server:
    def __init__(self, extra_env=None, token=None, stderr=None):
        self.home = tempfile.TemporaryDirectory()
        env = dict(os.environ, HOME=self.home.name, XDG_DATA_HOME=self.home.name + "/share")
        env.pop("BRANNOX_TEST_COMMANDS", None)
        env.update(extra_env or {})
        args = os.environ.get("BRANNOX_E2E_WRAP", "").split() + [BINARY, "--serve", "--port", "0"]
        if token:
            args += ["--token", token]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, env=env, text=True)
        line = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"serving http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
        if not m:
            self.stop()
            raise AssertionError("unexpected first line: %r" % line)
        self.port = int(m.group(1))
        self.token = m.group(2)

    def stop(self):
        self.proc.stdout.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.home.cleanup()

    def request(self, method, path, body=None, headers=None, host=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else "127.0.0.1:%d" % self.port)
        h = dict(headers or {})
        if token:
            h.setdefault("X-Brannox-Token", self.token)
        for k, v in h.items():
            conn.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        res = conn.getresponse()
        payload = res.read()
        conn.close()
        return res, payload

    def ipc(self, command, args=None, **kw):
        res, payload = self.request("POST", "/ipc/" + command, json.dumps(args or {}), **kw)
        return res.status, (json.loads(payload) if payload else None)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def compiler_available(srv):
    _, r = srv.ipc("compile_source", {"source": "x", "fileName": "a.st", "checkOnly": True})
    return not any("not part of this build" in d["message"] for d in r["ok"]["diagnostics"])


GOOD = "PROGRAM Main\nVAR\n  x : INT := 0;\nEND_VAR\nx := x + 1;\nEND_PROGRAM\n"
BAD = "PROGRAM Main\nVAR\n  x : INT;\nEND_VAR\nx := ;\nEND_PROGRAM\n"


class SecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_refused_requests_have_no_effect(self):
        s = self.srv
        p = s.port
        cases = {
            "no token": dict(token=False),
            "wrong token": dict(token=False, headers={"X-Brannox-Token": "0" * 32}),
            "wrong cookie": dict(token=False, headers={"Cookie": "brannox_token=abc"}),
            "token prefix": dict(token=False, headers={"X-Brannox-Token": s.token[:-1]}),
            "token in query": dict(token=False),
            "foreign origin": dict(headers={"Origin": "http://evil.example"}),
            "origin other port": dict(headers={"Origin": "http://127.0.0.1:%d" % (p + 1)}),
            "null origin": dict(headers={"Origin": "null"}),
            "foreign host": dict(host="evil.example:%d" % p),
            "host without port": dict(host="127.0.0.1"),
            "host other port": dict(host="localhost:%d" % (p + 1)),
            "empty host": dict(host=""),
        }
        for name, kw in cases.items():
            path = "/ipc/compile_source"
            if name == "token in query":
                path += "?token=" + s.token
            with self.subTest(name):
                res, body = s.request("POST", path, json.dumps({"source": BAD, "fileName": "a"}), **kw)
                self.assertEqual(res.status, 403, body)
                res, _ = s.request("POST", "/ipc/__test_emit", "{}", **kw)
                self.assertEqual(res.status, 403)
                res, _ = s.request("GET", "/ipc/events", **kw)
                self.assertEqual(res.status, 403)
        # Nothing ran: no compilation replaced the (empty) diagnostics.
        self.assertEqual(s.ipc("get_diagnostics"), (200, {"ok": []}))
        # Allowed forms: own origin, localhost host, the cookie instead of the header.
        self.assertEqual(s.ipc("get_diagnostics", headers={"Origin": "http://127.0.0.1:%d" % p})[0], 200)
        self.assertEqual(s.ipc("get_diagnostics", host="localhost:%d" % p,
                               headers={"Origin": "http://localhost:%d" % p})[0], 200)
        self.assertEqual(s.ipc("get_diagnostics", token=False,
                               headers={"Cookie": "other=1; brannox_token=" + s.token})[0], 200)

    def test_page_is_served_only_with_the_token(self):
        s = self.srv
        for path in ["/", "/?token=wrong", "/index.html", "/assets/app.js"]:
            res, _ = s.request("GET", path, token=False)
            self.assertEqual(res.status, 403, path)
        res, _ = s.request("GET", "/?token=" + s.token, token=False, host="evil.example:%d" % s.port)
        self.assertEqual(res.status, 403)
        res, body = s.request("GET", "/?token=" + s.token, token=False)
        self.assertEqual(res.status, 200)
        self.assertTrue(res.getheader("Content-Type").startswith("text/html"))
        self.assertIn(b"<title>Brannox PLC</title>", body)
        cookie = res.getheader("Set-Cookie")
        self.assertIn("brannox_token=" + s.token, cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        jar = {"Cookie": "brannox_token=" + s.token}
        scripts = re.findall(rb'src="([^"]+)"', body)
        self.assertTrue(scripts)
        for src in scripts:
            res, js = s.request("GET", "/" + src.decode().lstrip("./"), token=False, headers=jar)
            self.assertEqual(res.status, 200)
            self.assertTrue(res.getheader("Content-Type").startswith("text/javascript"))
        res, _ = s.request("GET", "/nothing-here.js", token=False, headers=jar)
        self.assertEqual(res.status, 404)
        res, _ = s.request("GET", "/INDEX.HTML", token=False, headers=jar)
        self.assertEqual(res.status, 404)


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.srv = Server()

    def tearDown(self):
        self.srv.stop()

    def test_names_arguments_and_bodies(self):
        s = self.srv
        for name in ["Compile_source", "compile_source%20", "__test_emit"]:
            status, body = s.ipc(name, {"source": "x", "fileName": "a"})
            self.assertEqual(status, 200)
            self.assertIn("not found", body["error"])
        self.assertEqual(s.ipc("compile_source", {"fileName": "a"})[1],
                         {"error": "command compile_source missing required key source"})
        self.assertEqual(s.ipc("compile_source", {"source": 1.5, "fileName": 2})[1],
                         {"error": "invalid args `source` for command `compile_source`: "
                                   "invalid type: floating point `1.5`, expected a string"})
        res, body = s.request("POST", "/ipc/get_diagnostics", "not json")
        self.assertEqual(res.status, 400)
        res, body = s.request("POST", "/ipc/get_diagnostics", "[1]")
        self.assertEqual(res.status, 400)
        # An oversized body is refused from its announced length, before it is read.
        sock = socket.create_connection(("127.0.0.1", s.port))
        sock.sendall(("POST /ipc/get_diagnostics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "X-Brannox-Token: %s\r\nContent-Length: %d\r\n\r\n{"
                      % (s.port, s.token, 17 * 1024 * 1024)).encode())
        self.assertIn(b" 413 ", sock.recv(4096).split(b"\r\n")[0] + b" ")
        sock.close()
        # A deeply nested argument does not bring the back end down.
        deep = '{"source":"x","fileName":"a","extra":' + "[" * 200000 + "]" * 200000 + "}"
        res, body = s.request("POST", "/ipc/get_diagnostics", deep)
        self.assertEqual(res.status, 200)
        self.assertEqual(s.ipc("get_diagnostics"), (200, {"ok": []}))

    def test_compile_then_failed_compile_keeps_diagnostics_of_the_latest(self):
        s = self.srv
        if not compiler_available(s):
            self.skipTest("compiler library not in this build")
        status, r = s.ipc("compile_source", {"source": GOOD, "fileName": "main.st"})
        self.assertEqual(status, 200)
        good = r["ok"]
        self.assertEqual(list(good), ["success", "diagnostics", "pou_count", "variable_count", "module"])
        self.assertTrue(good["success"])
        self.assertIsNotNone(good["module"])
        self.assertEqual(s.ipc("get_diagnostics")[1]["ok"], good["diagnostics"])
        lint = s.ipc("compile_source", {"source": BAD, "fileName": "main.st", "checkOnly": True})[1]["ok"]
        self.assertFalse(lint["success"])
        self.assertEqual(s.ipc("get_diagnostics")[1]["ok"], good["diagnostics"])
        bad = s.ipc("compile_source", {"source": BAD, "fileName": "main.st",
                                       "extraSources": None})[1]["ok"]
        self.assertFalse(bad["success"])
        self.assertIsNone(bad["module"])
        self.assertTrue(bad["diagnostics"])
        self.assertEqual(s.ipc("get_diagnostics")[1]["ok"], bad["diagnostics"])
        multi = s.ipc("compile_source", {"source": BAD, "fileName": "motor",
                                         "extraSources": []})[1]["ok"]
        self.assertFalse(multi["success"])
        # The multi-source road names the file in its parse-error text; the single road does not.
        self.assertTrue(multi["diagnostics"][0]["message"].startswith("motor: "), multi)
        self.assertFalse(bad["diagnostics"][0]["message"].startswith("main.st"), bad)


class EventTest(unittest.TestCase):
    def setUp(self):
        self.srv = Server({"BRANNOX_TEST_COMMANDS": "1"})

    def tearDown(self):
        self.srv.stop()

    def open_stream(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", self.srv.port))
        sock.sendall(("GET /ipc/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Brannox-Token: %s\r\n\r\n"
                      % (self.srv.port, self.srv.token)).encode())
        buf = b""
        while b": connected\n\n" not in buf:
            buf += sock.recv(4096)
        head, _, rest = buf.partition(b"\r\n\r\n")
        self.assertIn(b"200 OK", head)
        self.assertIn(b"text/event-stream", head)
        return sock, rest.split(b": connected\n\n", 1)[1]

    def test_slow_reader_gets_newest_state_and_every_other_event_with_flat_memory(self):
        s = self.srv
        sock, buf = self.open_stream()
        pad = 8000
        base = s.rss_kb()
        bursts = 2
        for burst in range(bursts):
            status, r = s.ipc("__test_emit_burst", {"count": 10000, "padBytes": pad, "markerEvery": 100})
            self.assertEqual((status, r), (200, {"ok": None}))
        grown_mb = (s.rss_kb() - base) / 1024
        # Without coalescing each burst would hold 10,000 x 8 KB = 80 MB for the stalled reader.
        self.assertLess(grown_mb, 25, "back end grew by %.1f MB" % grown_mb)

        seqs, markers = [], []
        deadline = time.time() + 120
        done = False
        while not done and time.time() < deadline:
            time.sleep(0.002)  # a slow reader
            chunk = sock.recv(16384)
            if not chunk:
                break
            buf += chunk
            while b"\n\n" in buf:
                frame, buf = buf.split(b"\n\n", 1)
                lines = dict(l.split(b": ", 1) for l in frame.split(b"\n") if b": " in l)
                if b"event" not in lines:
                    continue
                data = json.loads(lines[b"data"])
                if lines[b"event"] == b"watch-update":
                    seqs.append(data["seq"])
                    self.assertEqual(len(data["pad"]), pad)
                elif lines[b"event"] == b"test-marker":
                    markers.append(data["seq"])
                done = len(markers) == 100 * bursts and seqs and seqs[-1] == 9999
        sock.close()
        self.assertEqual(markers, [i * 100 + 99 for i in range(100)] * bursts)
        self.assertEqual(seqs[-1], 9999)
        self.assertLess(len(seqs), 10000 * bursts)  # the stalled stream skipped stale states
        # Payloads only move forward within a burst (the sequence restarts once per new burst).
        restarts = sum(1 for a, b in zip(seqs, seqs[1:]) if b <= a)
        self.assertLessEqual(restarts, bursts - 1)


CHROMIUM = "/usr/bin/chromium"
CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage"]

# The application page is framed without scripts: it only has to leave the session cookie in the
# browser, and the real page keeps an event stream open that would stall the virtual time budget.
FOREIGN_PAGE = """<!doctype html><html><body>
<iframe sandbox="allow-same-origin" src="http://127.0.0.1:%(port)d/?token=%(token)s" onload="go()"></iframe>
<script>
// A synchronous request: the page's load event, after which the browser writes out the DOM,
// waits for its answer, so the result is always on the page when it is read.
function go() {
  let result;
  try {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', 'http://127.0.0.1:%(port)d/ipc/__test_emit', false);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'text/plain');
    xhr.send(JSON.stringify({event: 'csrf', payload: 1}));
    result = 'status ' + xhr.status;
  } catch (e) { result = 'blocked'; }
  document.body.setAttribute('data-result', result);
}
</script></body></html>"""


def read_from_start(f):
    """All of a file that another process is still writing to, read by position: seeking the
    shared offset back and reading would race with that process's writes, which move it."""
    out, at = b"", 0
    while True:
        chunk = os.pread(f.fileno(), 65536, at)
        if not chunk:
            return out.decode("utf-8", "replace")
        out += chunk
        at += len(chunk)


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium not installed")
class BrowserTest(unittest.TestCase):
    """A real browser: a page of another origin on the same host, after the user opened the
    application page (so the browser holds the session cookie), cannot run a command."""

    def test_foreign_page_cannot_run_commands(self):
        import http.server
        import threading
        # Appending: the server shares this file's offset, so its lines always go to the end;
        # the test reads the file back by position, without moving that shared offset.
        err = tempfile.TemporaryFile(mode="a+")
        srv = Server({"BRANNOX_TEST_COMMANDS": "1", "BRANNOX_DEBUG_HTTP": "1"}, stderr=err)
        page = (FOREIGN_PAGE % {"port": srv.port, "token": srv.token}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        foreign = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        sse = socket.create_connection(("127.0.0.1", srv.port))
        sse.sendall(("GET /ipc/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Brannox-Token: %s\r\n\r\n"
                     % (srv.port, srv.token)).encode())
        profile = tempfile.TemporaryDirectory()
        try:
            dom = subprocess.run([CHROMIUM] + CHROMIUM_ARGS + [
                "--user-data-dir=" + profile.name, "--timeout=8000", "--dump-dom",
                "http://127.0.0.1:%d/" % foreign.server_address[1]],
                capture_output=True, text=True, timeout=90).stdout
            self.assertIn('data-result="blocked"', dom)
            srv.ipc("__test_emit", {"event": "sentinel", "payload": 2})
            buf = b""
            sse.settimeout(10)
            while b"event: sentinel" not in buf:
                buf += sse.recv(65536)
            self.assertNotIn(b"event: csrf", buf)
            log = read_from_start(err)
            self.assertIn("refused POST /ipc/__test_emit", log)
            self.assertNotIn("refused GET /\n", log)  # the application page itself loaded
        finally:
            sse.close()
            foreign.shutdown()
            srv.stop()
            profile.cleanup()
            err.close()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
