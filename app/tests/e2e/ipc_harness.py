"""Drives a real `brannox-plc --serve` process over its loopback HTTP command interface.

The server prints `serving http://127.0.0.1:PORT/?token=TOKEN`; commands are `POST /ipc/<name>`
with the JSON argument object and answer 200 with {"ok": value} or {"error": text}; pushed events
arrive as server-sent events on `GET /ipc/events`. Every request carries the token in the header
`X-Brannox-Token`.
"""

import http.client
import json
import os
import queue
import re
import subprocess
import threading
import time
import unittest
import urllib.parse

SERVING_RE = re.compile(r"serving http://127\.0\.0\.1:(\d+)/\?token=([^\s]+)")


class CommandError(Exception):
    """The command answered with an error text."""

    def __init__(self, command, text):
        super().__init__(f"{command}: {text}")
        self.command = command
        self.text = text


class Event:
    __slots__ = ("name", "payload", "at")

    def __init__(self, name, payload, at):
        self.name = name
        self.payload = payload
        self.at = at

    def __repr__(self):
        return f"Event({self.name!r}, {json.dumps(self.payload)[:200]})"


class EventStream:
    """Reads `/ipc/events` on a thread of its own and keeps every event in arrival order."""

    def __init__(self, port, token):
        self._conn = http.client.HTTPConnection("127.0.0.1", port, timeout=None)
        path = "/ipc/events?token=" + urllib.parse.quote(token)
        self._conn.request("GET", path, headers={"X-Brannox-Token": token,
                                                 "Accept": "text/event-stream"})
        self._resp = self._conn.getresponse()
        if self._resp.status != 200:
            raise RuntimeError(f"event stream answered {self._resp.status}")
        self._lock = threading.Condition()
        self._events = []
        self._closed = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        name, data = None, []
        try:
            while True:
                raw = self._resp.readline()
                if not raw:
                    break
                line = raw.decode("utf-8").rstrip("\r\n")
                if line == "":
                    if data:
                        self._dispatch(name, "\n".join(data))
                    name, data = None, []
                elif line.startswith(":"):
                    continue
                elif line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip(" ") if line[5:6] == " " else line[5:])
        except (OSError, ValueError, http.client.HTTPException):
            pass
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def _dispatch(self, name, text):
        try:
            payload = json.loads(text)
        except ValueError:
            payload = text
        if name is None and isinstance(payload, dict) and "event" in payload:
            name = payload["event"]
            payload = payload.get("payload")
        with self._lock:
            self._events.append(Event(name, payload, time.monotonic()))
            self._lock.notify_all()

    def close(self):
        try:
            self._conn.sock and self._conn.sock.shutdown(2)
        except OSError:
            pass
        self._conn.close()

    # --- queries -------------------------------------------------------------------------------

    def mark(self):
        """Position after the events received so far; later waits look only after it."""
        with self._lock:
            return len(self._events)

    def since(self, mark, names=None):
        with self._lock:
            evs = self._events[mark:]
        if names is not None:
            names = {names} if isinstance(names, str) else set(names)
            evs = [e for e in evs if e.name in names]
        return evs

    def wait_for(self, mark, pred, timeout=5.0, what="event"):
        """The first event after `mark` for which pred(event) holds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for e in self._events[mark:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    names = [e.name for e in self._events[mark:]][-20:]
                    raise AssertionError(f"timed out waiting for {what}; got {names}")
                self._lock.wait(left)

    def wait_count(self, mark, pred, count, timeout=5.0, what="events"):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                hits = [e for e in self._events[mark:] if pred(e)]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise AssertionError(f"timed out waiting for {count} {what}; got {len(hits)}")
                self._lock.wait(left)

    def wait_quiet(self, mark, name, quiet=0.3, timeout=5.0):
        """Waits until no event called `name` arrived for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            evs = self.since(mark, name)
            last = evs[-1].at if evs else 0.0
            if time.monotonic() - last >= quiet:
                return
            time.sleep(quiet / 3)
        raise AssertionError(f"{name} events did not stop")


class PlcServer:
    """One `brannox-plc --serve --port 0` process with its command client and event stream."""

    def __init__(self, binary=None, extra_args=(), env=None):
        binary = binary or os.environ.get("BRANNOX_PLC_BIN", "build/bin/brannox-plc")
        self.proc = subprocess.Popen([binary, "--serve", "--port", "0", *extra_args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=None if env is None else {**os.environ, **env})
        self.port, self.token = self._await_banner()
        self._local = threading.local()
        self.events = EventStream(self.port, self.token)

    def _await_banner(self):
        found = {}

        def scan(stream):
            for line in stream:
                m = SERVING_RE.search(line)
                if m and "port" not in found:
                    found["port"], found["token"] = int(m.group(1)), m.group(2)
                    ready.set()

        ready = threading.Event()
        for s in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=scan, args=(s,), daemon=True).start()
        if not ready.wait(15):
            self.proc.kill()
            raise RuntimeError("server did not print its address")
        return found["port"], urllib.parse.unquote(found["token"])

    def _conn(self):
        c = getattr(self._local, "conn", None)
        if c is None:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self._local.conn = c
        return c

    def raw(self, command, body, token=None):
        """POSTs a raw body; answers (status, parsed JSON or text)."""
        headers = {"Content-Type": "application/json",
                   "X-Brannox-Token": self.token if token is None else token}
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        for attempt in range(2):
            c = self._conn()
            try:
                c.request("POST", "/ipc/" + command, body=data, headers=headers)
                r = c.getresponse()
                text = r.read().decode("utf-8")
                break
            except (http.client.HTTPException, OSError):
                c.close()
                self._local.conn = None
                if attempt:
                    raise
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text

    def call(self, command, args=None, **kw):
        """Runs a command; answers its value or raises CommandError with its error text."""
        status, reply = self.raw(command, kw if args is None else args)
        if status != 200 or not isinstance(reply, dict):
            raise AssertionError(f"{command}: HTTP {status} {reply!r}")
        if "error" in reply:
            raise CommandError(command, reply["error"])
        return reply.get("ok")

    def error_of(self, command, args=None, **kw):
        """Runs a command that must fail; answers its error text."""
        try:
            value = self.call(command, args, **kw)
        except CommandError as e:
            return e.text
        raise AssertionError(f"{command} answered {value!r} instead of an error")

    def close(self):
        self.events.close()
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            conn.close()
            self._local.conn = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for s in (self.proc.stdout, self.proc.stderr):
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- helpers for the local simulation ------------------------------------------------------

    def compile(self, source, file_name="main.st"):
        result = self.call("compile_source", source=source, fileName=file_name)
        if not result.get("success"):
            raise AssertionError(f"compile failed: {result.get('diagnostics')}")
        return result

    def watch(self):
        """get_watched_variables as a dict name -> row."""
        return {row["name"]: row for row in self.call("get_watched_variables")}


class PlcTestCase(unittest.TestCase):
    """A fresh server per test: self.plc, and self.ev for its events."""

    def setUp(self):
        self.plc = PlcServer()
        self.ev = self.plc.events

    def tearDown(self):
        try:
            self.plc.call("plc_stop")
        except Exception:
            pass
        self.plc.close()
