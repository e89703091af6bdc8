// Load on the backend path: N searches at C in flight through an MCP server over stdio, against
// the sandbox serving the whole KJV, which this driver starts itself. Two workloads:
//   one      all_results searches for names that occur only in works left out of the catalog, so
//            each search makes exactly one backend request (the query) and no short links;
//   contour  contour searches of the whole corpus: family shortlist, query, then a short link
//            per linked hit (about 17 backend requests a search).
// For each run: searches a second, latency p50/p90/p99, the server's CPU per search (utime+stime
// from /proc), its resident memory idle and at peak, its threads idle and at peak, the TCP
// connections the sandbox accepted and the backend requests it logged, both per search.
//
// The client is raw JSON-RPC lines, not the official MCP client: that client validates every
// answer (about 120 kB of tool text) against its schemas, and at 8 in flight on a 2-core machine
// that work would compete for the cores with the server being measured. Latency is taken when the
// answer's line arrives; the answer is then checked by a string test, not parsed.
//
// Usage:
//   node bench/load_search.mjs [options] [BINARY [ARGS...]]     (ARGS default: stdio)
//   node bench/load_search.mjs [options] --direct [BINARY]
//   node bench/load_search.mjs [options] --compare BIN_A BIN_B
// Options: --searches N (default 1000), --contour-searches N (default: --searches),
//          --concurrency 1,8, --workloads one,contour, --turns T (default 3 with --compare, else 1),
//          --json (one JSON line per run on stderr as well).
// --direct also sends the requests the server sent for each search, re-signed, straight to the
// sandbox in the same order over keep-alive connections, signed before the clock starts: the
// limit of this setup. It records them from one pass of BINARY first, then runs the server and
// the direct client in turns and prints the latency the server adds.
// --compare runs BIN_A and BIN_B in turns (A, B, A, B, ...), a fresh server process per run, and
// prints for each figure the median over the turns and the ratio B/A.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { sign } from '../sandbox/test-helpers/signer.mjs';
import { questions } from './questions.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const seed = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';
const tenant = 'theological-studies';
const corpus = path.join(root, '.cache/sandbox/corpus.json');

// Each of these matches at most 10 blocks, all in works outside the catalog (1 Samuel, Job,
// Daniel), so no hit gets a short link.
const oneRequestQueries = [
  'hannah', 'belshazzar', 'shadrach meshach abednego', 'bildad shuhite', 'belteshazzar',
  'temanite', 'hophni',
];
const contourQueries = questions;
const workloads = {
  one: { queries: oneRequestQueries, args: (q) => ({ q, all_results: true }) },
  contour: { queries: contourQueries, args: (q) => ({ q }) },
};

function parseArgs(argv) {
  const o = {
    searches: 1000, contourSearches: null, concurrency: [1, 8], workloads: ['one', 'contour'],
    turns: null, direct: false, compare: null, json: false, command: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--searches') o.searches = Number(argv[++i]);
    else if (a === '--contour-searches') o.contourSearches = Number(argv[++i]);
    else if (a === '--concurrency') o.concurrency = argv[++i].split(',').map(Number);
    else if (a === '--workloads') o.workloads = argv[++i].split(',');
    else if (a === '--turns') o.turns = Number(argv[++i]);
    else if (a === '--direct') o.direct = true;
    else if (a === '--json') o.json = true;
    else if (a === '--compare') { o.compare = [argv[i + 1], argv[i + 2]]; i += 2; }
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else { o.command = argv.slice(i); break; }
  }
  for (const w of o.workloads) if (!workloads[w]) throw new Error(`unknown workload ${w}`);
  o.turns ??= o.compare ? 3 : 1;
  o.contourSearches ??= o.searches;
  return o;
}

function commandOf(binOrCommand) {
  const [bin, ...rest] = [binOrCommand].flat();
  const file = path.resolve(bin ?? path.join(root, 'build/bin/larch_mcp'));
  if (!existsSync(file)) throw new Error(`${file} does not exist`);
  return { file, args: rest.length ? rest : ['stdio'] };
}

// --- the sandbox ------------------------------------------------------------------------------

async function startSandbox() {
  const child = spawn(process.execPath, [path.join(root, 'sandbox/server.mjs'), '--corpus', corpus,
    '--tenant', tenant, '--seed-hex', seed], { stdio: ['ignore', 'pipe', 'ignore'] });
  const [first] = await once(createInterface({ input: child.stdout }), 'line');
  const url = /^listening on (\S+)$/.exec(first)?.[1];
  if (!url) throw new Error(`sandbox did not start: ${first}`);
  let lastSeq = 0;
  // A new connection per control request: a kept one can be closed by the sandbox's keep-alive
  // timer just as it is reused, after the pauses between runs.
  const getJson = (p) => new Promise((resolve, reject) => {
    http.get(url + p, { agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
      res.on('error', reject);
    }).on('error', reject);
  });
  return {
    url,
    pid: child.pid,
    // Connections that carried a service request; the control requests' own are left out.
    connections: async () => (await getJson('/__sandbox/connections')).service,
    // The sequence number of the last logged service request; only asks for what is newer.
    async seq() {
      const { entries } = await getJson(`/__sandbox/log?since=${lastSeq}`);
      if (entries.length) lastSeq = entries[entries.length - 1].seq;
      return lastSeq;
    },
    async entriesSince(seq) {
      return (await getJson(`/__sandbox/log?since=${seq}`)).entries;
    },
    close: async () => { child.kill('SIGTERM'); await once(child, 'exit'); },
  };
}

// --- the server process -----------------------------------------------------------------------

function procStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1]);
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM'), threads: field('Threads') };
}

// utime + stime in milliseconds (clock ticks are 1/100 s on Linux).
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

class StdioServer {
  constructor(command, sandboxUrl) {
    this.child = spawn(command.file, command.args, {
      env: {
        ...process.env, LARCH_API_URL: sandboxUrl, GRANARY_API_URL: sandboxUrl,
        LARCH_TENANT_SERVICE_SIGNING_KEY: seed, TENANT_ID: tenant, SPDLOG_LEVEL: 'error',
      },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    this.pid = this.child.pid;
    // A write to a server that has died fails here; its exit, below, fails the calls instead.
    this.child.stdin.on('error', () => {});
    this.pending = new Map();
    this.nextId = 1;
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      const at = process.hrtime.bigint();
      const id = Number(/^\{"jsonrpc":"2\.0","id":(\d+)/.exec(line)?.[1]
        ?? JSON.parse(line).id);
      const done = this.pending.get(id);
      if (!done) return;
      this.pending.delete(id);
      done({ line, at });
    });
    // A server that dies fails the calls still waiting instead of leaving the run hanging.
    this.exited = once(this.child, 'exit').then((status) => {
      for (const done of this.pending.values()) done({ line: `server exited: ${status}`, at: 0n });
      this.pending.clear();
      return status;
    });
  }

  request(method, params) {
    const id = this.nextId++;
    const answer = new Promise((resolve) => this.pending.set(id, resolve));
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return answer;
  }

  async initialize() {
    const { line } = await this.request('initialize', {
      protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'load', version: '1' },
    });
    if (!line.includes('"protocolVersion"')) throw new Error(`initialize failed: ${line.slice(0, 300)}`);
    this.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  }

  // One search; resolves with its latency in ms. An error answer stops the run: a figure over
  // failed searches would be meaningless.
  async search(args) {
    const start = process.hrtime.bigint();
    const { line, at } = await this.request('tools/call', { name: 'search', arguments: args });
    if (!line.includes('"result"') || line.includes('"isError":true')) {
      throw new Error(`search ${JSON.stringify(args)} failed: ${line.slice(0, 400)}`);
    }
    return Number(at - start) / 1e6;
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

// --- running ----------------------------------------------------------------------------------

// Runs `count` calls of `one(i)` with `inFlight` outstanding; returns latencies and wall time.
async function drive(count, inFlight, one, onTick) {
  const times = new Array(count);
  let next = 0;
  const start = process.hrtime.bigint();
  const ticker = onTick ? setInterval(onTick, 10) : null;
  async function lane() {
    while (next < count) {
      const i = next++;
      times[i] = await one(i);
    }
  }
  try {
    await Promise.all(Array.from({ length: inFlight }, lane));
  } finally {
    if (ticker) clearInterval(ticker);
  }
  return { times, wallMs: Number(process.hrtime.bigint() - start) / 1e6 };
}

function percentiles(times) {
  const s = times.slice().sort((a, b) => a - b);
  const pick = (p) => s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)];
  return { p50: pick(0.5), p90: pick(0.9), p99: pick(0.99) };
}

const warmup = 20;

async function runServer(command, sandbox, workloadName, count, inFlight) {
  const w = workloads[workloadName];
  const server = new StdioServer(command, sandbox.url);
  try {
    await server.initialize();
    // Let start-up threads settle before calling the process idle.
    await new Promise((r) => setTimeout(r, 300));
    const idle = procStatus(server.pid);
    // Warm up: the catalog cache, the first connections, the allocator's arenas.
    await drive(warmup, inFlight, (i) => server.search(w.args(w.queries[i % w.queries.length])));
    const conn0 = await sandbox.connections();
    const seq0 = await sandbox.seq();
    const cpu0 = cpuMs(server.pid);
    let peakThreads = procStatus(server.pid).threads;
    let peakRssKiB = 0;
    const tick = () => {
      const s = procStatus(server.pid);
      peakThreads = Math.max(peakThreads, s.threads);
      peakRssKiB = Math.max(peakRssKiB, s.rssKiB);
    };
    const { times, wallMs } = await drive(count, inFlight,
      (i) => server.search(w.args(w.queries[i % w.queries.length])), tick);
    const cpu = cpuMs(server.pid) - cpu0;
    const end = procStatus(server.pid);
    const requests = (await sandbox.seq()) - seq0;
    const conns = (await sandbox.connections()) - conn0;
    return {
      rps: (count * 1000) / wallMs, ...percentiles(times), cpuMs: cpu / count,
      rssIdleMiB: idle.rssKiB / 1024, rssPeakMiB: Math.max(end.hwmKiB, peakRssKiB) / 1024,
      threadsIdle: idle.threads, threadsPeak: Math.max(peakThreads, end.threads),
      connsPerSearch: conns / count, requestsPerSearch: requests / count,
    };
  } finally {
    await server.close();
  }
}

// Records, for each query of a workload, the service requests the server made for it.
async function recordRequests(command, sandbox, workloadName) {
  const w = workloads[workloadName];
  const server = new StdioServer(command, sandbox.url);
  const recorded = [];
  try {
    await server.initialize();
    // The catalog is fetched once per process; keep it out of the recording.
    await server.search(w.args(w.queries[0]));
    for (const q of w.queries) {
      const seq = await sandbox.seq();
      await server.search(w.args(q));
      const entries = await sandbox.entriesSince(seq);
      recorded.push(entries.map((e) => ({
        method: e.method, path: e.path, body: e.body ?? '',
        contentType: e.headers.find(([n]) => n.toLowerCase() === 'content-type')?.[1],
      })));
      await sandbox.seq();
    }
  } finally {
    await server.close();
  }
  return recorded;
}

// Signed ahead of the timed run: the shared test signer derives the key pair from the seed on
// every call (about 0.8 ms of its 1.1 ms), which would otherwise be counted as the backend's time.
// Each request gets its own nonce; a run ends well inside the sandbox's clock skew window.
function signed(r) {
  const body = Buffer.from(r.body, 'utf8');
  const headers = {
    authorization: sign({ tenant, method: r.method, path: r.path, body }),
    'content-length': body.length,
  };
  if (r.contentType) headers['content-type'] = r.contentType;
  return { method: r.method, path: r.path, body, headers };
}

function directRequest(agent, base, r) {
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(r.path, base), { method: r.method, agent, headers: r.headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) {
          reject(new Error(`${r.method} ${r.path}: ${res.statusCode} ${Buffer.concat(chunks)}`));
        } else resolve();
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(r.body);
  });
}

async function runDirect(recorded, sandbox, count, inFlight) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: inFlight });
  const plan = (n) => Array.from({ length: n }, (_, i) => recorded[i % recorded.length].map(signed));
  // Each search sends its requests in order, one after the other, as the server sends them.
  const replay = (searches) => async (i) => {
    const start = process.hrtime.bigint();
    for (const r of searches[i]) await directRequest(agent, sandbox.url, r);
    return Number(process.hrtime.bigint() - start) / 1e6;
  };
  try {
    // Signed first, so that no kept connection sits idle into the sandbox's keep-alive timeout.
    const warm = plan(warmup);
    const searches = plan(count);
    await drive(warmup, inFlight, replay(warm));
    const conn0 = await sandbox.connections();
    const seq0 = await sandbox.seq();
    const { times, wallMs } = await drive(count, inFlight, replay(searches));
    return {
      rps: (count * 1000) / wallMs, ...percentiles(times),
      connsPerSearch: ((await sandbox.connections()) - conn0) / count,
      requestsPerSearch: ((await sandbox.seq()) - seq0) / count,
    };
  } finally {
    agent.destroy();
  }
}

// --- reporting --------------------------------------------------------------------------------

const columns = [
  ['rps', 'searches/s', 1], ['p50', 'p50 ms', 2], ['p90', 'p90 ms', 2], ['p99', 'p99 ms', 2],
  ['cpuMs', 'CPU ms/search', 3], ['rssIdleMiB', 'RSS idle MiB', 1],
  ['rssPeakMiB', 'RSS peak MiB', 1], ['threadsIdle', 'threads idle', 0],
  ['threadsPeak', 'threads peak', 0], ['connsPerSearch', 'conns/search', 3],
  ['requestsPerSearch', 'requests/search', 2],
];

function fmt(v, digits) {
  return v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits);
}

// Rows are [name, figures, digits]; digits, when given, replaces each column's own (for ratios).
function printTable(title, rows) {
  console.log(`\n${title}`);
  const widths = [Math.max(...rows.map(([name]) => name.length), 6),
    ...columns.map(([, head]) => head.length)];
  console.log(['run'.padEnd(widths[0]), ...columns.map(([, head]) => head)].join('  '));
  for (const [name, r, rowDigits] of rows) {
    console.log([name.padEnd(widths[0]), ...columns.map(([key, , digits], j) =>
      fmt(r[key], rowDigits ?? digits).padStart(widths[j + 1]))].join('  '));
  }
}

const median = (xs) => {
  const s = xs.filter((x) => x !== undefined).sort((a, b) => a - b);
  if (!s.length) return undefined;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function medianRun(runs) {
  const out = {};
  for (const [key] of columns) out[key] = median(runs.map((r) => r[key]));
  return out;
}

// --- main -------------------------------------------------------------------------------------

const opts = parseArgs(process.argv.slice(2));
const countOf = (w) => (w === 'contour' ? opts.contourSearches : opts.searches);
const sandbox = await startSandbox();
const jsonOut = (record) => { if (opts.json) process.stderr.write(`${JSON.stringify(record)}\n`); };
try {
  if (opts.compare) {
    const [a, b] = opts.compare.map(commandOf);
    console.log(`A = ${a.file}\nB = ${b.file}`);
    for (const w of opts.workloads) {
      for (const c of opts.concurrency) {
        const runs = { A: [], B: [] };
        for (let t = 0; t < opts.turns; t++) {
          for (const [name, cmd] of [['A', a], ['B', b]]) {
            const r = await runServer(cmd, sandbox, w, countOf(w), c);
            runs[name].push(r);
            jsonOut({ workload: w, concurrency: c, binary: name, turn: t, ...r });
          }
        }
        const ma = medianRun(runs.A);
        const mb = medianRun(runs.B);
        const ratio = {};
        for (const [key] of columns) ratio[key] = ma[key] ? mb[key] / ma[key] : undefined;
        printTable(`${w}, ${countOf(w)} searches, ${c} in flight, median of ${opts.turns} turns`,
          [['A', ma], ['B', mb], ['B/A', ratio, 3]]);
      }
    }
  } else {
    const command = commandOf(opts.command ?? []);
    console.log(`server: ${[command.file, ...command.args].join(' ')}`);
    for (const w of opts.workloads) {
      const recorded = opts.direct ? await recordRequests(command, sandbox, w) : null;
      const rows = [];
      for (const c of opts.concurrency) {
        const runs = { server: [], direct: [] };
        for (let t = 0; t < opts.turns; t++) {
          runs.server.push(await runServer(command, sandbox, w, countOf(w), c));
          jsonOut({ workload: w, concurrency: c, mode: 'server', turn: t, ...runs.server.at(-1) });
          if (!opts.direct) continue;
          runs.direct.push(await runDirect(recorded, sandbox, countOf(w), c));
          jsonOut({ workload: w, concurrency: c, mode: 'direct', turn: t, ...runs.direct.at(-1) });
        }
        const server = medianRun(runs.server);
        rows.push([`server C=${c}`, server]);
        if (!opts.direct) continue;
        const direct = medianRun(runs.direct);
        const added = {};
        for (const key of ['p50', 'p90', 'p99']) added[key] = server[key] - direct[key];
        rows.push([`direct C=${c}`, direct], [`added C=${c}`, added]);
      }
      printTable(`${w}, ${countOf(w)} searches${opts.turns > 1 ? `, median of ${opts.turns} turns` : ''}`
        + `${opts.direct ? '; added = server minus direct' : ''}`, rows);
    }
  }
} finally {
  await sandbox.close();
}
