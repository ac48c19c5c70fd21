// Announces runtimes under the service type the back end browses for, on 127.0.0.1 inside a
// network namespace of the test's own. Arguments: a JSON list of {instance, port, a, aaaa}.
//
//   ip netns exec NS node mdns-responder.cjs '[{"instance":"plc-7","port":80,"a":"127.0.0.1"}]'

const path = require('node:path');
const mdnsModule = require(path.resolve(__dirname, '../../../tools/test-peers/node_modules/multicast-dns'));

const TYPE = '_brannox-runtime._tcp.local';
const services = JSON.parse(process.argv[2] ?? '[]');
const mdns = mdnsModule({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true, multicast: true });

function records(s) {
  const full = `${s.instance}.${TYPE}`;
  const host = `host-${services.indexOf(s)}.local`;
  const answers = [
    { name: TYPE, type: 'PTR', ttl: 120, data: full },
    { name: full, type: 'SRV', ttl: 120, data: { port: s.port, target: host, priority: 0, weight: 0 } },
    { name: full, type: 'TXT', ttl: 120, data: [] },
  ];
  if (s.a) answers.push({ name: host, type: 'A', ttl: 120, data: s.a });
  if (s.aaaa) answers.push({ name: host, type: 'AAAA', ttl: 120, data: s.aaaa });
  return answers;
}

mdns.on('query', (q) => {
  const asked = q.questions.map((x) => x.name);
  for (const s of services) {
    const all = records(s);
    if (asked.some((n) => all.some((r) => r.name === n))) mdns.respond({ answers: all });
  }
});
mdns.on('ready', () => console.log('ready'));
process.stdin.on('end', () => mdns.destroy(() => process.exit(0)));
process.stdin.resume();
