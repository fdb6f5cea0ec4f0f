// A tunnel server for the interop test: a real yamux peer (the server side)
// over a `ws` WebSocket. It runs the local servers the streams reach, opens
// the streams itself and prints one JSON line per check; the test reads them.
//
//   node tunnel_server.mjs <info-file> <closed-port>
// writes {"ws":port,"http":port,"echo":port,"closed":port} to <info-file>
// once listening, then waits for the runner. Nothing listens on
// <closed-port>: the test holds it bound, so no other server takes it.

import { createHash, randomBytes } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import { yamux } from '@chainsafe/libp2p-yamux'
import { defaultLogger } from '@libp2p/logger'
import { WebSocketServer } from 'ws'

const report = (name, ok, detail = '') => console.log(JSON.stringify({ name, ok, detail: String(detail) }))
const sha = (b) => createHash('sha256').update(b).digest('hex')
const listen = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv.address().port)))
const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what}: timed out`)), ms))])

// --- local servers ---
const httpBody = 'hello through the tunnel\n'.repeat(1000)
const httpServer = http.createServer((req, res) => {
  res.setHeader('Content-Type', 'text/plain')
  res.end(httpBody)
})
// Echoes everything; after the client's half-close it sends "|done" and ends.
let echoResets = 0
let echoCloses = 0
const echoServer = net.createServer({ allowHalfOpen: true }, (sock) => {
  sock.on('data', (d) => {
    if (d.toString() === 'RESET-ME') {
      sock.resetAndDestroy()
      return
    }
    sock.write(d)
  })
  sock.on('end', () => sock.end('|done'))
  sock.on('error', () => { echoResets++ })
  sock.on('close', () => { echoCloses++ })
})
const httpPort = await listen(httpServer)
const echoPort = await listen(echoServer)
const closedPort = Number(process.argv[3])
if (!(closedPort > 0 && closedPort < 65536)) throw new Error(`usage: tunnel_server.mjs <info-file> <closed-port>`)

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 })
await new Promise((r) => wss.on('listening', r))
const sessions = []
let wake = null
wss.on('connection', (ws) => {
  sessions.push(ws)
  if (wake) wake()
})
const nextSession = async () => {
  while (sessions.length === 0) await new Promise((r) => { wake = r })
  return sessions.shift()
}
writeFileSync(process.argv[2], JSON.stringify({ ws: wss.address().port, http: httpPort, echo: echoPort, closed: closedPort }))

// The muxer's sink takes an async iterable: feed it from the socket.
function feedable () {
  const queue = []
  let notify = null
  let ended = false
  return {
    push (d) { queue.push(new Uint8Array(d)); if (notify) { notify(); notify = null } },
    end () { ended = true; if (notify) { notify(); notify = null } },
    async * [Symbol.asyncIterator] () {
      for (;;) {
        while (queue.length > 0) yield queue.shift()
        if (ended) return
        await new Promise((r) => { notify = r })
      }
    }
  }
}

// Registration, then the yamux server over the binary messages.
async function runSession (ws) {
  const reg = await withTimeout(new Promise((resolve) => ws.once('message', (d, isBinary) => resolve({ d, isBinary }))),
    10000, 'registration')
  const body = JSON.parse(reg.d.toString())
  report('registration', !reg.isBinary && Object.keys(body).join(',') === 'runner_id,token,ports' &&
    body.runner_id === 'runner-interop' && body.token === 'tok', reg.d.toString())
  ws.send(JSON.stringify({ url: 'https://interop.tunnel.example', ipv6: '' }))
  const muxer = yamux()({ logger: defaultLogger() }).createStreamMuxer({ direction: 'inbound' })
  const input = feedable()
  ws.on('message', (d) => input.push(d))
  ws.on('close', () => input.end())
  muxer.sink(input).catch(() => {})
  ;(async () => {
    for await (const chunk of muxer.source) {
      ws.send(chunk instanceof Uint8Array ? chunk : chunk.subarray())
    }
  })().catch(() => {})
  return muxer
}

const portHeader = (p) => Uint8Array.from([p >> 8, p & 0xff])

async function readAll (stream) {
  const parts = []
  for await (const c of stream.source) parts.push(Buffer.from(c.subarray()))
  return Buffer.concat(parts)
}

// Opens a stream to `port`, sends `data` (then half-closes), returns what came back.
async function roundTrip (muxer, port, data) {
  const stream = await muxer.newStream()
  const reading = readAll(stream)
  await stream.sink((async function * () {
    yield portHeader(port)
    const step = 64 * 1024
    for (let i = 0; i < data.length; i += step) yield data.subarray(i, i + step)
  })())
  return reading
}

async function main () {
  const muxer = await runSession(await nextSession())

  try {
    const req = Buffer.from('GET / HTTP/1.0\r\nHost: x\r\n\r\n')
    const got = (await withTimeout(roundTrip(muxer, httpPort, req), 20000, 'http')).toString()
    report('http', got.startsWith('HTTP/1.1 200') && got.endsWith(httpBody), got.slice(0, 80))
  } catch (e) { report('http', false, e) }

  try {
    const big = randomBytes(17 * 1024 * 1024)
    const back = await withTimeout(roundTrip(muxer, echoPort, big), 120000, 'bulk')
    const want = Buffer.concat([big, Buffer.from('|done')])
    report('bulk_17mib_each_way', back.length === want.length && sha(back) === sha(want), `${back.length} bytes`)
  } catch (e) { report('bulk_17mib_each_way', false, e) }

  try {
    const payloads = Array.from({ length: 32 }, () => randomBytes(256 * 1024))
    const backs = await withTimeout(Promise.all(payloads.map((p) => roundTrip(muxer, echoPort, p))), 120000, 'parallel')
    const bad = backs.filter((b, i) => sha(b) !== sha(Buffer.concat([payloads[i], Buffer.from('|done')]))).length
    report('parallel_32', bad === 0, `${bad} bad`)
  } catch (e) { report('parallel_32', false, e) }

  try {
    // FIN from outside: the local server sees the end and still answers.
    const got = (await withTimeout(roundTrip(muxer, echoPort, Buffer.from('abc')), 20000, 'fin')).toString()
    report('fin_outside_to_local', got === 'abc|done', got)
  } catch (e) { report('fin_outside_to_local', false, e) }

  try {
    // RST from outside: the local connection goes.
    const before = echoCloses
    const stream = await muxer.newStream()
    stream.sink((async function * () { yield portHeader(echoPort); yield Buffer.from('x'); await new Promise(() => {}) })()).catch(() => {})
    for await (const c of stream.source) { if (c.length > 0) break }
    stream.abort(new Error('reset by test'))
    await withTimeout((async () => { while (echoCloses === before) await new Promise((r) => setTimeout(r, 10)) })(), 10000, 'rst close')
    report('rst_outside_to_local', true)
  } catch (e) { report('rst_outside_to_local', false, e) }

  try {
    // RST from the local side: the stream fails on this side.
    const stream = await muxer.newStream()
    stream.sink((async function * () { yield portHeader(echoPort); yield Buffer.from('RESET-ME'); await new Promise(() => {}) })()).catch(() => {})
    let failed = false
    try { await withTimeout(readAll(stream), 10000, 'rst read') } catch (e) { failed = !String(e).includes('timed out') }
    report('rst_local_to_outside', failed || stream.status !== 'open', stream.status)
  } catch (e) { report('rst_local_to_outside', false, e) }

  try {
    // A port the runner does not offer, and one where nothing listens.
    const refused = await withTimeout(roundTrip(muxer, 22, Buffer.from('hi')), 20000, 'refused')
    const dead = await withTimeout(roundTrip(muxer, closedPort, Buffer.from('hi')), 20000, 'dead')
    report('refused_port', refused.length === 0 && dead.length === 0, `${refused.length}/${dead.length}`)
  } catch (e) { report('refused_port', false, e) }

  try {
    const rtt = await withTimeout(muxer.ping(), 10000, 'ping')
    report('ping', rtt >= 0, rtt)
  } catch (e) { report('ping', false, e) }

  // The server drops: the runner comes back after its back-off.
  const dropped = Date.now()
  for (const c of wss.clients) c.terminate()
  try {
    const again = await withTimeout(nextSession(), 20000, 'reconnect')
    await runSession(again)
    report('reconnect', true, `${Date.now() - dropped} ms`)
  } catch (e) { report('reconnect', false, e) }

  for (const c of wss.clients) c.terminate()
  wss.close()
  httpServer.close()
  echoServer.close()
  process.exit(0)
}

main().catch((e) => { report('main', false, e.stack); process.exit(1) })
