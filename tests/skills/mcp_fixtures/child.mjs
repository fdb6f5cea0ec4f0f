// A scripted MCP child for the tests: one JSON-RPC message per line.
// Usage: node child.mjs <mode> <state-dir>
//   ok          answers everything
//   die-once    exits in the middle of its first tools/call (the state dir
//               remembers it), answers after a restart
//   die-always  writes 20000 bytes to stderr and exits on every tools/call
//   rpc-error   answers tools/call with a JSON-RPC error
//   no-init     never answers initialize
//   chatty      prints text lines and a notification before each answer
//   huge        answers tools/call with one line of about 31 MiB
// Every request is appended to <state-dir>/requests.log.
import fs from 'node:fs';
import readline from 'node:readline';

const [mode, dir] = process.argv.slice(2);
const log = (m) => fs.appendFileSync(`${dir}/requests.log`, JSON.stringify(m) + '\n');
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  log(m);
  if (m.id === undefined) return;
  if (mode === 'chatty') {
    process.stdout.write('not json at all\n');
    send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info' } });
    send({ jsonrpc: '2.0', id: 99999, result: {} });
  }
  switch (m.method) {
    case 'initialize':
      if (mode === 'no-init') return;
      send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2024-11-05', capabilities: {}, serverInfo: { name: 'scripted' } } });
      return;
    case 'tools/list':
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [
        { name: 'echo', description: 'Echoes', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
        { name: 'bare', description: 'No schema' },
      ] } });
      return;
    case 'tools/call': {
      if (mode === 'die-once' && !fs.existsSync(`${dir}/died`)) {
        fs.writeFileSync(`${dir}/died`, '');
        process.stderr.write('dying on purpose\n');
        process.exit(3);
      }
      if (mode === 'die-always') {
        process.stderr.write('x'.repeat(19990) + 'LAST-BYTES');
        process.stderr.write('', () => process.exit(1));
        return;
      }
      if (mode === 'huge') {
        send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: 'x'.repeat(31 << 20) }] } });
        return;
      }
      if (mode === 'rpc-error') {
        send({ jsonrpc: '2.0', id: m.id, error: { code: -32602, message: 'bad arguments' } });
        return;
      }
      send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: `echo: ${m.params.arguments.message}` }] } });
      return;
    }
    default:
      send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no such method' } });
  }
});
rl.on('close', () => process.exit(0));
