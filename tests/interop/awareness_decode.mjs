// Decodes presence frames the way a room peer does: each frame is one
// WebSocket message (message type, then the awareness update as a
// length-prefixed byte array), applied in order to one Awareness instance.
//
// usage: node awareness_decode.mjs <file holding a JSON list of hex frames>
// prints a JSON list with, per frame, the message type, the entries of the
// update as read, the change that applying it made, the states held
// afterwards, or the error that applying it raised.
import { readFileSync } from 'node:fs'
import * as Y from 'yjs'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as decoding from 'lib0/decoding'

const frames = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const awareness = new awarenessProtocol.Awareness(new Y.Doc())
awareness.setLocalState(null)
const out = []
for (const hex of frames) {
  const bytes = Uint8Array.from(Buffer.from(hex, 'hex'))
  const r = {}
  try {
    const decoder = decoding.createDecoder(bytes)
    r.type = decoding.readVarUint(decoder)
    const update = decoding.readVarUint8Array(decoder)
    r.trailing = decoding.hasContent(decoder)
    const d = decoding.createDecoder(update)
    const n = decoding.readVarUint(d)
    r.entries = []
    for (let i = 0; i < n; i++) {
      const id = decoding.readVarUint(d)
      const clock = decoding.readVarUint(d)
      const text = decoding.readVarString(d)
      r.entries.push({ id, clock, text })
    }
    r.updateTrailing = decoding.hasContent(d)
    let change = null
    const onChange = (c) => { change = c }
    awareness.on('change', onChange)
    try {
      awarenessProtocol.applyAwarenessUpdate(awareness, update, 'test')
    } finally {
      awareness.off('change', onChange)
    }
    r.change = change
    r.states = Object.fromEntries(
      [...awareness.getStates().entries()].filter(([id]) => id !== awareness.clientID))
    r.clocks = Object.fromEntries(
      [...awareness.meta.entries()].filter(([id]) => id !== awareness.clientID).map(([id, m]) => [id, m.clock]))
  } catch (e) {
    r.error = String(e)
  }
  out.push(r)
}
awareness.destroy()
process.stdout.write(JSON.stringify(out))
