// Peers and tools of the hardening tests of `larch_mcp serve`: the sandbox, dynalite behind the
// hookable proxy and the server with a short backend time-out; accounts; the server's memory and
// descriptors read from /proc; raw sockets for clients no library would be; and the scan of
// everything a file's runs captured for secrets.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';

import { startDynamoProxy } from '../support/dynamo_proxy.mjs';
import { fullCorpus, seedHex, startSandbox } from './helpers.mjs';
import {
  AWS_SECRET, newToken, rawMcpSession, rawRequest, startDynamo, startServe, tokenKey,
} from './http_helpers.mjs';

export const tenant = 'theological-studies';
export const queriesPath = `/v1/tenants/${tenant}/queries`;
export const lookupPath = `/v1/tenants/${tenant}/blocks/lookup`;
// Backend exchanges time out after this many seconds, so that a stalled backend costs little.
export const timeoutSecs = 4;

export const corpus = JSON.parse(readFileSync(fullCorpus, 'utf8'));
export const blockByKey = new Map(corpus.blocks.map((b) => [`${b.qid}:${b.block_id}`, b]));

export let sandbox;
export let dynamo;
export let proxy;
export let server;
// Every token sent, every answer body read and the output of every server; checked at the end.
export const usedTokens = [];
export const captured = [];
export const serverLogs = [];

export function account(label, { trial = false } = {}) {
  const token = newToken(label);
  usedTokens.push(token);
  return { token, canonical: `${trial ? 'trial:' : 'user-'}${label}-${token.slice(-8)}`, trial };
}

export function envFor(tables, front, extra = {}) {
  return {
    ...sandbox.env({ TENANT_ID: tenant }), ...tables.env({ endpoint: front.url }),
    LARCH_HTTP_TIMEOUT_SECS: String(timeoutSecs), SPDLOG_LEVEL: 'trace', ...extra,
  };
}

// The peers of a test file: the sandbox on the whole KJV, dynalite behind the proxy, and serve.
export function usePeers() {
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
}

// --- measuring the server ---------------------------------------------------------------------

export function procStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rss: kib('VmRSS'), threads: kib('Threads') };
}
export const openFds = (pid) => readdirSync(`/proc/${pid}/fd`).length;
export const mib = (kib) => Math.round((kib / 1024) * 10) / 10;

// A sanitizer build holds shadow memory and quarantined frees: its bounds are wider.
// Which sanitizer runtime the process carries ('asan', 'tsan'), or null: their shadow memory
// and quarantine make every allocation cost several times its size.
export function sanitized(pid) {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8');
  if (maps.includes('libasan')) return 'asan';
  if (maps.includes('libtsan')) return 'tsan';
  return null;
}

// Samples the server's resident memory until stopped; resolves with the idle and peak figures.
export function watchMemory(pid) {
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

export function figure(t, what, value) {
  t.diagnostic(`${what}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}

export async function eventually(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) assert.fail(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// --- raw sockets ------------------------------------------------------------------------------

export function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Collects what a socket receives and notes when the server closed it.
export function record(socket) {
  const got = { data: Buffer.alloc(0), closed: false };
  socket.on('data', (d) => { got.data = Buffer.concat([got.data, d]); });
  socket.on('close', () => { got.closed = true; });
  socket.on('error', () => {});
  got.text = () => got.data.toString('latin1');
  return got;
}

// Opens `n` connections, a few hundred at a time.
export async function openMany(port, n) {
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
export async function othersAreServed(label) {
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

export const mcpHeaders = (token, session) => [
  ['Authorization', `Bearer ${token}`], ['Accept', 'application/json, text/event-stream'],
  ['Content-Type', 'application/json'],
  ...(session ? [['Mcp-Session-Id', session], ['MCP-Protocol-Version', '2025-11-25']] : []),
];

export function head(method, target, headers, bodyLength) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${server.port}`];
  for (const [n, v] of headers) lines.push(`${n}: ${v}`);
  if (bodyLength !== undefined) lines.push(`Content-Length: ${bodyLength}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

export const toolCall = (id, name, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });

// --- secrets ----------------------------------------------------------------------------------

// Scans what the file's runs captured, once its other tests are done; `logged` is a line the
// server must have written and `answers` the least number of answers read, so that an empty
// capture cannot pass.
export function checkCapturedSecrets(logged, answers) {
  describe('what the runs captured', () => {
    it('holds no token, token hash, token key, signing key or AWS secret', () => {
      const logs = [...serverLogs, ['main', server.output()]];
      const texts = [...logs.map(([name, out]) => [name, `${out.stdout}\n${out.stderr}`]), ...captured.map((body, n) => [`answer ${n}`, body])];
      assert.ok(captured.length >= answers, `only ${captured.length} answers captured`);
      assert.match(logs.map(([, out]) => out.stderr).join('\n'), logged);
      const secrets = [['the tenant signing key', seedHex], ['the AWS secret key', AWS_SECRET]];
      for (const token of usedTokens) {
        secrets.push(['a token', token], ['a token hash', createHash('sha256').update(token, 'utf8').digest('hex')], ['a token key', tokenKey(token)]);
      }
      for (const [name, text] of texts) {
        for (const [what, secret] of secrets) assert.ok(!text.includes(secret), `${name} carries ${what}`);
      }
    });
  });
}
