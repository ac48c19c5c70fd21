"""End-to-end: the remote target commands against independent peers, Debian's python3-websockets
and Python's http.server, through `brannox-plc --serve`."""

import asyncio
import http.server
import socket
import threading
import time
import unittest

import websockets

from ipc_harness import PlcServer
from test_remote_target import PROGRAM, TIMEOUTS


class WebSocketPeer:
    """A websockets server on 127.0.0.1 that records what it receives and sends what it is told."""

    def __init__(self):
        self.received = []
        self.paths = []
        self.headers = []
        self.close_codes = []
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._clients = []
        threading.Thread(target=self._run, daemon=True).start()
        if not self._ready.wait(10):
            raise RuntimeError("websockets peer did not start")

    def _run(self):
        asyncio.set_event_loop(self._loop)

        async def handler(ws, path=None):
            self.paths.append(path if path is not None else ws.path)
            self.headers.append({k.lower(): v for k, v in ws.request_headers.raw_items()})
            self._clients.append(ws)
            try:
                async for message in ws:
                    self.received.append(message)
            except websockets.ConnectionClosed:
                pass
            self.close_codes.append(ws.close_code)

        async def main():
            self._server = await websockets.serve(handler, "127.0.0.1", 0)
            self.port = self._server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._server.wait_closed()

        self._loop.run_until_complete(main())

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def run(self, coro_fn, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro_fn(), self._loop).result(timeout)

    def send(self, message):
        async def go():
            for ws in self._clients:
                await ws.send(message)
        self.run(go)

    def ping(self):
        async def go():
            for ws in self._clients:
                await ws.ping()
        self.run(go)

    def close_clients(self):
        async def go():
            for ws in self._clients:
                await ws.close()
        self.run(go)

    def stop(self):
        async def go():
            self._server.close()
        try:
            self.run(go)
        except Exception:
            pass


class WebSocketPeerTest(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer(env=TIMEOUTS)
        self.ev = self.plc.events
        self.peer = WebSocketPeer()

    def tearDown(self):
        self.plc.close()
        self.peer.stop()

    def wait(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.02)
        self.fail("condition not reached")

    def test_handshake_frames_and_close_by_the_station(self):
        plc, peer, ev = self.plc, self.peer, self.ev
        self.assertIsNone(plc.call("target_connect", ip=peer.address))
        self.wait(lambda: peer.paths)
        self.assertEqual(peer.paths, ["/ws/plc"])
        self.assertEqual(peer.headers[0]["host"], peer.address)
        self.assertNotIn("sec-websocket-protocol", peer.headers[0])

        plc.call("target_start", cycleMs=100)
        plc.call("target_stop")
        plc.call("target_step")
        plc.call("set_remote_breakpoint", line=12)
        plc.call("clear_remote_breakpoint", line=12)
        plc.call("force_variable", name="X", value=True)
        plc.call("force_variable", name="Motor", value=1.5)
        plc.call("force_variable", name="X", value="abc")
        plc.call("unforce_variable", name="X")
        expected = ["0464000000", "05", "06", "090c000000", "0a0c000000", "020100580001000000",
                    "0205004d6f746f72040000c03f", "020100580300000000", "03010058"]
        self.wait(lambda: len(peer.received) >= len(expected))
        self.assertEqual([m.hex() for m in peer.received], expected)
        self.assertTrue(all(isinstance(m, bytes) for m in peer.received))

        mark = ev.mark()
        peer.send(bytes.fromhex("0101000100580 2ffff0000000000000000".replace(" ", "")))
        peer.send("a text message")
        peer.ping()
        peer.send(bytes.fromhex("0501"))
        peer.send(bytes.fromhex("07" + "00" * 16))  # 17 bytes: too short
        peer.send(bytes.fromhex("0701e8030000dc050000be0a0000000000000000"))
        peer.send(bytes.fromhex("0804 00626f6f6d".replace(" ", "")))
        err = ev.wait_for(mark, lambda e: e.name == "runtime-state" and e.payload.get("state") == "error")
        got = [(e.name, e.payload) for e in ev.since(mark) if e.at <= err.at]
        self.assertEqual(got, [
            ("watch-update", [{"name": "X", "value": -1, "display_value": "-1", "type_name": "INT",
                               "quality": "good"}]),
            ("runtime-state", {"state": "running", "cycle_count": 1000, "last_cycle_ms": 1.5,
                               "avg_cycle_ms": 1.5, "max_cycle_ms": 2.75, "error_message": None,
                               "cycle_history": []}),
            ("runtime-state", {"error_message": "boom", "state": "error"}),
        ])

        mark = ev.mark()
        plc.call("target_disconnect")
        ev.wait_for(mark, lambda e: e.name == "target-disconnected")
        self.wait(lambda: peer.close_codes)
        self.assertEqual(peer.close_codes, [1005])  # a Close without status code
        time.sleep(0.3)
        self.assertEqual([e.payload for e in ev.since(mark, "target-disconnected")],
                         [{"ip": peer.address}])

    def test_close_by_the_peer(self):
        plc, peer, ev = self.plc, self.peer, self.ev
        plc.call("target_connect", ip=peer.address)
        self.wait(lambda: peer.paths)
        mark = ev.mark()
        peer.close_clients()
        ev.wait_for(mark, lambda e: e.name == "target-disconnected")
        time.sleep(0.3)
        self.assertEqual(len(ev.since(mark, "target-disconnected")), 1)
        self.assertEqual(plc.error_of("target_step"), "Not connected to target")


class HttpPeer:
    """Python's http.server answering each request with the next scripted answer."""

    def __init__(self):
        self.answers = []
        self.requests = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                peer.requests.append((self.command, self.path, dict(self.headers), body))
                status, payload = peer.answers.pop(0) if peer.answers else (200, b"")
                self.send_response(status)
                if payload:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if payload:
                    self.wfile.write(payload)

            do_GET = _answer
            do_POST = _answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HttpPeerTest(unittest.TestCase):
    def setUp(self):
        self.plc = PlcServer(env=TIMEOUTS)
        self.peer = HttpPeer()

    def tearDown(self):
        self.plc.close()
        self.peer.stop()

    def test_answers_of_a_plain_http_server(self):
        plc, peer = self.plc, self.peer
        plc.compile(PROGRAM)
        peer.answers = [(500, b"bad crc")]
        self.assertEqual(plc.error_of("deploy_to_target", ip=peer.address),
                         "Deploy failed (HTTP 500 Internal Server Error): bad crc")
        method, path, headers, body = peer.requests[-1]
        self.assertEqual((method, path), ("POST", "/api/deploy"))
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertNotIn("Expect", headers)
        self.assertEqual(body[:4], b"1XNB")
        self.assertFalse(plc.call("target_status")["connected"])

        peer.answers = [(204, b"")]
        reply = plc.call("deploy_to_target", ip=peer.address)
        self.assertEqual(reply, {"success": True, "message": "Deployed successfully",
                                 "byte_count": len(peer.requests[-1][3])})
        peer.answers = [(404, b'{"state":"running","cycle_count":7}')]
        self.assertEqual(plc.call("target_status"),
                         {"connected": True, "ip": peer.address, "runtime_state": "running",
                          "cycle_count": 7})
        self.assertEqual(peer.requests[-1][:2], ("GET", "/api/state"))
        self.assertEqual(peer.requests[-1][3], b"")

    def test_silence(self):
        plc = self.plc
        plc.compile(PROGRAM)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        try:
            t = time.monotonic()
            err = plc.error_of("deploy_to_target", ip=address)
            self.assertTrue(err.startswith("Deploy failed: "), err)
            self.assertLess(time.monotonic() - t, 15)
            st = plc.call("target_status")
            self.assertEqual(st, {"connected": False, "ip": None, "runtime_state": None,
                                  "cycle_count": None})
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main()
