import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSandbox, tenantPath, queryRequest, send } from '../test-helpers/harness.mjs';
import { isLoopback } from '../lib/app.mjs';

let sb;
before(async () => {
  sb = await startSandbox();
});
after(() => sb.close());
beforeEach(() => sb.control('POST', '/__sandbox/reset'));

const library = tenantPath('/library');
const queries = tenantPath('/queries');
const queue = (script) => sb.control('POST', '/__sandbox/faults', script);

test('a status sequence is answered in order, then the real service answers again', async () => {
  const queued = await queue({
    path: library,
    responses: [
      { status: 503, json: { error: 'unavailable' } },
      { status: 502, body: 'bad gateway', content_type: 'text/plain' },
      { status: 504 },
    ],
  });
  assert.equal(queued.status, 200);
  assert.equal(queued.json().queued, 3);

  const a = await sb.signed('GET', library);
  assert.equal(a.status, 503);
  assert.deepEqual(a.json(), { error: 'unavailable' });
  const b = await sb.signed('GET', library);
  assert.equal(b.status, 502);
  assert.equal(b.text, 'bad gateway');
  assert.equal(b.headers['content-type'], 'text/plain');
  const c = await sb.signed('GET', library);
  assert.equal(c.status, 504);
  assert.equal(c.body.length, 0);
  const d = await sb.signed('GET', library);
  assert.equal(d.status, 200);
  assert.ok(Array.isArray(d.json().books));
  assert.deepEqual((await sb.control('GET', '/__sandbox/faults')).json().queued, []);
});

test('faults match their path and method only; "*" matches any service path', async () => {
  await queue({ path: queries, method: 'POST', responses: [{ status: 500, json: { error: 'boom' } }] });
  assert.equal((await sb.signed('GET', library)).status, 200);
  assert.equal((await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'light' })).status, 200);
  assert.equal((await sb.signed('POST', queries, queryRequest('light'))).status, 500);

  await queue({ path: '*', responses: [{ status: 429, json: { error: 'slow down' } }] });
  assert.equal((await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'light' })).status, 429);
  assert.equal((await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'light' })).status, 200);
});

test('broken bodies: malformed JSON, bytes that are not UTF-8, oversized JSON, raw base64 bytes', async () => {
  await queue({
    path: library,
    responses: [
      { kind: 'malformed_json' },
      { kind: 'non_utf8', status: 404 },
      { kind: 'oversized_json', size_bytes: 2 * 1024 * 1024 },
      { status: 200, body_base64: Buffer.from([0, 1, 2, 255]).toString('base64'), content_type: 'application/octet-stream' },
    ],
  });
  const malformed = await sb.signed('GET', library);
  assert.equal(malformed.status, 200);
  assert.throws(() => JSON.parse(malformed.text));

  const notUtf8 = await sb.signed('GET', library);
  assert.equal(notUtf8.status, 404);
  assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(notUtf8.body));

  const big = await sb.signed('GET', library);
  assert.equal(big.body.length, 2 * 1024 * 1024);
  assert.equal(JSON.parse(big.text).padding.length, 2 * 1024 * 1024 - '{"padding":""}'.length);

  const rawBytes = await sb.signed('GET', library);
  assert.deepEqual([...rawBytes.body], [0, 1, 2, 255]);
});

test('a delay holds the answer; a client that gives up first leaves the service working', async () => {
  await queue({ path: library, responses: [{ kind: 'pass', delay_ms: 300 }, { delay_ms: 2000, status: 200, json: {} }] });
  const started = Date.now();
  const slow = await sb.signed('GET', library);
  assert.ok(Date.now() - started >= 280, 'answer came too early');
  assert.equal(slow.status, 200);
  assert.ok(Array.isArray(slow.json().books), 'a "pass" fault answers for real after the delay');

  const u = new URL(sb.url);
  await assert.rejects(
    send(sb.url, { method: 'GET', path: library, headers: { Host: u.host }, timeoutMs: 150 }),
    /timed out/,
  );
  assert.equal((await sb.signed('GET', library)).status, 200);
});

test('hang_up closes the connection without an answer', async () => {
  await queue({ path: library, responses: [{ kind: 'hang_up' }] });
  await assert.rejects(sb.signed('GET', library), (err) => /hang up|ECONNRESET/.test(err.message + err.code));
  assert.equal((await sb.signed('GET', library)).status, 200);
});

test('the request log holds method, path, query, headers in order, body and verdict; it can be filtered and cleared', async () => {
  await sb.signed('POST', queries, queryRequest('light'));
  await sb.signed('GET', `${tenantPath('/cob/survey')}?rows=2&scope=default%3Amain`);
  await sb.send({ method: 'POST', path: queries, headers: { 'Content-Type': 'application/json' }, body: Buffer.from([0xff, 0x00]) });
  const entries = (await sb.control('GET', '/__sandbox/log')).json().entries;
  assert.equal(entries.length, 3);
  const [search, survey, unsigned] = entries;

  assert.equal(search.method, 'POST');
  assert.equal(search.path, queries);
  assert.equal(search.query, null);
  assert.deepEqual(JSON.parse(search.body), queryRequest('light'));
  assert.equal(search.verdict, 'accepted');
  assert.equal(search.status, 200);
  const names = search.headers.map(([name]) => name.toLowerCase());
  assert.deepEqual(names.filter((n) => ['accept', 'content-type', 'authorization'].includes(n)), ['accept', 'content-type', 'authorization']);
  assert.ok(search.headers.find(([n]) => n.toLowerCase() === 'authorization')[1].startsWith('Larch-Envelope_v1 '));

  assert.equal(survey.query, 'rows=2&scope=default%3Amain');
  assert.equal(survey.body, '');

  assert.equal(unsigned.verdict, 'rejected');
  assert.equal(unsigned.reason, 'missing_authorization');
  assert.equal(unsigned.body, null);
  assert.equal(unsigned.body_base64, Buffer.from([0xff, 0x00]).toString('base64'));

  const filtered = (await sb.control('GET', `/__sandbox/log?path=${encodeURIComponent(queries)}`)).json().entries;
  assert.deepEqual(filtered.map((e) => e.seq), [search.seq, unsigned.seq]);
  const since = (await sb.control('GET', `/__sandbox/log?since=${survey.seq}`)).json().entries;
  assert.deepEqual(since.map((e) => e.seq), [unsigned.seq]);

  assert.equal((await sb.control('DELETE', '/__sandbox/log')).status, 200);
  assert.deepEqual((await sb.control('GET', '/__sandbox/log')).json().entries, []);
});

test('a scripted answer still judges the envelope for the log', async () => {
  await queue({ path: library, responses: [{ status: 503 }, { status: 503 }] });
  await sb.signed('GET', library);
  await sb.send({ method: 'GET', path: library });
  const [good, bad] = (await sb.control('GET', '/__sandbox/log')).json().entries;
  assert.equal(good.verdict, 'accepted');
  assert.equal(good.status, 503);
  assert.equal(good.fault.status, 503);
  assert.equal(bad.verdict, 'rejected');
  assert.equal(bad.reason, 'missing_authorization');
});

test('faults can be listed and cleared; bad fault scripts are refused; unknown control routes are 404', async () => {
  await queue({ path: library, responses: [{ status: 500 }] });
  assert.equal((await sb.control('GET', '/__sandbox/faults')).json().queued.length, 1);
  await sb.control('DELETE', '/__sandbox/faults');
  assert.equal((await sb.signed('GET', library)).status, 200);

  const bad = [
    { responses: [{ status: 500 }] },
    { path: 'no-slash', responses: [{ status: 500 }] },
    { path: library, responses: [] },
    { path: library, responses: [{ status: 999 }] },
    { path: library, responses: [{ kind: 'explode' }] },
    { path: library, responses: [{ delay_ms: -1 }] },
    { path: '/__sandbox/log', responses: [{ status: 500 }] },
  ];
  for (const script of bad) {
    const res = await queue(script);
    assert.equal(res.status, 400, JSON.stringify(script));
    assert.equal(res.json().reason, 'invalid_fault');
  }
  const notJson = await sb.send({ method: 'POST', path: '/__sandbox/faults', body: Buffer.from('{') });
  assert.equal(notJson.status, 400);
  assert.equal((await sb.control('GET', '/__sandbox/nothing')).status, 404);
});

test('reset forgets nonces, links, deposits and added veins', async () => {
  const nonce = 'ab'.repeat(16);
  assert.equal((await sb.signed('GET', library, undefined, { sign: { nonce } })).status, 200);
  assert.equal((await sb.signed('GET', library, undefined, { sign: { nonce } })).status, 401);
  await sb.signed('POST', tenantPath('/links/short-name'), { target_url: 'https://a.example/' });
  assert.equal((await sb.control('GET', '/__sandbox/state')).json().links.length, 1);
  await sb.control('POST', '/__sandbox/reset');
  assert.equal((await sb.signed('GET', library, undefined, { sign: { nonce } })).status, 200);
  const state = (await sb.control('GET', '/__sandbox/state')).json();
  assert.deepEqual(state.links, []);
  assert.deepEqual(state.objects, []);
});

test('control routes answer loopback clients only', () => {
  const cases = [
    ['127.0.0.1', true], ['127.1.2.3', true], ['::1', true], ['::ffff:127.0.0.1', true],
    ['10.0.0.1', false], ['192.168.1.5', false], ['::ffff:10.0.0.1', false], ['fe80::1', false],
    ['', false], [undefined, false], ['1270.0.0.1', false],
  ];
  for (const [address, expected] of cases) assert.equal(isLoopback(address), expected, String(address));
});

test('request bodies over the limit answer 413; garbage on the wire answers 400', async () => {
  const big = Buffer.alloc(1024 * 1024 + 1, 0x20);
  const res = await sb.signed('POST', queries, big);
  assert.equal(res.status, 413);
  assert.equal(res.json().reason, 'body_too_large');

  const net = await import('node:net');
  const u = new URL(sb.url);
  const reply = await new Promise((resolve, reject) => {
    const socket = net.connect(Number(u.port), u.hostname, () => socket.write('NONSENSE\r\n\r\n'));
    let data = '';
    socket.on('data', (d) => (data += d));
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
    socket.setTimeout(3000, () => socket.destroy(new Error('no answer')));
  });
  assert.match(reply, /^HTTP\/1\.1 400/);
  assert.equal((await sb.signed('GET', library)).status, 200);
});
