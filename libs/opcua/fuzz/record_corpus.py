#!/usr/bin/python3
"""Records the seed corpus of fuzz_opcua_decode: the bytes a node-opcua server sends to our
client, one file per TCP connection, through a recording relay on 127.0.0.1.

Usage: /usr/bin/python3 record_corpus.py PATH/TO/brannox-plc
It starts the node-opcua test server (once with every policy, so the endpoint list is long),
points `brannox-plc --serve` at the relay, reads and writes a few nodes and disconnects.
"""

import os
import socket
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "app", "tests", "e2e"))
import e2e_io_commands as e2e  # noqa: E402  (Backend, OpcUaServer, free_port)


def relay(listener, target_port, out_prefix):
    n = 0
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", target_port))
        received = bytearray()

        def pump(src, dst, keep):
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if keep is not None:
                    keep.extend(data)
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)

        up = threading.Thread(target=pump, args=(client, server, None))
        up.start()
        pump(server, client, received)
        up.join()
        with open(f"{out_prefix}-{n}.bin", "wb") as f:
            f.write(received)
        n += 1


def record(variant_name, folder, commands):
    server = e2e.OpcUaServer(folder, variant_name if variant_name != "session" else "none")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    prefix = os.path.join(HERE, "corpus", variant_name)
    thread = threading.Thread(target=relay, args=(listener, server.port, prefix), daemon=True)
    thread.start()
    backend = e2e.Backend()
    config = {"protocol": "opcua", "host": "127.0.0.1", "port": listener.getsockname()[1]}
    print(backend.ok("configure_io_driver", {"config": config}))
    for command, args in commands:
        print(command, args, backend.ok(command, args))
    backend.ok("disconnect_io_driver")
    backend.close()
    listener.close()
    server.stop()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        record("session", folder, [("io_test_read", {"address": n}) for n in range(1, 10)] +
               [("io_test_write", {"address": 10, "value": 7}),
                ("io_test_write", {"address": 9, "value": 1}),
                ("io_test_read", {"address": 99})])
    with tempfile.TemporaryDirectory() as folder:
        record("all", folder, [("io_test_read", {"address": 7})])
