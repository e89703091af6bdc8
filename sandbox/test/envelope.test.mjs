import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startSandbox, tenantPath, queryRequest, bodyBytes, TENANT, OTHER_TENANT } from '../test-helpers/harness.mjs';
import { sign, keyPairFromSeed, DEMO_SEED_HEX } from '../test-helpers/signer.mjs';
import { verifyEnvelope, NonceMemory, publicKeyFromHex, publicKeyFromSeedHex, publicKeyHex } from '../lib/envelope.mjs';

const OTHER_SEED = '4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb';
const BOUND_SEED = 'c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7';

let sb;
before(async () => {
  sb = await startSandbox({
    keys: [
      { tenant: null, seed: DEMO_SEED_HEX },
      { tenant: OTHER_TENANT, seed: BOUND_SEED },
    ],
  });
});
after(() => sb.close());

const now = () => Math.floor(Date.now() / 1000);
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64url');
const library = tenantPath('/library');

test('correctly signed requests are accepted: GET without body, POST with body, survey with a query', async () => {
  const lib = await sb.signed('GET', library);
  assert.equal(lib.status, 200, lib.text);
  assert.ok(Array.isArray(lib.json().books));

  const search = await sb.signed('POST', tenantPath('/queries'), queryRequest('light'));
  assert.equal(search.status, 200, search.text);

  // The query is outside the signed path; the request line keeps it.
  const survey = await sb.signed('GET', `${tenantPath('/cob/survey')}?rows=3&scope=default%3Amain`);
  assert.equal(survey.status, 200, survey.text);
  assert.equal(survey.json().returned_veins, 3);

  const log = (await sb.control('GET', '/__sandbox/log')).json().entries;
  assert.deepEqual(log.slice(-3).map((e) => e.verdict), ['accepted', 'accepted', 'accepted']);
});

test('a key bound to one tenant signs for that tenant only', async () => {
  const ok = await sb.signed('GET', tenantPath('/library', OTHER_TENANT), undefined, { tenant: OTHER_TENANT, sign: { seedHex: BOUND_SEED } });
  assert.equal(ok.status, 200, ok.text);
  const refused = await sb.signed('GET', library, undefined, { sign: { seedHex: BOUND_SEED } });
  assert.equal(refused.status, 401);
  assert.equal(refused.json().reason, 'bad_signature');
});

// Each case changes one thing about an otherwise valid GET of the library (or POST of a
// search where a body matters) and names the reason the service must give.
const cases = [
  { name: 'no Authorization header', headers: { Authorization: undefined }, reason: 'missing_authorization' },
  { name: 'scheme in lower case', tamper: { header: (h) => h.replace('Larch-Envelope_v1', 'larch-envelope_v1') }, reason: 'bad_scheme' },
  { name: 'Bearer scheme', headers: { Authorization: 'Bearer abc' }, reason: 'bad_scheme' },
  { name: 'two spaces after the scheme', tamper: { header: (h) => h.replace('_v1 ', '_v1  ') }, reason: 'bad_base64' },
  { name: 'padded Base64', tamper: { envelopeJson: (j) => j + ' ', header: (h) => h + '=' }, reason: 'bad_base64' },
  { name: 'standard Base64 alphabet', headers: { Authorization: 'Larch-Envelope_v1 ab+c/d' }, reason: 'bad_base64' },
  { name: 'envelope that is not JSON', headers: { Authorization: `Larch-Envelope_v1 ${b64('not json')}` }, reason: 'bad_envelope_json' },
  { name: 'envelope that is a JSON array', headers: { Authorization: `Larch-Envelope_v1 ${b64('[1,2]')}` }, reason: 'bad_envelope_json' },
  { name: 'envelope keys out of order', tamper: { envelopeJson: (j) => j.replace(/^\{"envelope":\{"v":1,("tenant_id":"[^"]*"),/, '{"envelope":{$1,"v":1,') }, reason: 'bad_envelope_shape' },
  { name: 'proof before envelope', tamper: { envelopeJson: (j) => { const o = JSON.parse(j); return JSON.stringify({ proof: o.proof, envelope: o.envelope }); } }, reason: 'bad_envelope_shape' },
  { name: 'extra envelope key', tamper: { envelopeJson: (j) => j.replace(/"},"proof"/, '","extra":1},"proof"') }, reason: 'bad_envelope_shape' },
  { name: 'white space in the envelope JSON', tamper: { envelopeJson: (j) => j.replace('{"v":1,', '{"v": 1,') }, reason: 'non_canonical_envelope' },
  { name: 'slash escaped in the path', tamper: { envelopeJson: (j) => j.replace('"path":"/v1/', '"path":"\\/v1/') }, reason: 'non_canonical_envelope' },
  { name: 'duplicated proof key', tamper: { envelopeJson: (j) => j.replace(/\}$/, ',"proof":' + JSON.stringify(JSON.parse(j).proof) + '}') }, reason: 'non_canonical_envelope' },
  { name: 'version 2', tamper: { envelopeJson: (j) => j.replace('{"v":1,', '{"v":2,') }, reason: 'bad_envelope_version' },
  { name: 'issued_at as a string', tamper: { envelopeJson: (j) => j.replace(/"issued_at":(\d+)/, '"issued_at":"$1"') }, reason: 'bad_envelope_shape' },
  { name: 'proof type other than tenant_service', tamper: { envelopeJson: (j) => j.replace('"type":"tenant_service"', '"type":"user"') }, reason: 'bad_proof_type' },
  { name: 'nonce in upper-case hex', sign: { nonce: 'ABCDEF0123456789ABCDEF0123456789' }, reason: 'bad_envelope_shape' },
  { name: 'nonce too short', sign: { nonce: 'abcdef' }, reason: 'bad_envelope_shape' },
  { name: 'tagged COSE_Sign1', tamper: { cose: (c) => Buffer.concat([Buffer.from([0xd2]), c]) }, reason: 'bad_cose' },
  { name: 'COSE with ES256 algorithm', tamper: { protectedHeader: Buffer.from([0xa1, 0x01, 0x26]) }, reason: 'bad_cose_alg' },
  { name: 'COSE signature cut short', tamper: { cose: (c) => c.subarray(0, c.length - 1) }, reason: 'bad_cose' },
  { name: 'COSE with a trailing byte', tamper: { cose: (c) => Buffer.concat([c, Buffer.from([0])]) }, reason: 'bad_cose' },
  { name: 'COSE with a non-empty unprotected map', tamper: { cose: (c) => { const d = Buffer.from(c); d[5] = 0xa1; return d; } }, reason: 'bad_cose' },
  { name: 'payload with another path', tamper: { payload: (p) => p.replace('"path":"/v1/', '"path":"/v2/') }, reason: 'payload_mismatch' },
  { name: 'payload with white space', tamper: { payload: (p) => p.replace(',"v":1}', ', "v":1}') }, reason: 'payload_mismatch' },
  { name: 'payload keys in envelope order', tamper: { payload: (p) => { const o = JSON.parse(p); return JSON.stringify({ v: 1, tenant_id: o.tenant_id, method: o.method, path: o.path, body_sha256: o.body_sha256, issued_at: o.issued_at, nonce: o.nonce }); } }, reason: 'payload_mismatch' },
  { name: 'signed by an unknown key', sign: { seedHex: OTHER_SEED }, reason: 'bad_signature' },
  { name: 'signature with one bit flipped', tamper: { cose: (c) => { const d = Buffer.from(c); d[d.length - 1] ^= 1; return d; } }, reason: 'bad_signature' },
  { name: 'envelope for another tenant', tenant: OTHER_TENANT, reason: 'tenant_mismatch' },
  { name: 'envelope for another method', sign: { method: 'POST' }, reason: 'method_mismatch' },
  { name: 'envelope path with the query', path: `${tenantPath('/cob/survey')}?scope=default%3Amain`, sign: { path: `${tenantPath('/cob/survey')}?scope=default%3Amain` }, reason: 'path_mismatch' },
  { name: 'envelope for another path', sign: { path: tenantPath('/queries') }, reason: 'path_mismatch' },
  { name: 'digest of another body', method: 'POST', path: tenantPath('/queries'), body: queryRequest('light'), sign: { body: bodyBytes(queryRequest('darkness')) }, reason: 'body_digest_mismatch' },
  { name: 'digest of an empty body on a POST', method: 'POST', path: tenantPath('/queries'), body: queryRequest('light'), sign: { body: Buffer.alloc(0) }, reason: 'body_digest_mismatch' },
  { name: 'issued 310 seconds ago', sign: () => ({ issuedAt: now() - 310 }), reason: 'clock_skew' },
  { name: 'issued 310 seconds ahead', sign: () => ({ issuedAt: now() + 310 }), reason: 'clock_skew' },
];

test('each kind of bad envelope is refused with 401 and its reason', async () => {
  for (const c of cases) {
    const method = c.method || 'GET';
    const target = c.path || library;
    const signOpts = typeof c.sign === 'function' ? c.sign() : c.sign;
    const opts = { tenant: c.tenant, sign: { ...(signOpts || {}), tamper: c.tamper || {} }, headers: c.headers };
    const res = await sb.signed(method, target, c.body, opts);
    assert.equal(res.status, 401, `${c.name}: ${res.text}`);
    const body = res.json();
    assert.equal(body.error, 'unauthorized', c.name);
    assert.equal(body.reason, c.reason, `${c.name}: ${body.message}`);
    assert.equal(typeof body.message, 'string');
  }
});

test('time within the skew window is accepted', async () => {
  for (const issuedAt of [now() - 290, now() + 290]) {
    const res = await sb.signed('GET', library, undefined, { sign: { issuedAt } });
    assert.equal(res.status, 200, res.text);
  }
});

test('a nonce is accepted once; its replay is refused even with a fresh signature time', async () => {
  const nonce = crypto.randomBytes(16).toString('hex');
  const first = await sb.signed('GET', library, undefined, { sign: { nonce } });
  assert.equal(first.status, 200);
  const replay = await sb.signed('GET', library, undefined, { sign: { nonce, issuedAt: now() - 5 } });
  assert.equal(replay.status, 401);
  assert.equal(replay.json().reason, 'nonce_reused');
  // A refused request does not burn its nonce.
  const nonce2 = crypto.randomBytes(16).toString('hex');
  const bad = await sb.signed('GET', library, undefined, { sign: { nonce: nonce2, seedHex: OTHER_SEED } });
  assert.equal(bad.status, 401);
  const good = await sb.signed('GET', library, undefined, { sign: { nonce: nonce2 } });
  assert.equal(good.status, 200);
});

test('unknown tenants and paths answer 404, wrong methods 405, before any envelope check', async () => {
  const unknownTenant = await sb.send({ method: 'GET', path: tenantPath('/library', 'nobody') });
  assert.equal(unknownTenant.status, 404);
  assert.equal(unknownTenant.json().reason, 'unknown_tenant');
  const unknownPath = await sb.signed('GET', tenantPath('/nothing-here'));
  assert.equal(unknownPath.status, 404);
  assert.equal(unknownPath.json().reason, 'unknown_path');
  const wrongMethod = await sb.signed('POST', library, {});
  assert.equal(wrongMethod.status, 405);
  assert.equal(wrongMethod.headers.allow, 'GET');
});

test('tenant ids and paths with quotes, backslashes and control characters verify when escaped alike', () => {
  const pair = keyPairFromSeed(DEMO_SEED_HEX);
  const keys = [{ tenant: null, key: publicKeyFromHex(pair.publicHex) }];
  const tenants = ['plain', 'quote"d', 'back\\slash', 'new\nline', 'tab\tc1\u0085del\u007f', 'é/ü ✓'];
  for (const tenant of tenants) {
    const path = `/v1/tenants/${tenant}/library`;
    const body = Buffer.alloc(0);
    const authorization = sign({ tenant, method: 'GET', path, body });
    const env = verifyEnvelope(
      { authorization, method: 'GET', path, tenant, body },
      { keys, skewSecs: 60, nonces: new NonceMemory(120) },
    );
    assert.equal(env.tenant_id, tenant);
  }
  // A differently escaped tenant (here: newline as \n) is not the canonical form.
  const tenant = 'new\nline';
  const path = '/v1/tenants/x/library';
  const authorization = sign({
    tenant, method: 'GET', path,
    tamper: { envelopeJson: (j) => j.replace('new\\u000aline', 'new\\nline') },
  });
  assert.throws(
    () => verifyEnvelope({ authorization, method: 'GET', path, tenant, body: Buffer.alloc(0) }, { keys, skewSecs: 60, nonces: new NonceMemory(120) }),
    (err) => err.reason === 'non_canonical_envelope',
  );
});

test('a seed and its public key configure the same verifier', () => {
  const pair = keyPairFromSeed(DEMO_SEED_HEX);
  assert.equal(publicKeyHex(publicKeyFromSeedHex(DEMO_SEED_HEX)), pair.publicHex);
  // RFC 8032 test vector 1: this seed has this public key.
  assert.equal(pair.publicHex, 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a');
  assert.throws(() => publicKeyFromHex('abcd'));
});

test('the nonce memory forgets nonces after its window and stays bounded', () => {
  const mem = new NonceMemory(10, 3);
  mem.remember('a', 100, 100);
  assert.equal(mem.has('a', 105), true);
  assert.equal(mem.has('a', 111), false);
  for (const n of ['b', 'c', 'd', 'e']) mem.remember(n, 100, 100);
  assert.ok(mem.seen.size <= 3);
  assert.equal(mem.has('e', 100), true);
});

test(`the request log shows what a refused request carried`, async () => {
  await sb.control('DELETE', '/__sandbox/log');
  const res = await sb.signed('GET', library, undefined, { tenant: OTHER_TENANT });
  assert.equal(res.status, 401);
  const [entry] = (await sb.control('GET', '/__sandbox/log')).json().entries;
  assert.equal(entry.verdict, 'rejected');
  assert.equal(entry.reason, 'tenant_mismatch');
  assert.equal(entry.status, 401);
  assert.equal(entry.path, `/v1/tenants/${TENANT}/library`);
});
