#!/usr/bin/python3
"""A real mDNS responder for the browser's tests (python3-zeroconf), run inside the test's
network namespace: it announces one service of the runtime type with the given addresses and
port, prints "listening PORT" once the announcement is registered, and withdraws it when its
standard input closes.

usage: zeroconf_peer.py INSTANCE PORT ADDRESS...
"""
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_brannox-runtime._tcp.local."


def main():
    instance, port, addresses = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        TYPE,
        f"{instance}.{TYPE}",
        port=port,
        parsed_addresses=addresses,
        server=f"{instance.lower()}-host.local.",
    )
    zc.register_service(info)
    print(f"listening {port}", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
