// A scripted mDNS responder for the browser's tests (npm multicast-dns), run inside the test's
// network namespace. It prints "listening 5353" when its socket is ready and ends when its
// standard input closes. Modes, each answering queries for the runtime type:
//   full NAME PORT      PTR, SRV and an A record 127.0.0.1 in one answer
//   noaddr NAME PORT    PTR and SRV, never an address record
//   late NAME PORT      the full answer, but only 3.5 s after the first query it hears
//   malformed NAME PORT broken packets and a full answer sent from another port, then the full
//                       answer for NAME from port 5353
'use strict';
const dgram = require('dgram');
const packet = require('dns-packet');
const mdns = require('multicast-dns')({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true });

const TYPE = '_brannox-runtime._tcp.local';
const [mode, name, portText] = process.argv.slice(2);
const port = Number(portText);

function answer(instance) {
  const host = instance.toLowerCase() + '.local';
  const records = {
    answers: [{ name: TYPE, type: 'PTR', ttl: 120, data: instance + '.' + TYPE }],
    additionals: [{ name: instance + '.' + TYPE, type: 'SRV', ttl: 120, data: { port, target: host } }],
  };
  if (mode !== 'noaddr') records.additionals.push({ name: host, type: 'A', ttl: 120, data: '127.0.0.1' });
  return records;
}

function sendRaw(socket, bytes) {
  socket.send(Buffer.from(bytes), 5353, '224.0.0.251');
}

let first = null;
mdns.on('query', (query) => {
  if (!query.questions.some((q) => q.name.toLowerCase() === TYPE.toLowerCase())) return;
  if (mode === 'late') {
    if (first === null) {
      first = Date.now();
      setTimeout(() => mdns.respond(answer(name)), 3500);
    }
    return;
  }
  if (mode === 'malformed') {
    const raw = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    raw.bind(5353, () => {
      raw.setMulticastInterface('127.0.0.1');
      const full = packet.encode(Object.assign({ type: 'response', flags: 0x400 }, answer('Broken')));
      sendRaw(raw, full.subarray(0, 5));                    // shorter than a header
      sendRaw(raw, Buffer.concat([full.subarray(0, 12), Buffer.from([0xc0, 0x0c])]));  // pointer to itself
      const cut = Buffer.from(full);
      cut[7] = 40;                                           // forty answers announced
      sendRaw(raw, cut);
      const longName = [];
      for (let i = 0; i < 6; ++i) longName.push('x'.repeat(60));
      sendRaw(raw, packet.encode({ type: 'response', answers: [
        { name: longName.join('.') + '.local', type: 'A', ttl: 120, data: '127.0.0.1' }] }));
      raw.close();
    });
    const other = dgram.createSocket('udp4');
    other.bind(0, '127.0.0.1', () => {
      other.setMulticastInterface('127.0.0.1');
      const wrong = packet.encode(Object.assign({ type: 'response', flags: 0x400 }, answer('WrongPort')));
      other.send(wrong, 5353, '224.0.0.251', () => other.close());
    });
    setTimeout(() => mdns.respond(answer(name)), 200);
    return;
  }
  mdns.respond(answer(name));
});
mdns.on('ready', () => console.log('listening 5353'));
process.stdin.on('end', () => mdns.destroy(() => process.exit(0)));
process.stdin.resume();
