#!/usr/bin/python3
"""Presses a key chord on the X display through the XTest extension, e.g. `xkeys.py ctrl b`."""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]

NAMES = {"ctrl": "Control_L", "shift": "Shift_L"}
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no display")
codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(NAMES.get(k, k).encode())) for k in sys.argv[1:]]
for c in codes:
    xtst.XTestFakeKeyEvent(display, c, True, 0)
    x11.XFlush(display)
    time.sleep(0.05)
for c in reversed(codes):
    xtst.XTestFakeKeyEvent(display, c, False, 0)
    x11.XFlush(display)
    time.sleep(0.05)
