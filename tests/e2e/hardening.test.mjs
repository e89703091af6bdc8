// `larch_mcp serve` under hostile clients, a failing backend and failing tables. Slow, stalled and
// oversized requests and thousands of held connections and event streams must leave the server
// answering everybody else with bounded memory; backend and DynamoDB faults hit by many callers at
// once must end every call with its error text in time, charge exactly what was spent and lose or
// double no work-graph node; and nothing captured along the way may carry a secret.
//
// The figures each test measures (connections and streams held, resident memory, calls, faults,
// outcomes) are printed as test diagnostics; the README's "Hardening" section collects them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDynamoProxy } from '../support/dynamo_proxy.mjs';
import { TABLES } from '../support/tables.mjs';
import { fullCorpus, seedHex, startSandbox } from './helpers.mjs';
import {
  AWS_SECRET, mcpAnswer, newToken, rawMcpSession, rawRequest, startDynamo, startServe, tokenKey,
} from './http_helpers.mjs';

const tenant = 'theological-studies';
const queriesPath = `/v1/tenants/${tenant}/queries`;
const lookupPath = `/v1/tenants/${tenant}/blocks/lookup`;
// Backend exchanges time out after this many seconds, so that a stalled backend costs little.
const timeoutSecs = 4;

const corpus = JSON.parse(readFileSync(fullCorpus, 'utf8'));
const blockByKey = new Map(corpus.blocks.map((b) => [`${b.qid}:${b.block_id}`, b]));

let sandbox;
let dynamo;
let proxy;
let server;
// Every token sent, every answer body read and the output of every server; checked at the end.
const usedTokens = [];
const captured = [];
const serverLogs = [];

function account(label, { trial = false } = {}) {
  const token = newToken(label);
  usedTokens.push(token);
  return { token, canonical: `${trial ? 'trial:' : 'user-'}${label}-${token.slice(-8)}`, trial };
}

function envFor(tables, front, extra = {}) {
  return {
    ...sandbox.env({ TENANT_ID: tenant }), ...tables.env({ endpoint: front.url }),
    LARCH_HTTP_TIMEOUT_SECS: String(timeoutSecs), SPDLOG_LEVEL: 'trace', ...extra,
  };
}

before(async () => {
  sandbox = await startSandbox(tenant, { corpus: fullCorpus });
  dynamo = await startDynamo();
  proxy = await startDynamoProxy(dynamo.url);
  server = await startServe(envFor(dynamo, proxy));
});

after(async () => {
  if (server) serverLogs.push(['main', await server.close()]);
  await proxy?.close();
  await dynamo?.close();
  await sandbox?.close();
});

// --- measuring the server ---------------------------------------------------------------------

function procStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rss: kib('VmRSS'), threads: kib('Threads') };
}
const openFds = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const mib = (kib) => Math.round((kib / 1024) * 10) / 10;

// A sanitizer build holds shadow memory and quarantined frees: its bounds are wider.
function sanitized(pid) {
  return readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libasan');
}

// Samples the server's resident memory until stopped; resolves with the idle and peak figures.
function watchMemory(pid) {
  const idle = procStatus(pid).rss;
  let peak = idle;
  const timer = setInterval(() => { peak = Math.max(peak, procStatus(pid).rss); }, 25);
  return {
    idle,
    stop() {
      clearInterval(timer);
      peak = Math.max(peak, procStatus(pid).rss);
      return { idle, peak, grown: peak - idle };
    },
  };
}

function figure(t, what, value) {
  t.diagnostic(`${what}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}

async function eventually(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) assert.fail(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// --- raw sockets ------------------------------------------------------------------------------

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Collects what a socket receives and notes when the server closed it.
function record(socket) {
  const got = { data: Buffer.alloc(0), closed: false };
  socket.on('data', (d) => { got.data = Buffer.concat([got.data, d]); });
  socket.on('close', () => { got.closed = true; });
  socket.on('error', () => {});
  got.text = () => got.data.toString('latin1');
  return got;
}

// Opens `n` connections, a few hundred at a time.
async function openMany(port, n) {
  const sockets = [];
  while (sockets.length < n) {
    const batch = Math.min(250, n - sockets.length);
    sockets.push(...(await Promise.all(Array.from({ length: batch }, () => connect(port)))));
  }
  for (const s of sockets) s.on('error', () => {});
  return sockets;
}

// What other clients meet meanwhile: the health route several times at once, and a search of an
// account of their own answered in full.
async function othersAreServed(label) {
  const health = await Promise.all(Array.from({ length: 8 }, () => rawRequest(server.port, { method: 'GET', path: '/health' })));
  for (const h of health) assert.equal(h.status, 200, `${label}: /health answered ${h.status}`);
  const other = account('bystander');
  await dynamo.putToken(other.token, other.canonical);
  const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${other.token}`]]);
  assert.equal(session.status, 200, label);
  const r = await session.call('search', { q: 'shepherd', all_results: true });
  captured.push(r.body);
  assert.equal(r.status, 200, label);
  assert.equal(r.answer.result.isError, false, `${label}: ${r.body.slice(0, 200)}`);
  assert.ok(JSON.parse(r.answer.result.content[0].text).results.length > 0, label);
}

const mcpHeaders = (token, session) => [
  ['Authorization', `Bearer ${token}`], ['Accept', 'application/json, text/event-stream'],
  ['Content-Type', 'application/json'],
  ...(session ? [['Mcp-Session-Id', session], ['MCP-Protocol-Version', '2025-11-25']] : []),
];

function head(method, target, headers, bodyLength) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${server.port}`];
  for (const [n, v] of headers) lines.push(`${n}: ${v}`);
  if (bodyLength !== undefined) lines.push(`Content-Length: ${bodyLength}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

const toolCall = (id, name, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });

// --- slow and hostile clients -----------------------------------------------------------------

describe('slow and hostile clients', () => {
  it('serves a head that arrives a byte at a time, and everybody else meanwhile', async (t) => {
    const memory = watchMemory(server.child.pid);
    const socket = await connect(server.port);
    const got = record(socket);
    const bytes = Buffer.from(head('GET', '/health', [['Connection', 'close']]), 'latin1');
    let dripping = true;
    const drip = (async () => {
      for (const byte of bytes) {
        socket.write(Buffer.from([byte]));
        await pause(40);
      }
      dripping = false;
    })();
    // Others are answered in full while the head is still arriving.
    let rounds = 0;
    while (dripping) {
      await othersAreServed('while a head drips in');
      if (dripping) rounds += 1;
    }
    await drip;
    assert.ok(rounds > 0, 'no other client was served while the head arrived');
    await eventually(() => got.closed, 'the dripped request answered and closed');
    assert.match(got.text(), /^HTTP\/1\.1 200 /);
    assert.match(got.text(), /\{"status":"ok"\}$/);
    const m = memory.stop();
    figure(t, 'head of bytes dripped one at a time', bytes.length);
    figure(t, 'rounds of other clients served meanwhile', rounds);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
  });

  it('holds 2,000 idle and half-sent connections while serving others, and lets them go', async (t) => {
    const pid = server.child.pid;
    const fdsBefore = openFds(pid);
    const memory = watchMemory(pid);
    const silent = await openMany(server.port, 1000);
    const partial = await openMany(server.port, 1000);
    // Half of them began a request and stopped inside its head.
    for (const s of partial) s.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bear');
    await eventually(() => openFds(pid) >= fdsBefore + 2000, 'the server took every connection');
    const fdsHeld = openFds(pid);
    await othersAreServed('with 2,000 connections held');
    const m = memory.stop();
    for (const s of [...silent, ...partial]) s.destroy();
    await eventually(() => openFds(pid) <= fdsBefore + 10, 'the server let the connections go');
    await othersAreServed('after the connections went');

    figure(t, 'connections held', 2000);
    figure(t, 'server descriptors before / held / after', `${fdsBefore} / ${fdsHeld} / ${openFds(pid)}`);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
    // A few KiB per connection; a server that buffered or spawned per connection would not fit.
    const perConnection = m.grown / 2000;
    figure(t, 'RSS growth per connection KiB', Math.round(perConnection * 10) / 10);
    assert.ok(perConnection < (sanitized(pid) ? 64 : 24), `${perConnection} KiB per connection`);
  });

  it('gives up a body that stops half-way without running its call', async (t) => {
    const who = account('half-body');
    await dynamo.putToken(who.token, who.canonical);
    const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    const body = toolCall(7, 'search', { q: 'light darkness', all_results: true });
    const cases = [
      { name: 'client goes away', end: (socket) => socket.destroy() },
      // The other way a body stops: the client shuts its side and waits for an answer.
      { name: 'client half-closes', end: (socket) => socket.end() },
    ];
    for (const c of cases) {
      const socket = await connect(server.port);
      const got = record(socket);
      socket.write(head('POST', '/mcp', mcpHeaders(who.token, session.session), Buffer.byteLength(body)));
      socket.write(body.slice(0, Math.floor(body.length / 2)));
      await othersAreServed(`with a body stopped half-way (${c.name})`);
      c.end(socket);
      await eventually(() => got.closed, `${c.name}: the connection ends`);
      captured.push(got.text());
      assert.doesNotMatch(got.text(), /^HTTP\/1\.1 200/, c.name);
    }
    // Neither half call was counted; the account still works.
    assert.equal(await dynamo.subscription(who.canonical), null);
    const r = await session.call('search', { q: 'shepherd', all_results: true });
    assert.equal(r.answer.result.isError, false);
    assert.equal((await dynamo.subscription(who.canonical)).lifetime_uses.N, '1');
    figure(t, 'bodies stopped half-way', cases.length);
  });

  it('answers a head past 64 KiB with 431 and closes, whatever makes it long', async (t) => {
    const who = account('long-head', { trial: true });
    await dynamo.putToken(who.token, who.canonical, { calls: 5 });
    const body = toolCall(1, 'search', { q: 'shepherd', all_results: true });
    const cases = [
      { name: 'one long header', path: '/health', headers: [['X-Pad', 'p'.repeat(70 * 1024)]] },
      {
        name: 'many short headers', path: '/mcp',
        headers: [...mcpHeaders(who.token), ...Array.from({ length: 1500 }, (_, n) => [`X-Many-${n}`, 'v'.repeat(40)])],
      },
      { name: 'a long request target', path: `/mcp?${'q'.repeat(66 * 1024)}`, headers: mcpHeaders(who.token) },
    ];
    for (const c of cases) {
      // Keep-alive asked for: only the server's own close ends the exchange.
      const r = await rawRequest(server.port, { path: c.path, headers: [...c.headers, ['Connection', 'keep-alive']], body });
      captured.push(r.head, r.body);
      assert.equal(r.status, 431, c.name);
    }
    // Nothing ran: the allowance is whole.
    assert.equal((await dynamo.getToken(who.token, who.canonical)).calls_remaining.N, '5');
    await othersAreServed('after heads past the limit');
    figure(t, 'oversized heads refused with 431', cases.length);
  });

  it('keeps 1,000 open event streams and one that is never read, with bounded memory', async (t) => {
    const pid = server.child.pid;
    const who = account('streams');
    await dynamo.putToken(who.token, who.canonical);
    const memory = watchMemory(pid);
    const n = 1000;
    // Sessions opened a few dozen at a time, each with its standalone stream left open.
    const initialize = JSON.stringify({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'streams', version: '1' } },
    });
    const streams = [];
    for (let start = 0; start < n; start += 50) {
      streams.push(...(await Promise.all(Array.from({ length: Math.min(50, n - start) }, async () => {
        const opened = await rawRequest(server.port, { headers: mcpHeaders(who.token), body: initialize });
        assert.equal(opened.status, 200);
        const session = { session: opened.headers['mcp-session-id'] };
        const socket = await connect(server.port);
        const got = record(socket);
        socket.write(head('GET', '/mcp', [...mcpHeaders(who.token, session.session), ['Accept', 'text/event-stream']]));
        return { socket, got };
      }))));
    }
    await eventually(() => streams.every((s) => /^HTTP\/1\.1 200 /.test(s.got.text())), 'every stream opened');
    assert.ok(streams.every((s) => /content-type: text\/event-stream/i.test(s.got.text()) && !s.got.closed));

    // A reader that never reads: a search answered on a stream nobody drains.
    const stalled = await connect(server.port);
    stalled.setNoDelay(true);
    const stalledSession = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    const body = toolCall(9, 'search', { q: 'light darkness', all_results: true });
    stalled.pause();
    stalled.write(head('POST', '/mcp', mcpHeaders(who.token, stalledSession.session), Buffer.byteLength(body)) + body);

    await othersAreServed('with 1,000 streams open and one stalled');
    const held = { fds: openFds(pid), ...procStatus(pid) };
    const m = memory.stop();
    for (const s of streams) s.socket.destroy();
    stalled.destroy();
    await othersAreServed('after the streams closed');

    figure(t, 'event streams held open', n);
    figure(t, 'server descriptors / threads while held', `${held.fds} / ${held.threads}`);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
    const perStream = m.grown / n;
    figure(t, 'RSS growth per open stream KiB', Math.round(perStream * 10) / 10);
    assert.ok(perStream < (sanitized(pid) ? 512 : 160), `${perStream} KiB per stream`);
  });
});

// --- backend faults, many callers at once ----------------------------------------------------

// What one caller was served and spent, kept from the answers it got.
class Ledger {
  constructor(who) {
    this.who = who;
    this.spent = 0; // trial allowance units
    this.uses = 0; // counted uses of a metered account
    this.served = new Set(); // blocks served with text
  }

  // Books one tools/call outcome; `r` is what rawMcpSession's call resolved with.
  book(tool, r) {
    assert.equal(r.status, 200, `HTTP ${r.status}: ${r.body.slice(0, 200)}`);
    const { result } = r.answer;
    if (this.who.trial) this.spent += 1;
    else if (tool === 'search') this.uses += 1;
    if (result.isError) return result.content[0].text;
    const answer = JSON.parse(result.content[0].text);
    for (const p of answer.results) {
      if (p.quote === '') continue;
      if (tool === 'fetch' && !this.who.trial && !this.served.has(p.isa.canonical)) this.uses += 1;
      this.served.add(p.isa.canonical);
    }
    return null;
  }
}

// The work-graph nodes stored for a caller, over all works.
async function storedNodes(tables, canonical) {
  const items = (await tables.scan(TABLES.reconstruction)).filter((i) => i.canonical_id.S === canonical);
  return items.flatMap((i) => JSON.parse(i.nodes.S).map((n) => n.canonical));
}

// Checks the tables against what the answers served and spent: the allowance and the use count
// exactly as booked, and each served block stored once, nothing else.
async function checkLedgers(tables, ledgers, label, { allowance }) {
  for (const l of ledgers) {
    const name = `${label}: ${l.who.canonical}`;
    if (l.who.trial) {
      const item = await tables.getToken(l.who.token, l.who.canonical);
      assert.equal(Number(item.calls_remaining.N), allowance - l.spent, name);
      assert.equal(await tables.subscription(l.who.canonical), null, name);
    } else {
      const row = await tables.subscription(l.who.canonical);
      assert.equal(row?.lifetime_uses ? Number(row.lifetime_uses.N) : 0, l.uses, name);
    }
    const nodes = await storedNodes(tables, l.who.canonical);
    assert.equal(new Set(nodes).size, nodes.length, `${name}: a node was stored twice`);
    assert.deepEqual([...nodes].sort(), [...l.served].sort(), `${name}: stored and served differ`);
  }
}

const times = (n, answer) => Array.from({ length: n }, () => answer);

describe('backend faults with 16 callers at once', () => {
  const callers = 16;
  const allowance = 100;
  let ledgers;
  let sessions;
  // Each caller reads its own work, three blocks apart so no two of its blocks make a run.
  const works = corpus.works.filter((w) => w.block_count >= 40).slice(0, callers);
  let round = 0;
  const nextBlock = (n) => {
    const b = blockByKey.get(`${works[n].qid}:${3 * round}`);
    assert.ok(b, `${works[n].name} has no block ${3 * round}`);
    return b;
  };

  before(async () => {
    ledgers = [];
    sessions = [];
    for (let n = 0; n < callers; n += 1) {
      const who = account(`backend-${n}`, { trial: n % 2 === 1 });
      await dynamo.putToken(who.token, who.canonical, who.trial ? { calls: allowance } : {});
      ledgers.push(new Ledger(who));
      sessions.push(await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]));
    }
  });
  after(async () => {
    await sandbox.clearFaults();
  });

  const gateway = (status) => ({ status, json: { error: `gateway ${status}` } });
  const rounds = [
    {
      name: '503 on every attempt', tool: 'search', faults: times(3 * callers, gateway(503)),
      text: /^client: http 503: \{"error":"gateway 503"\}$/, backendCalls: 3 * callers,
    },
    {
      name: '502, 504 and 502 on every attempt', tool: 'fetch',
      faults: [...times(callers, gateway(502)), ...times(callers, gateway(504)), ...times(callers, gateway(502))],
      text: /^client: http 50[24]: \{"error":"gateway 50[24]"\}$/, backendCalls: 3 * callers,
    },
    {
      name: 'answers slower than the time-out', tool: 'search',
      faults: times(callers, { kind: 'pass', delay_ms: (timeoutSecs + 1.5) * 1000 }),
      text: /^client: transport: .*[Tt]imed? ?out/, backendCalls: callers, slow: true,
    },
    {
      name: 'answers slower than the time-out', tool: 'fetch',
      faults: times(callers, { kind: 'pass', delay_ms: (timeoutSecs + 1.5) * 1000 }),
      text: /^client: transport: .*[Tt]imed? ?out/, backendCalls: callers, slow: true,
    },
    {
      name: 'a body that is not JSON', tool: 'search',
      faults: times(callers, { body: '<html>bad gateway</html>', content_type: 'text/html' }),
      text: /^client: json: /, backendCalls: callers,
    },
    {
      name: 'truncated JSON', tool: 'fetch', faults: times(callers, { kind: 'malformed_json' }),
      text: /^client: json: /, backendCalls: callers,
    },
    {
      name: 'bytes that are not UTF-8', tool: 'search', faults: times(callers, { kind: 'non_utf8' }),
      text: /^client: json: /, backendCalls: callers,
    },
    {
      name: 'a closed connection', tool: 'search', faults: times(callers, { kind: 'hang_up' }),
      text: /^client: transport: /, backendCalls: callers,
    },
    {
      name: 'a closed connection', tool: 'fetch', faults: times(callers, { kind: 'hang_up' }),
      text: /^client: transport: /, backendCalls: callers,
    },
    // Gateway answers that retries get past: how many callers still fail depends on who took
    // which answer, but each failure used up three of them.
    {
      name: 'one 503 per caller, then answers', tool: 'fetch', faults: times(callers, gateway(503)),
      text: /^client: http 503: /, mixed: true,
    },
    { name: 'no fault', tool: 'search', faults: [], text: null, backendCalls: callers },
    { name: 'no fault', tool: 'fetch', faults: [], text: null, backendCalls: callers },
  ];

  for (const r of rounds) {
    it(`${r.tool}, ${r.name}: every call ends with its text in time, and is charged as it should`, async (t) => {
      round += 1;
      const path = r.tool === 'search' ? queriesPath : lookupPath;
      await sandbox.clearLog();
      if (r.faults.length) await sandbox.faults({ path, responses: r.faults });
      const outcomes = await Promise.all(sessions.map(async (s, n) => {
        const args = r.tool === 'search' ? { q: 'shepherd', all_results: true } : { isa: nextBlock(n).isa };
        const started = Date.now();
        const answer = await s.call(r.tool, args);
        const took = Date.now() - started;
        captured.push(answer.body);
        return { text: ledgers[n].book(r.tool, answer), took };
      }));
      const failed = outcomes.filter((o) => o.text !== null);
      for (const o of failed) assert.match(o.text, r.text ?? /^$/, `${r.tool}: ${o.text}`);
      if (r.mixed) {
        // Each failure took three gateway answers; each success one real answer after its share.
        const backend = (await sandbox.log(path)).length;
        assert.ok(3 * failed.length <= r.faults.length, `${failed.length} failures`);
        assert.equal(backend, r.faults.length + (callers - failed.length));
      } else {
        if (r.text) assert.equal(failed.length, callers, 'a call got past its fault');
        else assert.deepEqual(failed, []);
        await eventually(async () => (await sandbox.log(path)).length === r.backendCalls, `${r.backendCalls} backend calls`);
      }
      // Every scripted answer was taken: the retries were exactly the ones expected.
      const pending = await (await fetch(`${sandbox.url}/__sandbox/faults`)).json();
      assert.deepEqual(pending.queued, []);
      // A failing backend holds no call much past its one time-out (gateway answers are retried
      // at once; the rest is not retried); the margin is for the tables' part of a loaded machine.
      const longest = Math.max(...outcomes.map((o) => o.took));
      if (r.text) assert.ok(longest < timeoutSecs * 1000 + 15000, `a call took ${longest} ms`);
      if (r.slow) assert.ok(outcomes.every((o) => o.took >= timeoutSecs * 1000 - 100), 'a call ended before its time-out');
      figure(t, 'calls / failed / backend requests / longest ms',
        `${callers} / ${failed.length} / ${(await sandbox.log(path)).length} / ${longest}`);
      if (failed.length) figure(t, 'ended with', failed[0].text.slice(0, 90));
      await checkLedgers(dynamo, ledgers, `${r.tool}, ${r.name}`, { allowance });
    });
  }
});

// --- DynamoDB faults --------------------------------------------------------------------------

const throttled = {
  status: 400,
  body: { __type: 'com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException', message: 'Rate of requests exceeds the allowed throughput.' },
};
const internalError = { status: 500, body: { __type: 'com.amazonaws.dynamodb.v20120810#InternalServerError', message: 'Internal server error' } };
const unavailable = { status: 503, body: { __type: 'com.amazonaws.dynamodb.v20120810#ServiceUnavailableException', message: 'Service unavailable' } };

describe('DynamoDB faults', () => {
  // Answers the first `n` requests `match` picks with `answer`, then lets them through.
  function failFirst(match, n, answer) {
    let left = n;
    return proxy.arm({
      once: false,
      match: (r) => match(r) && left > 0,
      respond: () => { left -= 1; return answer; },
    });
  }

  const debit = (r) => r.target === 'UpdateItem' && r.table === TABLES.subscriptions;
  const tierRead = (r) => r.target === 'GetItem' && r.table === TABLES.subscriptions;
  const decrement = (r) => r.target === 'UpdateItem' && r.table === TABLES.tokens;
  const graphRead = (r) => r.target === 'GetItem' && r.table === TABLES.reconstruction;
  const graphSave = (r) => r.target === 'PutItem' && r.table === TABLES.reconstruction;
  const search = ['search', { q: 'shepherd', all_results: true }];
  const fetchOf = (work, id) => ['fetch', { isa: blockByKey.get(`${corpus.works.find((w) => w.name === work).qid}:${id}`).isa }];

  // `attempts`: requests `match` picked during the call, retries included. Three failures use up
  // the standard mode's three attempts; fewer are retried past. `charged`: a failed call's debit
  // or decrement was taken before the failure and stays.
  const cases = [
    { name: 'usage debit throttled out', trial: false, call: search, match: debit, answer: throttled, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'usage debit throttled twice', trial: false, call: search, match: debit, answer: throttled, n: 2, attempts: 3 },
    { name: 'usage debit failing with 500s', trial: false, call: search, match: debit, answer: internalError, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'tier read unavailable', trial: false, call: search, match: tierRead, answer: unavailable, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'trial decrement failing with 500s', trial: true, call: search, match: decrement, answer: internalError, n: 3, attempts: 3, text: '401 unauthorized' },
    { name: 'trial decrement throttled once', trial: true, call: fetchOf('Psalms', 30), match: decrement, answer: throttled, n: 1, attempts: 2 },
    { name: 'graph read throttled out', trial: false, call: fetchOf('Isaiah', 30), match: graphRead, answer: throttled, n: 3, attempts: 3, text: 'reconstruction backend unavailable' },
    { name: 'graph save failing with 500s', trial: false, call: fetchOf('Isaiah', 40), match: graphSave, answer: internalError, n: 3, attempts: 3, text: 'reconstruction backend unavailable' },
    { name: 'graph save failing twice', trial: false, call: fetchOf('Isaiah', 50), match: graphSave, answer: internalError, n: 2, attempts: 3 },
    { name: 'graph save failing, trial', trial: true, call: fetchOf('Jeremiah', 40), match: graphSave, answer: internalError, n: 3, attempts: 3, text: 'reconstruction backend unavailable', charged: true },
    { name: 'graph save throttled twice, trial', trial: true, call: fetchOf('Jeremiah', 50), match: graphSave, answer: throttled, n: 2, attempts: 3 },
  ];

  it('retries throttling and server faults in the standard way, then fails with the store texts, charging exactly once', async (t) => {
    const allowance = 10;
    for (const c of cases) {
      const who = account(`dyn-${c.name.replace(/\W/g, '')}`, { trial: c.trial });
      await dynamo.putToken(who.token, who.canonical, c.trial ? { calls: allowance } : {});
      const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
      const ledger = new Ledger(who);
      await sandbox.clearLog();
      const from = proxy.seen.length;
      const disarm = failFirst(c.match, c.n, c.answer);
      const r = await session.call(...c.call);
      disarm();
      captured.push(r.body);
      const text = ledger.book(c.call[0], r);
      assert.equal(text, c.text ?? null, c.name);
      const attempts = proxy.seen.slice(from).filter(c.match).length;
      assert.equal(attempts, c.attempts, `${c.name}: attempts`);
      // What failed before the backend was asked kept the call from it.
      if (c.text && c.call[0] === 'search') assert.equal((await sandbox.log(queriesPath)).length, 0, c.name);
      // A debit or decrement that failed, or was never reached, is not owed.
      if (c.text && !c.charged) {
        if (c.trial) ledger.spent -= 1;
        else if (c.call[0] === 'search') ledger.uses -= 1;
      }
      await checkLedgers(dynamo, [ledger], c.name, { allowance });
      figure(t, `${c.name}: faults / attempts / ended with`, `${c.n} / ${attempts} / ${text ?? 'served'}`);
    }
  });

  it('turns a gate whose token read keeps failing away with 401, and lets it in after two failures', async (t) => {
    const who = account('dyn-gate');
    await dynamo.putToken(who.token, who.canonical);
    const tokenRead = (r) => r.target === 'Query' && r.table === TABLES.tokens && JSON.stringify(r.payload).includes(tokenKey(who.token));
    const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    for (const c of [{ n: 3, status: 401 }, { n: 2, status: 200 }]) {
      const from = proxy.seen.length;
      const disarm = failFirst(tokenRead, c.n, throttled);
      const r = await session.call(...search);
      disarm();
      captured.push(r.body);
      assert.equal(r.status, c.status, `${c.n} failures`);
      if (c.status === 401) assert.equal(r.body, 'unauthorized');
      const attempts = proxy.seen.slice(from).filter(tokenRead).length;
      // The gate's own three attempts; a call let in reads the token once more in the tool.
      assert.equal(attempts, c.status === 401 ? 3 : 4, `${c.n} failures: attempts`);
      figure(t, `gate read throttled ${c.n} times: attempts / status`, `${attempts} / ${r.status}`);
    }
    assert.equal(Number((await dynamo.subscription(who.canonical)).lifetime_uses.N), 1);
  });

  describe('stopped and started again under 16 callers', () => {
    let dir;
    let tables;
    let front;
    let host;
    // Set once the tables were stopped: resolves when they are back.
    let restarted;
    before(async () => {
      dir = mkdtempSync(path.join(tmpdir(), 'larch-hardening-'));
      tables = await startDynamo({ dir });
      front = await startDynamoProxy(tables.url);
      host = await startServe(envFor(tables, front));
    });
    after(async () => {
      if (host) serverLogs.push(['tables restarted', await host.close()]);
      await restarted?.catch(() => {});
      await front?.close();
      await tables?.close();
      rmSync(dir, { recursive: true, force: true });
    });

    it('loses no decrement, debit or graph write, and debits no call twice', async (t) => {
      const callers = 16;
      const allowance = 50;
      const rounds = 8;
      const works = corpus.works.filter((w) => w.block_count >= 3 * rounds + 1).slice(-callers);
      const ledgers = [];
      for (let n = 0; n < callers; n += 1) {
        const who = account(`restart-${n}`, { trial: n % 2 === 0 });
        await tables.putToken(who.token, who.canonical, who.trial ? { calls: allowance } : {});
        const l = new Ledger(who);
        l.tried = { searches: 0, fetches: new Set(), gated: 0 };
        ledgers.push(l);
      }
      const endings = new Map();
      const searchable = new Set();
      const calls = ledgers.map(async (l, n) => {
        let waits = 0;
        for (let r = 0; r < rounds; r += 1) {
          const isSearch = r % 2 === 0;
          const block = blockByKey.get(`${works[n].qid}:${3 * r}`);
          const args = isSearch ? { q: 'shepherd', all_results: true } : { isa: block.isa };
          // Each call on a session of its own: a session opened while the tables are away fails.
          const opened = await rawMcpSession(host.port, [['Authorization', `Bearer ${l.who.token}`]])
            .catch((e) => ({ status: Number(/answered (\d+)/.exec(e.message)?.[1] ?? 0) }));
          if (opened.status !== 200) {
            // The tables are away: the round waits for them, a bounded while.
            assert.equal(opened.status, 401);
            endings.set('session refused (401)', (endings.get('session refused (401)') ?? 0) + 1);
            assert.ok((waits += 1) < 200, 'the tables never came back');
            r -= 1;
            await pause(50);
            continue;
          }
          const answer = await opened.call(isSearch ? 'search' : 'fetch', args);
          captured.push(answer.body);
          if (answer.status !== 200) {
            assert.equal(answer.status, 401, answer.body);
            l.tried.gated += 1;
            endings.set('gate refused (401)', (endings.get('gate refused (401)') ?? 0) + 1);
            continue;
          }
          if (isSearch) l.tried.searches += 1;
          else l.tried.fetches.add(block.isa);
          const result = answer.answer.result;
          const text = result.isError ? result.content[0].text : 'served';
          endings.set(text, (endings.get(text) ?? 0) + 1);
          if (!result.isError) {
            // Booked as served: the ledger's counts are the least the tables must show.
            l.book(isSearch ? 'search' : 'fetch', answer);
            if (isSearch) for (const p of JSON.parse(result.content[0].text).results) searchable.add(p.isa.canonical);
          }
          if (n === 0 && r === 1 && !restarted) {
            await tables.close();
            restarted = (async () => {
              await pause(1500);
              tables = await startDynamo({ port: tables.port, dir });
            })();
          }
        }
      });
      await Promise.all(calls);
      assert.ok(restarted, 'the tables were never stopped');
      await restarted;
      await eventually(async () => { try { await tables.scan(TABLES.tokens); return true; } catch { return false; } }, 'the tables are back');
      for (const text of endings.keys()) {
        assert.match(text, /^(served|quota backend unavailable|reconstruction backend unavailable|401 unauthorized|library backend unavailable|(session|gate) refused \(401\))$/);
      }
      assert.ok(endings.get('served') > 0, 'nothing was served');
      assert.ok([...endings.keys()].some((k) => k !== 'served'), 'the tables never went away under a call');
      for (const l of ledgers) {
        const name = l.who.canonical;
        if (l.who.trial) {
          const item = await tables.getToken(l.who.token, l.who.canonical);
          const spent = allowance - Number(item.calls_remaining.N);
          // Every served call was paid; no call paid twice.
          assert.ok(spent >= l.spent, `${name}: ${spent} spent, ${l.spent} served`);
          assert.ok(spent <= l.tried.searches + l.tried.fetches.size, `${name}: ${spent} spent`);
        } else {
          const row = await tables.subscription(l.who.canonical);
          const uses = row?.lifetime_uses ? Number(row.lifetime_uses.N) : 0;
          assert.ok(uses >= l.uses, `${name}: ${uses} counted, ${l.uses} owed`);
          assert.ok(uses <= l.tried.searches + l.tried.fetches.size, `${name}: ${uses} counted`);
        }
        const nodes = await storedNodes(tables, l.who.canonical);
        assert.equal(new Set(nodes).size, nodes.length, `${name}: a node was stored twice`);
        for (const isa of l.served) assert.ok(nodes.includes(isa), `${name}: a served block was not stored`);
        for (const isa of nodes) assert.ok(l.tried.fetches.has(isa) || searchable.has(isa), `${name}: stored a block never asked for`);
      }
      figure(t, 'calls ended with', Object.fromEntries(endings));
    });
  });
});

// --- secrets ----------------------------------------------------------------------------------

describe('what the runs captured', () => {
  it('holds no token, token hash, token key, signing key or AWS secret', () => {
    const logs = [...serverLogs, ['main', server.output()]];
    const texts = [...logs.map(([name, out]) => [name, `${out.stdout}\n${out.stderr}`]), ...captured.map((body, n) => [`answer ${n}`, body])];
    // The capture is not empty: answers were read and the failures above were logged.
    assert.ok(captured.length > 100);
    assert.match(logs.map(([, out]) => out.stderr).join('\n'), /subscriptions debit failed/);
    const secrets = [['the tenant signing key', seedHex], ['the AWS secret key', AWS_SECRET]];
    for (const token of usedTokens) {
      secrets.push(['a token', token], ['a token hash', createHash('sha256').update(token, 'utf8').digest('hex')], ['a token key', tokenKey(token)]);
    }
    for (const [name, text] of texts) {
      for (const [what, secret] of secrets) assert.ok(!text.includes(secret), `${name} carries ${what}`);
    }
  });
});
