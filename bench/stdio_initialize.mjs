// Time from spawning `larch_mcp stdio` to its answer to `initialize`, over repeated runs; the
// median is the figure. Usage: node bench/stdio_initialize.mjs [BINARY] [RUNS]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = process.argv[2] ?? path.join(root, 'build/bin/larch_mcp');
const runs = Number(process.argv[3] ?? 40);
const env = { ...process.env, LARCH_TENANT_SERVICE_SIGNING_KEY: '5'.repeat(64) };
const init = JSON.stringify({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'b', version: '1' } },
}) + '\n';

const times = [];
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const child = spawn(bin, ['stdio'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  child.stdin.write(init);
  let out = '';
  await new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve();
    });
  });
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (!out.includes('"protocolVersion":"2025-11-25"')) throw new Error(`bad answer: ${out}`);
  child.stdin.end();
  await once(child, 'exit');
}
times.sort((a, b) => a - b);
const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`initialize answered after spawn: median ${pick(0.5).toFixed(2)} ms, ` +
  `p10 ${pick(0.1).toFixed(2)} ms, p90 ${pick(0.9).toFixed(2)} ms over ${runs} runs`);
