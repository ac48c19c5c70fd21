// An independent EtherNet/IP client for the tests: st-ethernet-ip's unconnected Controller,
// without its set-up reads, against a tag server on 127.0.0.1.
//
//   node st_client.js PORT read:NAME ... write:NAME:VALUE ...
//
// Runs the operations in order and prints one line each: "NAME=VALUE" for a read (the value as
// st-ethernet-ip decodes it), "NAME written" for a write (which reads the tag first, as the
// library needs its type), "NAME error TEXT" for a failure.
'use strict';
const config = require('st-ethernet-ip/dist/config');
config.EIP_PORT = Number(process.argv[2]);
const { Controller, Tag } = require('st-ethernet-ip');

async function main() {
  const plc = new Controller(false);
  await plc.connect('127.0.0.1', 0, false);
  for (const op of process.argv.slice(3)) {
    const [kind, name, value] = op.split(':');
    const tag = new Tag(name);
    try {
      await plc.readTag(tag);
      if (kind === 'read') {
        console.log(`${name}=${tag.value}`);
      } else {
        tag.value = tag.type === 'REAL' ? Number(value) : value === 'true' ? true : value === 'false' ? false : Number(value);
        await plc.writeTag(tag);
        console.log(`${name} written`);
      }
    } catch (e) {
      console.log(`${name} error ${e && e.message ? e.message : e}`);
    }
  }
  await plc.disconnect();
}

main().then(() => process.exit(0), (e) => {
  console.log(`failed ${e && e.message ? e.message : e}`);
  process.exit(1);
});
