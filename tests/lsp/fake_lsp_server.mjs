// A scripted language server for the framing and failure tests. It answers
// "initialize" and then behaves by the mode given as its first argument:
//   echo      answers every request with {"method":..., "id":...} and the
//             text of the request's document as the last didOpen sent it
//   split     writes each answer in three pieces, the header cut in two
//   two       writes a diagnostics publication and the answer in one write
//   ctype     puts a Content-Type line before Content-Length
//   negative  answers "hover" with a negative Content-Length
//   toolong   answers "hover" with a length beyond the client's limit
//   die       exits without answering on "hover"
//   silent    never answers "hover"
//   flood     on "hover" first publishes diagnostics for 24 new documents,
//             about 1 MiB each, then about 9 MiB for file:///huge, then
//             answers
//   deep      answers "hover" with contents nested 3000 lists deep
//   flat      answers "documentSymbol" in the flat form: "helper" over
//             lines 1 to 2 (its declaration's whole range)
// Modes that hold an answer until the test lets them (argv[3] is a
// directory they share with it):
//   stallinit      answers "initialize" once <dir>/release exists
//   format         on "formatting" writes <dir>/asked, waits for
//                  <dir>/release, then answers with one edit that puts
//                  "# formatted\n" before the first line
//   stallshutdown  on "shutdown" writes <dir>/shutdown-<pid> and never
//                  answers; exits (writing <dir>/all-<pid>) once
//                  <dir>/expect (a number) such files exist
import fs from 'node:fs';
const mode = process.argv[2] || 'echo';
const shared = process.argv[3] || '.';
function whenExists(file, then) {
  const tick = () => (fs.existsSync(file) ? then() : setTimeout(tick, 20));
  tick();
}
let buf = Buffer.alloc(0);
const documents = new Map();

function frame(obj, extra = '') {
  const body = Buffer.from(JSON.stringify(obj), 'utf8');
  return Buffer.concat([Buffer.from(`${extra}Content-Length: ${body.length}\r\n\r\n`), body]);
}

// The request echoed back, also as `contents` so that a hover shows it.
function answer(msg) {
  const uri = msg.params?.textDocument?.uri;
  const document = uri !== undefined && documents.has(uri) ? documents.get(uri) : null;
  const echo = { method: msg.method, id: msg.id, params: msg.params ?? null, document };
  return { jsonrpc: '2.0', id: msg.id, result: { ...echo, contents: echo } };
}

// A publication of `bytes` of diagnostics (each about 1 KiB) for `uri`.
function publication(uri, bytes) {
  const message = 'm'.repeat(1000);
  const diagnostics = [];
  for (let n = 0; n < bytes; n += 1100) {
    diagnostics.push({ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 1 } }, severity: 1, message });
  }
  return { jsonrpc: '2.0', method: 'textDocument/publishDiagnostics', params: { uri, diagnostics } };
}

function nested(depth) {
  let v = [];
  for (let i = 0; i < depth; i++) v = [v];
  return v;
}

function onMessage(msg) {
  if (msg.id === undefined) {
    if (msg.method === 'exit') process.exit(0);
    if (msg.method === 'textDocument/didOpen') documents.set(msg.params.textDocument.uri, msg.params.textDocument.text);
    return;
  }
  if (msg.method === 'initialize') {
    if (mode === 'stallinit') {
      whenExists(`${shared}/release`, () =>
        process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: { capabilities: {} } })));
      return;
    }
    process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: { capabilities: {} } }));
    return;
  }
  if (msg.method === 'shutdown' && mode === 'stallshutdown') {
    fs.writeFileSync(`${shared}/shutdown-${process.pid}`, '');
    const expect = Number(fs.readFileSync(`${shared}/expect`, 'utf8'));
    const tick = () => {
      if (fs.readdirSync(shared).filter((n) => n.startsWith('shutdown-')).length >= expect) {
        fs.writeFileSync(`${shared}/all-${process.pid}`, '');
        process.exit(0);
      }
      setTimeout(tick, 20);
    };
    tick();
    return;
  }
  if (msg.method === 'textDocument/formatting' && mode === 'format') {
    fs.writeFileSync(`${shared}/asked`, '');
    const edit = { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, newText: '# formatted\n' };
    whenExists(`${shared}/release`, () => process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: [edit] })));
    return;
  }
  if (msg.method === 'shutdown') {
    process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: null }));
    return;
  }
  const isHover = msg.method === 'textDocument/hover';
  if (isHover && mode === 'flood') {
    for (let i = 0; i < 24; i++) process.stdout.write(frame(publication(`file:///flood/${i}.py`, 1 << 20)));
    process.stdout.write(frame(publication('file:///huge', 9 << 20)));
    process.stdout.write(frame(answer(msg)));
    return;
  }
  if (msg.method === 'textDocument/documentSymbol' && mode === 'flat') {
    const range = { start: { line: 1, character: 0 }, end: { line: 2, character: 12 } };
    const symbol = { name: 'helper', kind: 12, location: { uri: msg.params.textDocument.uri, range } };
    process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: [symbol] }));
    return;
  }
  if (isHover && mode === 'deep') {
    process.stdout.write(frame({ jsonrpc: '2.0', id: msg.id, result: { contents: nested(3000) } }));
    return;
  }
  if (mode === 'split') {
    const f = frame(answer(msg));
    const cuts = [7, 30, f.length];
    let at = 0;
    cuts.forEach((c, i) => setTimeout(() => { process.stdout.write(f.subarray(at, c)); at = c; }, 20 * (i + 1)));
    return;
  }
  if (mode === 'two') {
    const uri = msg.params?.textDocument?.uri ?? 'file:///x';
    const pub = { jsonrpc: '2.0', method: 'textDocument/publishDiagnostics', params: { uri, diagnostics: [] } };
    process.stdout.write(Buffer.concat([frame(pub), frame(answer(msg))]));
    return;
  }
  if (mode === 'ctype') {
    process.stdout.write(frame(answer(msg), 'Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n'));
    return;
  }
  if (isHover && mode === 'negative') { process.stdout.write('Content-Length: -5\r\n\r\n{}'); return; }
  if (isHover && mode === 'toolong') { process.stdout.write('Content-Length: 20000000\r\n\r\n{'); return; }
  if (isHover && mode === 'die') process.exit(3);
  if (isHover && mode === 'silent') return;
  process.stdout.write(frame(answer(msg)));
}

process.stdin.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  for (;;) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const m = /Content-Length: (\d+)/.exec(buf.subarray(0, end).toString());
    const len = Number(m[1]);
    if (buf.length < end + 4 + len) return;
    const body = buf.subarray(end + 4, end + 4 + len).toString('utf8');
    buf = buf.subarray(end + 4 + len);
    onMessage(JSON.parse(body));
  }
});
process.stdin.on('end', () => process.exit(0));
