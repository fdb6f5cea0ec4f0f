// A scripted streamable-HTTP MCP server for the tests. Listens on port 0 and
// prints "PORT <n>" on its standard output.
//   initialize      JSON answer with an Mcp-Session-Id
//   notifications   406 without "Accept: application/json, text/event-stream"
//   tools/list      an SSE answer opening with an event-name line
//   tools/call echo one SSE stream: a notification, a request of the server,
//                   then the answer; the stream stays open afterwards
//   tools/call expire  404 on the first call of each session
//   tools/call rpc  a JSON-RPC error
//   tools/call flaky 500 twice, then an answer
// Every message is appended to <log> with its headers.
import http from 'node:http';
import fs from 'node:fs';

const logPath = process.argv[2];
let sessions = 0;
const expired = new Set();
let flaky = 0;

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const m = JSON.parse(body);
    fs.appendFileSync(logPath, JSON.stringify({ msg: m, accept: req.headers['accept'] || '', session: req.headers['mcp-session-id'] || '' }) + '\n');
    const sid = req.headers['mcp-session-id'];
    if (m.id === undefined) {
      if (req.headers['accept'] !== 'application/json, text/event-stream') { res.writeHead(406); res.end(); return; }
      res.writeHead(202); res.end(); return;
    }
    const json = (obj, headers = {}) => { res.writeHead(200, { 'Content-Type': 'application/json', ...headers }); res.end(JSON.stringify(obj)); };
    if (m.method === 'initialize') {
      sessions++;
      json({ jsonrpc: '2.0', id: m.id, result: { serverInfo: { name: 'scripted-http' } } }, { 'Mcp-Session-Id': `s${sessions}` });
      return;
    }
    if (!sid) { res.writeHead(400); res.end(); return; }
    if (m.method === 'tools/list') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'echo', description: 'Echoes' }] } })}\n\n`);
      return;
    }
    const name = m.params.name;
    if (name === 'expire' && expired.size === 0) { expired.add(sid); res.writeHead(404); res.end(); return; }
    if (name === 'rpc') { json({ jsonrpc: '2.0', id: m.id, error: { code: -32000, message: 'refused' } }); return; }
    if (name === 'flaky' && flaky++ < 2) { res.writeHead(500); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress', params: { progress: 1 } })}\n\n`);
    res.write(`data: ${JSON.stringify({ jsonrpc: '2.0', id: 777, method: 'roots/list' })}\n\n`);
    const answer = JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: `${name}: ${m.params.arguments.message}` }] } });
    // The answer split over two writes and two data lines of one event.
    res.write(`data: ${answer.slice(0, 10)}\r\n`);
    setTimeout(() => res.write(`data: ${answer.slice(10)}\r\n\r\n`), 20);
    // The stream stays open: the client must stop at its answer.
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
