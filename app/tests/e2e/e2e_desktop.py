#!/usr/bin/python3
"""End-to-end test of the desktop window under Xvfb: the page loads from the embedded assets,
invokes commands, receives events and deep links; a screenshot shows it is not blank."""

import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

XVFB = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"]


def reader(proc, q):
    for line in proc.stdout:
        q.put(line.rstrip("\n"))


SEEN = []


def wait_for(q, text, timeout):
    """Waits until a line holding `text` has been printed (at any time so far)."""
    deadline = time.time() + timeout
    while True:
        for line in SEEN:
            if text in line:
                return line
        if time.time() > deadline:
            raise AssertionError("no %r within %ss; output: %r" % (text, timeout, SEEN))
        try:
            SEEN.append(q.get(timeout=0.5))
        except queue.Empty:
            pass


def inner(binary):
    work = tempfile.mkdtemp()
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, XDG_DATA_HOME=work + "/share",
               BRANNOX_TEST_COMMANDS="1")
    proc = subprocess.Popen([binary, "brannox-plc://start?device=a"], stdout=subprocess.PIPE,
                            env=env, text=True)
    q = queue.Queue()
    threading.Thread(target=reader, args=(proc, q), daemon=True).start()
    try:
        # The page invoked a command that emitted an event, and reported the event back.
        wait_for(q, 'page-report: event received {"from":"page"}', 90)
        # A burst of 10,000 watch-updates reaches the page as its newest state, with every
        # other event, while the page lags behind.
        line = wait_for(q, "page-report: burst ", 60)
        fields = dict(kv.split("=") for kv in line.split("burst ", 1)[1].split())
        assert fields["last"] == "9999" and fields["markers"] == "10", line
        assert 1 <= int(fields["updates"]) <= 10000, line
        # The link that started the program reached the page once it listened.
        wait_for(q, "page-report: deep link brannox-plc://start?device=a", 30)
        # A second launch hands its links to the running instance; only the first goes on.
        second = subprocess.run([binary, "brannox-plc://open?ip=10.0.0.7", "brannox-plc://other"],
                                env=env, timeout=30)
        assert second.returncode == 0, second.returncode
        wait_for(q, "page-report: deep link brannox-plc://open?ip=10.0.0.7", 30)
        # Navigation away from the application's own origin is refused.
        subprocess.run([binary, "brannox-plc://leave"], env=env, timeout=30, check=True)
        wait_for(q, "page-report: still at brannox://localhost/", 30)
        time.sleep(1.0)  # let the page paint
        shot = os.path.join(work, "shot.png")
        subprocess.run(["import", "-window", "root", shot], check=True, timeout=60)
        colours = int(subprocess.run(["identify", "-format", "%k", shot], capture_output=True,
                                     text=True, check=True).stdout)
        assert colours > 8, "screenshot looks blank (%d colours)" % colours
        # The desktop entry for the scheme was written.
        entry = os.path.join(work, "share", "applications", "brannox-plc-handler.desktop")
        assert os.path.exists(entry), entry
        while not q.empty():
            SEEN.append(q.get_nowait())
        assert not any("brannox-plc://other" in l for l in SEEN), SEEN  # only the first URL
        print("desktop test passed (%d colours)" % colours)
        print("\n".join(l for l in SEEN if "page-report" in l))
        if os.environ.get("BRANNOX_KEEP_SHOT"):
            subprocess.run(["cp", shot, os.environ["BRANNOX_KEEP_SHOT"]])
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        inner(sys.argv[2])
    else:
        sys.exit(subprocess.run(XVFB + ["/usr/bin/python3", os.path.abspath(__file__), "--inner",
                                        sys.argv[1]]).returncode)
