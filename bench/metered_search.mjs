// What metering and the serving caps add to a search. The same searches (all results, one in
// flight, over the whole KJV in the sandbox) run three ways:
//   stdio    larch_mcp stdio: no debit, no caps;
//   exempt   larch_mcp serve for a tenant exempt from quota: HTTP and the token checks, no caps;
//   capped   larch_mcp serve with the tables in dynalite: usage counted, every block judged
//            against the caller's work graph and its neighbours redacted.
// The servers take the searches in turns, one search each and then the next question, so that
// whatever else the shared machine does falls on all of them alike. For each: median and p90
// latency, and the server's own CPU time per call, read from the scheduler's per-thread run
// times (/proc/PID/task/*/schedstat, in nanoseconds) around every call. The figure of interest
// is capped minus stdio, and how much of it is the host's CPU rather than the DynamoDB round
// trips: the CPU (a mean over the calls) against the added median, and against the added mean.
//
// With --compare OLD NEW both builds run side by side, six servers in turns, each build with an
// account of its own, and the host CPU that the caps add is given as the ratio NEW / OLD.
// Usage: node bench/metered_search.mjs [BINARY] [SEARCHES]
//        node bench/metered_search.mjs --compare OLD NEW [SEARCHES]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { questions } from './questions.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const compare = args[0] === '--compare';
if (compare) args.shift();
const binaries = (compare ? args.slice(0, 2) : [args[0] ?? path.join(root, 'build/bin/larch_mcp')])
  .map((b) => path.resolve(b));
const searches = Number(args[compare ? 2 : 1] ?? 150);
if (compare && binaries.length !== 2) throw new Error('--compare needs two binaries');
process.env.LARCH_MCP_BIN = binaries[0];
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

// The CPU time all threads of a process have run, in milliseconds.
function cpuMs(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended between the listing and the read
    }
  }
  return ns / 1e6;
}

// utime and stime of a process in milliseconds (clock ticks), and its minor page faults.
function procTimes(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    user: (Number(fields[11]) * 1000) / 100, sys: (Number(fields[12]) * 1000) / 100,
    faults: Number(fields[7]),
  };
}

const sandbox = await startSandbox();
const dynamo = await startDynamo();
const base = {
  ...process.env, LARCH_API_URL: sandbox.url, GRANARY_API_URL: sandbox.url,
  LARCH_TENANT_SERVICE_SIGNING_KEY: seed, SPDLOG_LEVEL: 'error',
};

async function httpClient(server, token) {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.mcpUrl),
    { authProvider: { token: async () => token } }));
  return client;
}

// The three servers of one build.
async function startBuild(bin, index) {
  const token = newToken(`bench${index}`);
  await dynamo.putToken(token, `bench-account-${index}`);
  const serveEnv = { ...base, ...dynamo.env(), LARCH_MCP_BIN: bin };
  const capped = await startServe({ ...serveEnv, TENANT_ID: 'theological-studies' }, { bin });
  const exemptEnv = { ...serveEnv, TENANT_ID: 'kestrel' };
  delete exemptEnv.MCP_SUBSCRIPTIONS_TABLE;
  const exempt = await startServe(exemptEnv, { bin });
  const stdioTransport = new StdioClientTransport({
    command: bin, args: ['stdio'], env: { ...base, TENANT_ID: 'theological-studies' }, stderr: 'ignore',
  });
  const stdio = new Client({ name: 'bench', version: '1' });
  await stdio.connect(stdioTransport);
  return {
    bin,
    servers: [capped, exempt],
    modes: {
      stdio: { client: stdio, pid: stdioTransport.pid },
      exempt: { client: await httpClient(exempt, token), pid: exempt.child.pid },
      capped: { client: await httpClient(capped, token), pid: capped.child.pid },
    },
  };
}

const builds = [];
for (const [i, bin] of binaries.entries()) builds.push(await startBuild(bin, i));
const runs = builds.flatMap((b) => Object.entries(b.modes).map(([mode, r]) => ({ build: b, mode, ...r,
  times: [], cpu: 0, receipts: 0 })));

async function search(run, q, record) {
  const cpu0 = cpuMs(run.pid);
  const start = process.hrtime.bigint();
  const result = await run.client.callTool({ name: 'search', arguments: { q, all_results: true } });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const cpu = cpuMs(run.pid) - cpu0;
  if (result.isError) throw new Error(`search failed: ${result.content[0].text}`);
  if (!record) return;
  run.times.push(ms);
  run.cpu += cpu;
  run.receipts += JSON.parse(result.content[0].text).results.length;
}

// Warm up each: connections, the catalog cache, every question's blocks in the work graphs.
for (const run of runs) {
  for (const q of questions) await search(run, q, false);
}
const before = new Map(runs.map((r) => [r, procTimes(r.pid)]));
for (let i = 0; i < searches; i++) {
  const q = questions[i % questions.length];
  // The order of the servers turns with every question, so none always goes first.
  for (let k = 0; k < runs.length; k++) await search(runs[(i + k) % runs.length], q, true);
}

const pick = (xs, p) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
console.log(`${searches} searches per server, the servers in turns, 1 in flight`);
const added = [];
for (const build of builds) {
  if (compare) console.log(`\n${build.bin}`);
  console.log('mode     median ms   p90 ms   server CPU ms/call   (user + system, ticks)   page faults/call   results/search');
  const summary = {};
  for (const run of runs.filter((r) => r.build === build)) {
    const t0 = before.get(run);
    const t1 = procTimes(run.pid);
    const s = {
      median: pick(run.times, 0.5), p90: pick(run.times, 0.9), cpu: run.cpu / searches,
      mean: run.times.reduce((a, b) => a + b, 0) / searches,
      user: (t1.user - t0.user) / searches, sys: (t1.sys - t0.sys) / searches,
      faults: (t1.faults - t0.faults) / searches, receipts: run.receipts / searches,
    };
    summary[run.mode] = s;
    const split = `(${s.user.toFixed(2)} + ${s.sys.toFixed(2)})`;
    console.log(`${run.mode.padEnd(8)} ${s.median.toFixed(2).padStart(9)} ${s.p90.toFixed(2).padStart(8)}`
      + ` ${s.cpu.toFixed(3).padStart(20)} ${split.padStart(24)} ${s.faults.toFixed(1).padStart(18)}`
      + ` ${s.receipts.toFixed(1).padStart(16)}`);
  }
  const ms = summary.capped.median - summary.stdio.median;
  const cpu = summary.capped.cpu - summary.stdio.cpu;
  added.push(cpu);
  const mean = summary.capped.mean - summary.stdio.mean;
  console.log(`capped over stdio: +${ms.toFixed(2)} ms median, of which host CPU +${cpu.toFixed(3)} ms`
    + ` (${((100 * cpu) / ms).toFixed(1)}% of the added time); +${mean.toFixed(2)} ms mean`
    + ` (${((100 * cpu) / mean).toFixed(1)}%)`);
}
if (compare) {
  console.log(`\nhost CPU the caps add, new / old: ${(added[1] / added[0]).toFixed(3)}`);
}

for (const run of runs) await run.client.close();
for (const build of builds) for (const server of build.servers) await server.close();
await dynamo.close();
await sandbox.close();
