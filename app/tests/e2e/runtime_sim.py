"""Drives `brannox-runtime-sim --port 0`: its JSON log lines and its JSON control lines."""

import json
import os
import re
import subprocess
import threading
import time

LISTENING_RE = re.compile(r"listening 127\.0\.0\.1:(\d+)")


class RuntimeSim:
    def __init__(self, binary=None, extra_args=()):
        binary = binary or os.environ.get("BRANNOX_RUNTIME_SIM_BIN", "build/bin/brannox-runtime-sim")
        self.proc = subprocess.Popen([binary, "--port", "0", *extra_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1)
        first = self.proc.stdout.readline()
        m = LISTENING_RE.match(first)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"runtime did not print its address: {first!r}")
        self.port = int(m.group(1))
        self.address = f"127.0.0.1:{self.port}"
        self._cv = threading.Condition()
        self._lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            with self._cv:
                self._lines.append(entry)
                self._cv.notify_all()

    def control(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        self.wait_log(lambda e: e.get("event") == "control" and e.get("cmd") == command["cmd"],
                      what=f"control {command['cmd']}", start=0, consume=True)

    def mark(self):
        with self._cv:
            return len(self._lines)

    def log(self, start=0, event=None):
        with self._cv:
            lines = self._lines[start:]
        return [e for e in lines if event is None or e.get("event") == event]

    def frames(self, start=0, op=None):
        return [e for e in self.log(start, "frame") if op is None or e.get("op") == op]

    def wait_log(self, pred, timeout=10.0, what="log line", start=0, consume=False):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self._lines)):
                    if pred(self._lines[i]):
                        hit = self._lines[i]
                        if consume:
                            self._lines[i] = {"event": "consumed"}
                        return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; got {self._lines[-10:]}")
                self._cv.wait(left)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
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
