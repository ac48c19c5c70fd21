#!/usr/bin/python3
"""End to end through the desktop road: under Xvfb, started with the deep link that sets off the
run-control probe (injected only with the test commands), the window runs, watches, forces,
stops and debugs the local simulation and reports what it saw."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

XVFB = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"]
EXPECTED = {"forced": [7, "forced"], "text": "1.500",
            "position": {"state": "paused", "current_line": 5},
            "hit": {"state": "paused", "current_line": 5}, "breakpoints": [5]}


def inner(binary):
    work = tempfile.mkdtemp()
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, XDG_DATA_HOME=work + "/share",
               BRANNOX_TEST_COMMANDS="1")
    # The window under a user's locale whose decimal separator is a comma: the program's texts
    # of numbers keep the decimal point all the same.
    built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", work + "/de_DE.UTF-8"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if built:
        env.update(LOCPATH=work, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8")
    else:
        print("no locale with a decimal comma can be built here; run under the default one")
    proc = subprocess.Popen([binary, "brannox-plc://selftest-runtime"], stdout=subprocess.PIPE, env=env, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()
    try:
        deadline = time.time() + 90
        while time.time() < deadline:
            done = [l for l in list(lines) if l.startswith("page-report: runtime ")]
            if done:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("the page reported nothing: %r" % lines)
        text = done[0][len("page-report: runtime "):].strip()
        assert text.startswith("ok "), text
        got = json.loads(text[3:])
        assert got == EXPECTED, got
        print("desktop run control passed")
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
