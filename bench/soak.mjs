// A long mixed run of `larch_mcp serve` against the sandbox (whole corpus) and dynalite: MCP
// sessions opened, used and closed, sessionless requests of the newest protocol, searches and
// fetches, standalone event streams, and trial tokens spent past their allowance. It samples the
// server's resident memory and open descriptors, and at the end reports the calls made, the
// failures grouped by text, the samples, the descriptors before and after, and any sanitizer
// report the server wrote. Exits non-zero on a failure the run did not provoke, a sanitizer
// report, more descriptors after than before past what connection reuse may keep (see the
// report below), or memory still growing after the warm-up.
// Usage: node bench/soak.mjs [--minutes N] [--bin PATH] [--workers N] [--sample-seconds N]
//                            [--warmup-minutes N]
import { once } from 'node:events';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const minutes = Number(option('minutes', 30));
const workers = Number(option('workers', 4));
const sampleSeconds = Number(option('sample-seconds', 60));
// ASan's quarantine and the allocator's caches fill during the first minutes; the warm-up counts
// in the run's length.
const warmupMinutes = Number(option('warmup-minutes', Math.min(5, minutes / 3)));
// Growth of the resident set after the warm-up that still counts as noise.
const growthSlackMb = Number(option('growth-slack-mb', 24));
const settleSeconds = Number(option('settle-seconds', 15));
process.env.LARCH_MCP_BIN = path.resolve(option('bin', path.join(root, 'build/dev/bin/larch_mcp')));

const { fullCorpus, startSandbox } = await import('../tests/e2e/helpers.mjs');
const { newToken, startDynamo, startServe } = await import('../tests/e2e/http_helpers.mjs');

const tenant = 'theological-studies';
const questions = [
  'shepherd green pastures', 'light darkness', 'love is patient', 'in the beginning',
  'faith hope charity', 'bread of life', 'the lord is my shepherd', 'vanity of vanities',
  'blessed are the meek', 'a time to every purpose', 'the word was made flesh', 'let there be light',
];

// --- the server's own figures ------------------------------------------------------------------

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
}

function openFds(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// The open descriptors by kind, with each TCP socket's peer port: "socket ->8093" and the like.
function fdKinds(pid) {
  const inodes = new Map();
  for (const table of ['tcp', 'tcp6']) {
    for (const line of readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9) inodes.set(f[9], `tcp ${parseInt(f[1].split(':')[1], 16)}->${parseInt(f[2].split(':')[1], 16)}`);
    }
  }
  const kinds = new Map();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    const kind = inode ? (inodes.get(inode) ?? 'socket') : target.replace(/\[\d+\]$/, '');
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  return [...kinds].sort().map(([k, n]) => `${n}x ${k}`).join(', ');
}

// --- HTTP on connections the run owns, so none outlives it -------------------------------------

let agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
let port;

// One request; resolves with the status, the headers and the body (an event stream is read to
// its end). `stream` gives an event stream's response to the caller instead, unread.
function request(method, headers, body = '', { stream = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/mcp', method, agent,
      headers: { Host: `127.0.0.1:${port}`, ...headers, ...(body ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
    }, (res) => {
      if (stream) {
        resolve({ status: res.statusCode, headers: res.headers, res, req });
        return;
      }
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(60_000, () => req.destroy(new Error('no answer within 60 s')));
    req.end(body);
  });
}

// The JSON-RPC answer of a POST, whether it came as JSON or as an event stream.
function rpcAnswer(r) {
  if ((r.headers['content-type'] ?? '').startsWith('application/json')) return JSON.parse(r.body);
  const data = r.body.split('\n').filter((l) => l.startsWith('data: ') && l.length > 6);
  return data.length ? JSON.parse(data.at(-1).slice(6)) : null;
}

const jsonHeaders = { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' };

// --- outcomes ----------------------------------------------------------------------------------

const calls = new Map();  // what -> count
const failures = new Map();  // text -> { count, provoked }

function counted(what) {
  calls.set(what, (calls.get(what) ?? 0) + 1);
}

function failed(what, text, provoked = false) {
  const key = `${provoked ? 'provoked' : 'UNPROVOKED'} ${what}: ${String(text).slice(0, 300)}`;
  const entry = failures.get(key) ?? { count: 0, provoked };
  entry.count += 1;
  failures.set(key, entry);
}

// A tool call's text, or a failure recorded under `what`.
function toolText(what, r, { provoked = false } = {}) {
  counted(what);
  if (r.status !== 200) {
    failed(what, `HTTP ${r.status} ${r.body.slice(0, 200)}`, provoked);
    return null;
  }
  const answer = rpcAnswer(r);
  if (!answer || answer.error) {
    failed(what, `JSON-RPC ${JSON.stringify(answer?.error ?? null)}`, provoked);
    return null;
  }
  const text = answer.result?.content?.[0]?.text ?? '';
  if (answer.result?.isError) {
    // The serving caps refuse an account that fetched too much of one work: the run's many fetches
    // under a few accounts ask for that.
    failed(what, `tool error ${text}`, provoked || text.startsWith('403 copyright limit reached'));
    return null;
  }
  return text;
}

function expectStatus(what, r, status) {
  counted(what);
  if (r.status !== status) failed(what, `HTTP ${r.status} (expected ${status}) ${r.body?.slice(0, 200) ?? ''}`);
  return r.status === status;
}

// --- the activities ----------------------------------------------------------------------------

let nextId = 1;
const pick = (xs) => xs[Math.floor(Math.random() * xs.length)];
const isas = [];

function callBody(name, args, meta) {
  return JSON.stringify({
    jsonrpc: '2.0', id: nextId++, method: 'tools/call',
    params: { name, arguments: args, ...(meta ? { _meta: meta } : {}) },
  });
}

function remember(text) {
  try {
    for (const r of JSON.parse(text).results ?? []) {
      const isa = r.isa?.canonical;
      if (typeof isa === 'string' && isas.length < 200) isas.push(isa);
    }
  } catch {
    failed('search', `answer is not JSON: ${text.slice(0, 120)}`);
  }
}

async function openSession(token) {
  const auth = { Authorization: `Bearer ${token}` };
  const init = await request('POST', { ...auth, ...jsonHeaders }, JSON.stringify({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'soak', version: '1' } },
  }));
  if (!expectStatus('initialize', init, 200)) return null;
  const headers = {
    ...auth, ...jsonHeaders, 'Mcp-Session-Id': init.headers['mcp-session-id'], 'MCP-Protocol-Version': '2025-11-25',
  };
  const note = await request('POST', headers, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  if (!expectStatus('initialized', note, 202)) return null;
  return headers;
}

async function closeSession(headers) {
  const r = await request('DELETE', headers);
  expectStatus('session delete', r, 200);
}

async function sessionWork(token) {
  const headers = await openSession(token);
  if (!headers) return;
  const list = await request('POST', headers, JSON.stringify({ jsonrpc: '2.0', id: nextId++, method: 'tools/list' }));
  expectStatus('tools/list', list, 200);
  for (let i = 0; i < 3; i++) {
    const text = toolText('search', await request('POST', headers, callBody('search', { q: pick(questions) })));
    if (text) remember(text);
    if (isas.length) toolText('fetch', await request('POST', headers, callBody('fetch', { isa: pick(isas) })));
  }
  await closeSession(headers);
}

async function sessionless(token) {
  const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} };
  const headers = {
    Authorization: `Bearer ${token}`, ...jsonHeaders, 'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/call',
  };
  const text = toolText('sessionless search', await request('POST', { ...headers, 'Mcp-Name': 'search' },
    callBody('search', { q: pick(questions) }, meta)));
  if (text) remember(text);
  if (isas.length) {
    toolText('sessionless fetch', await request('POST', { ...headers, 'Mcp-Name': 'fetch' },
      callBody('fetch', { isa: pick(isas) }, meta)));
  }
}

// A standalone stream held open a while next to a call in the same session, then dropped.
async function eventStream(token) {
  const headers = await openSession(token);
  if (!headers) return;
  const { Accept: _accept, 'Content-Type': _type, ...rest } = headers;
  const opened = await request('GET', { ...rest, Accept: 'text/event-stream' }, '', { stream: true });
  counted('event stream');
  if (opened.status !== 200) {
    failed('event stream', `HTTP ${opened.status}`);
    opened.res.resume();
  } else {
    opened.res.resume();
    toolText('search', await request('POST', headers, callBody('search', { q: pick(questions) })));
    await new Promise((r) => setTimeout(r, 500 + Math.random() * 1500));
    opened.req.destroy();
  }
  await closeSession(headers);
}

// A trial token with two calls: the third and fourth are refused.
async function trial(dynamo) {
  const token = newToken('soak-trial');
  await dynamo.putToken(token, `trial:soak-${token.slice(-8)}`, { calls: 2 });
  const headers = await openSession(token);
  if (!headers) return;
  for (let i = 0; i < 4; i++) {
    const r = await request('POST', headers, callBody('search', { q: pick(questions) }));
    const spent = i >= 2;
    const text = toolText(spent ? 'trial search past the allowance' : 'trial search', r, { provoked: spent });
    if (spent && text !== null) failed('trial search past the allowance', 'answered');
  }
  // The spent token is gone: the gate refuses even the session's end.
  const end = await request('DELETE', headers);
  counted('trial session delete');
  if (end.status !== 401 && end.status !== 200) failed('trial session delete', `HTTP ${end.status}`);
}

// --- the run -----------------------------------------------------------------------------------

const sandbox = await startSandbox([tenant], { corpus: fullCorpus });
const dynamo = await startDynamo();
const tokens = [];
for (let i = 0; i < 4; i++) {
  const token = newToken('soak');
  await dynamo.putToken(token, `soak-account-${i}`);
  tokens.push(token);
}
const server = await startServe({
  ...sandbox.env({ TENANT_ID: tenant }), ...dynamo.env(), SPDLOG_LEVEL: 'warn',
  // A smaller quarantine than ASan's 256 MiB lets the resident set settle within the warm-up.
  ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=1:quarantine_size_mb=64',
});
port = server.port;
const pid = server.child.pid;

async function settle() {
  agent.destroy();
  agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  // Long enough for the blocking pool's idle threads to end and their connections to close.
  await new Promise((r) => setTimeout(r, settleSeconds * 1000));
}

const started = Date.now();
const samples = [];
const sample = () => samples.push({ at: (Date.now() - started) / 60_000, rssKb: rssKb(pid), fds: openFds(pid) });
const sampler = setInterval(sample, sampleSeconds * 1000);

function worker(n, until) {
  const activities = [
    () => sessionWork(tokens[n % tokens.length]),
    () => sessionless(tokens[(n + 1) % tokens.length]),
    () => eventStream(tokens[(n + 2) % tokens.length]),
    () => trial(dynamo),
  ];
  return (async () => {
    while (Date.now() < until) {
      try {
        await pick(activities)();
      } catch (e) {
        failed('request', e.message);
      }
    }
  })();
}

const load = (until) => Promise.all(Array.from({ length: workers }, (_, n) => worker(n, until)));

// The warm-up runs the same load, so the descriptors counted before already include most of
// what the server keeps open for that many callers (its idle backend and table connections).
const warmupEnd = started + warmupMinutes * 60_000;
await load(warmupEnd);
sample();
const warmSamples = samples.length;
await settle();
const fdsBefore = openFds(pid);
const fdKindsBefore = fdKinds(pid);
await load(started + minutes * 60_000);
clearInterval(sampler);
sample();
await settle();
const fdsAfter = openFds(pid);
const fdKindsAfter = fdKinds(pid);
const { stderr } = await server.close();
await dynamo.close();
await sandbox.close();

// --- the report --------------------------------------------------------------------------------

const problems = [];
console.log(`soak: ${minutes} min (${warmupMinutes} of warm-up), ${workers} workers, server pid ${pid}`);
console.log('calls:');
for (const [what, n] of [...calls].sort()) console.log(`  ${String(n).padStart(7)}  ${what}`);
console.log('failed calls:');
if (failures.size === 0) console.log('  none');
for (const [text, { count, provoked }] of [...failures].sort()) {
  console.log(`  ${String(count).padStart(7)}  ${text}`);
  if (!provoked) problems.push(`unprovoked failure: ${text}`);
}
console.log('samples (minute, RSS MiB, fds):');
for (const s of samples) console.log(`  ${s.at.toFixed(1).padStart(6)}  ${(s.rssKb / 1024).toFixed(1).padStart(8)}  ${s.fds}`);
console.log(`fds before: ${fdsBefore} (${fdKindsBefore})`);
console.log(`fds after:  ${fdsAfter} (${fdKindsAfter})`);
// What the server keeps for reuse follows how many calls ran at once at the busiest moment so
// far, which the warm-up need not have reached: a cached client handle (with a socket pair of
// its own and its kept connection) or a kept connection more for each call that ran beside the
// others. So the count may end a few higher, up to three per worker; a leak of one descriptor
// per call would pass that by thousands over the run.
const slack = 3 * workers;
if (fdsAfter > fdsBefore + slack)
  problems.push(`descriptors grew from ${fdsBefore} to ${fdsAfter}, more than the ${slack} that reuse may keep`);

// Growth after the warm-up: the last sample against the highest one of the warm-up.
const warm = samples.slice(0, warmSamples);
const later = samples.slice(warmSamples);
if (warm.length && later.length) {
  const base = Math.max(...warm.map((s) => s.rssKb));
  const last = later.at(-1).rssKb;
  const growthMb = (last - base) / 1024;
  console.log(`RSS after the warm-up (${warmupMinutes} min): ${(base / 1024).toFixed(1)} -> ${(last / 1024).toFixed(1)} MiB`);
  if (growthMb > growthSlackMb) problems.push(`RSS grew by ${growthMb.toFixed(1)} MiB after the warm-up`);
} else {
  console.log('too few samples to judge memory growth');
}

const sanitizer = stderr.split('\n').filter((l) =>
  /ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/.test(l));
console.log(`sanitizer reports: ${sanitizer.length === 0 ? 'none' : ''}`);
for (const l of sanitizer) console.log(`  ${l}`);
if (sanitizer.length) problems.push('the sanitizer reported');
const logged = stderr.split('\n').filter((l) => /\berror\b/i.test(l) && !sanitizer.includes(l));
const grouped = new Map();
for (const l of logged) {
  const key = l.replace(/^\S+ \S+ /, '').replace(/[0-9a-f]{16,}/g, '…').slice(0, 200);
  grouped.set(key, (grouped.get(key) ?? 0) + 1);
}
console.log(`server error lines: ${grouped.size === 0 ? 'none' : ''}`);
for (const [l, n] of grouped) console.log(`  ${String(n).padStart(7)}  ${l}`);

if (problems.length) {
  console.log('FAILED:');
  for (const p of problems) console.log(`  ${p}`);
  process.exit(1);
}
console.log('soak passed');
