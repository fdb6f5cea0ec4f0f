// Preloaded (node --import) into an MCP server started with PORT=0: prints
// "PORT <n>" on standard error once its HTTP server listens, so tests can
// bind port 0 and still find the server.
import net from 'node:net';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once('listening', () => process.stderr.write(`PORT ${this.address().port}\n`));
  return listen.apply(this, args);
};
