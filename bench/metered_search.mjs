// What metering and the serving caps add to a search. The same searches (all results, one in
// flight, over the whole KJV in the sandbox) run three ways, in turns:
//   stdio    larch_mcp stdio: no debit, no caps;
//   exempt   larch_mcp serve for a tenant exempt from quota: HTTP and the token checks, no caps;
//   capped   larch_mcp serve with the tables in dynalite: usage counted, every block judged
//            against the caller's work graph and its neighbours redacted.
// For each: median and p90 latency, and the server's own CPU time per call (from /proc). The
// figure of interest is capped minus stdio, and how much of it is the host's CPU rather than
// the DynamoDB round trips.
// Usage: node bench/metered_search.mjs [BINARY] [SEARCHES]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { questions } from './questions.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = path.resolve(process.argv[2] ?? path.join(root, 'build/bin/larch_mcp'));
const searches = Number(process.argv[3] ?? 150);
process.env.LARCH_MCP_BIN = bin;
const { startDynamo, startServe, newToken } = await import('../tests/e2e/http_helpers.mjs');

const seed = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';
const corpus = path.join(root, '.cache/sandbox/corpus.json');

async function startSandbox() {
  const child = spawn(process.execPath, [path.join(root, 'sandbox/server.mjs'), '--corpus', corpus,
    '--tenant', 'theological-studies', '--tenant', 'kestrel', '--seed-hex', seed],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  const [first] = await once(createInterface({ input: child.stdout }), 'line');
  const url = /^listening on (\S+)$/.exec(first)?.[1];
  if (!url) throw new Error(`sandbox did not start: ${first}`);
  return { url, close: async () => { child.kill('SIGTERM'); await once(child, 'exit'); } };
}

// utime and stime of a process, in milliseconds, and its minor page faults.
function cpuTimes(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    user: (Number(fields[11]) * 1000) / 100, sys: (Number(fields[12]) * 1000) / 100,
    faults: Number(fields[7]),
  };
}

async function measure(client, pid, offset) {
  const times = [];
  let receipts = 0;
  const before = cpuTimes(pid);
  for (let i = 0; i < searches; i++) {
    const q = questions[(i + offset) % questions.length];
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: 'search', arguments: { q, all_results: true } });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (result.isError) throw new Error(`search failed: ${result.content[0].text}`);
    receipts += JSON.parse(result.content[0].text).results.length;
  }
  const after = cpuTimes(pid);
  const user = (after.user - before.user) / searches;
  const sys = (after.sys - before.sys) / searches;
  const faults = (after.faults - before.faults) / searches;
  times.sort((a, b) => a - b);
  const pick = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  return { median: pick(0.5), p90: pick(0.9), cpu: user + sys, user, sys, faults, receipts: receipts / searches };
}

const sandbox = await startSandbox();
const dynamo = await startDynamo();
const base = {
  ...process.env, LARCH_API_URL: sandbox.url, GRANARY_API_URL: sandbox.url,
  LARCH_TENANT_SERVICE_SIGNING_KEY: seed, SPDLOG_LEVEL: 'error',
};
const token = newToken('bench');
await dynamo.putToken(token, 'bench-account');

const capped = await startServe({ ...base, ...dynamo.env(), TENANT_ID: 'theological-studies' });
const exemptEnv = { ...base, ...dynamo.env(), TENANT_ID: 'kestrel' };
delete exemptEnv.MCP_SUBSCRIPTIONS_TABLE;
const exempt = await startServe(exemptEnv);

async function httpClient(server) {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.mcpUrl),
    { authProvider: { token: async () => token } }));
  return client;
}
const stdioTransport = new StdioClientTransport({
  command: bin, args: ['stdio'], env: { ...base, TENANT_ID: 'theological-studies' }, stderr: 'ignore',
});
const stdio = new Client({ name: 'bench', version: '1' });
await stdio.connect(stdioTransport);

const runs = {
  stdio: { client: stdio, pid: stdioTransport.pid },
  exempt: { client: await httpClient(exempt), pid: exempt.child.pid },
  capped: { client: await httpClient(capped), pid: capped.child.pid },
};
// Warm up each: connections, the catalog cache, the first graph items.
for (const r of Object.values(runs)) await measure(r.client, r.pid, 0);

const results = { stdio: [], exempt: [], capped: [] };
for (let round = 0; round < 3; round++) {
  for (const [name, r] of Object.entries(runs)) results[name].push(await measure(r.client, r.pid, round * 7));
}
const mid = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const summary = {};
for (const [name, rs] of Object.entries(results)) {
  summary[name] = {
    median: mid(rs.map((r) => r.median)), p90: mid(rs.map((r) => r.p90)),
    cpu: mid(rs.map((r) => r.cpu)), user: mid(rs.map((r) => r.user)), sys: mid(rs.map((r) => r.sys)),
    faults: mid(rs.map((r) => r.faults)),
    receipts: rs[0].receipts,
  };
}
console.log(`${searches} searches per run, 3 runs in turns, 1 in flight; middle run shown`);
console.log('mode     median ms   p90 ms   server CPU ms/call (user + system)   page faults/call   results/search');
for (const [name, s] of Object.entries(summary)) {
  const split = `${s.cpu.toFixed(3)} (${s.user.toFixed(3)} + ${s.sys.toFixed(3)})`;
  console.log(`${name.padEnd(8)} ${s.median.toFixed(2).padStart(9)} ${s.p90.toFixed(2).padStart(8)}`
    + ` ${split.padStart(36)} ${s.faults.toFixed(1).padStart(18)} ${s.receipts.toFixed(1).padStart(16)}`);
}
const added = summary.capped.median - summary.stdio.median;
const addedCpu = summary.capped.cpu - summary.stdio.cpu;
console.log(`capped over stdio: +${added.toFixed(2)} ms median, of which host CPU +${addedCpu.toFixed(3)} ms`
  + ` (${((100 * addedCpu) / added).toFixed(1)}% of the added time)`);

for (const r of Object.values(runs)) await r.client.close();
await capped.close();
await exempt.close();
await dynamo.close();
await sandbox.close();
