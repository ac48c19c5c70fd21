// An independent S7 PLC for the tests: node-snap7's S7Server on 127.0.0.1.
//
//   node snap7_server.js PORT [PDU_SIZE]
//
// Registers inputs, outputs, flags and data block 1 with known bytes (byte i of every area holds
// i & 0xFF, with the exceptions set below), prints "listening PORT" once started and answers one
// line per command read from standard input:
//   area PE|PA|MK|DB1   the area's bytes as hexadecimal
// It stops when its standard input closes.
'use strict';
const snap7 = require('node-snap7');
const readline = require('readline');

const port = Number(process.argv[2]);
const pduSize = Number(process.argv[3] || 0);
const server = new snap7.S7Server();

function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = i & 0xff;
  return b;
}

const areas = {
  PE: pattern(256),
  PA: pattern(256),
  MK: pattern(256),
  DB1: pattern(64),
};
// Flags: MD20 all ones, MD24 the REAL 1.5, M10 = 0x08 (bit 3 set).
areas.MK.writeUInt32BE(0xffffffff, 20);
areas.MK.writeFloatBE(1.5, 24);
areas.MK[10] = 0x08;
// Inputs: IW4 = 0x1234.
areas.PE.writeUInt16BE(0x1234, 4);

server.RegisterArea(server.srvAreaPE, areas.PE);
server.RegisterArea(server.srvAreaPA, areas.PA);
server.RegisterArea(server.srvAreaMK, areas.MK);
server.RegisterArea(server.srvAreaDB, 1, areas.DB1);


server.SetParam(server.LocalPort, port);
if (pduSize) server.SetParam(server.PDURequest, pduSize);
server.StartTo('127.0.0.1', (err) => {
  if (err) {
    process.stdout.write('error ' + server.ErrorText(err) + '\n');
    process.exit(1);
  }
  process.stdout.write('listening ' + port + '\n');
});

const codes = { PE: server.srvAreaPE, PA: server.srvAreaPA, MK: server.srvAreaMK };
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const [cmd, arg] = line.trim().split(/\s+/);
  if (cmd === 'area') {
    const buf = arg === 'DB1' ? server.GetArea(server.srvAreaDB, 1) : server.GetArea(codes[arg]);
    process.stdout.write(Buffer.from(buf).toString('hex') + '\n');
  } else {
    process.stdout.write('?\n');
  }
});
rl.on('close', () => {
  server.Stop();
  process.exit(0);
});
