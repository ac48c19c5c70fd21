"""Modbus/TCP test server (pymodbus) on 127.0.0.1 for the client and driver tests.

Usage: /usr/bin/python3 modbus_server.py PORT

Holding registers 0..1099 and input registers 0..99 exist (each starts at its own address
number, with a few fixed values below); coils and discrete inputs 0..99. Any other address is
refused with exception 2 (illegal data address).
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer

logging.basicConfig(level=logging.CRITICAL)


def main():
    port = int(sys.argv[1])
    holding = list(range(1100))
    holding[1005] = 4242
    inputs = list(range(100))
    inputs[4], inputs[5] = 0x0001, 0x0002    # Int32 65538, high word first
    inputs[6], inputs[7] = 0xFFFF, 0xFFFE    # Int32 -2
    inputs[10], inputs[11] = 0x3FC0, 0x0000  # Float32 1.5
    coils = [i % 3 == 0 for i in range(100)]
    discretes = [i % 2 == 1 for i in range(100)]
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, discretes),
        co=ModbusSequentialDataBlock(0, coils),
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, inputs),
        zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    StartTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    main()
