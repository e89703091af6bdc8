// How long `larch_mcp serve` holds connections that stall: a request head that stops part-way, a
// body that stops half-way, and a kept connection that never starts its next request. The
// listener's time-outs (30 s for a whole request, 75 s for an idle kept connection) are fixed, so
// this waits them out, all three at once, and prints when the server closed each connection and
// what it answered. The server needs no backend for this: only its start-up settings.
//
//   node bench/stalled_clients.mjs [path/to/larch_mcp]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = process.argv[2] ?? path.join(root, 'build/bin/larch_mcp');
// A throwaway Ed25519 seed: the server only checks at start-up that it has a usable key.
const seed = '11'.repeat(32);

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  return port;
}

const port = await freePort();
const server = spawn(bin, ['serve'], {
  env: {
    PATH: process.env.PATH, TENANT_ID: 'theological-studies', LARCH_TENANT_SERVICE_SIGNING_KEY: seed,
    LARCH_MCP_HTTP_BIND: `127.0.0.1:${port}`,
  },
  stdio: ['ignore', 'ignore', 'inherit'],
});
for (let i = 0; ; i += 1) {
  try {
    await fetch(`http://127.0.0.1:${port}/health`);
    break;
  } catch {
    if (i > 200) throw new Error('serve did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Opens a connection, writes `bytes`, and resolves with the seconds until the server closed it
// and the first line of what it sent.
function stall(name, bytes) {
  return new Promise((resolve) => {
    const started = Date.now();
    let got = '';
    const socket = net.connect(port, '127.0.0.1', () => socket.write(bytes));
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => {
      // The idle case first gets its answer; the line that matters is the last status line.
      const statuses = got.match(/HTTP\/1\.1 \d{3}[^\r]*/g) ?? [];
      resolve({ name, closed_after_s: Math.round((Date.now() - started) / 100) / 10, answers: statuses });
    });
  });
}

const results = await Promise.all([
  stall('head stops part-way', `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Slow: `),
  stall('body stops half-way',
    `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"jsonrpc":`),
  stall('kept connection never starts its next request', `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`),
]);
for (const r of results) console.log(JSON.stringify(r));
server.kill('SIGTERM');
await once(server, 'exit');
