// A second MQTT broker for the tests: aedes (npm, pinned in tools/test-peers) on 127.0.0.1.
// Usage: node aedes_broker.mjs PEERS_DIR PORT. Prints "listening PORT" once it accepts.
import { createRequire } from 'node:module'
import net from 'node:net'
import { pathToFileURL } from 'node:url'

const [peersDir, port] = process.argv.slice(2)
const require = createRequire(peersDir + '/package.json')
const { Aedes } = await import(pathToFileURL(require.resolve('aedes')).href)

const aedes = await Aedes.createBroker()
const server = net.createServer(aedes.handle)
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`))
process.on('SIGTERM', () => server.close(() => aedes.close(() => process.exit(0))))
