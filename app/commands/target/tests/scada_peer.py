#!/usr/bin/python3
"""A scripted SCADA server for the registration tests: Python's http.server on 127.0.0.1 (with
TLS when a certificate and key are given). It prints "listening PORT", then answers one command
line at a time on standard input:
  reply STATUS BODY   the next requests get this status and body (BODY may be empty)
  huge N              the next requests get a 200 answer of N bytes of nested brackets
  silent              the next requests get no answer at all
  last                prints the last request as JSON: method, path, headers, body
It ends when its standard input closes.

usage: scada_peer.py [CERT KEY]
"""
import http.server
import json
import ssl
import sys
import threading
import time

state = {"status": 200, "body": b"{}", "silent": False, "last": None}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            state["last"] = {"method": "POST", "path": self.path,
                             "content_type": self.headers.get("Content-Type"),
                             "body": body.decode("utf-8", "replace")}
            status, answer, silent = state["status"], state["body"], state["silent"]
        if silent:
            time.sleep(30)
            return
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"listening {server.server_address[1]}", flush=True)
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 2)
        with lock:
            if words[0] == "reply":
                state.update(status=int(words[1]), silent=False,
                             body=(words[2] if len(words) > 2 else "").encode())
            elif words[0] == "huge":
                n = int(words[1])
                state.update(status=200, silent=False, body=b"[" * (n // 2) + b"]" * (n - n // 2))
            elif words[0] == "silent":
                state["silent"] = True
            elif words[0] == "last":
                print(json.dumps(state["last"]), flush=True)
                continue
        print("ok", flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
