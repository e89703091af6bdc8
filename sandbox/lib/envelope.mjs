// Verification of the signed request envelope carried in the Authorization header.
//
// The envelope is checked byte for byte: the header prefix, unpadded URL-safe Base64,
// the envelope JSON in its one canonical form, the untagged COSE_Sign1 array with the
// EdDSA protected header, the embedded payload, the Ed25519 signature, and then the
// request facts it names (tenant, method, path, body digest, time, nonce).

import crypto from 'node:crypto';

export const HEADER_PREFIX = 'Larch-Envelope_v1 ';
const PROTECTED_EDDSA = Buffer.from([0xa1, 0x01, 0x27]);
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

export class EnvelopeRejected extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

const reject = (reason, message) => {
  throw new EnvelopeRejected(reason, message);
};

// The only escaping the envelope uses: quote, backslash, and C0/C1 control characters
// as \u00xx with lower-case hex. Everything else, slash and non-ASCII included, is kept.
export function escapeText(text) {
  let out = '';
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) out += '\\u' + cp.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out;
}

export function canonicalPayload({ tenant_id, method, path, body_sha256, issued_at, nonce }) {
  return (
    `{"body_sha256":"${escapeText(body_sha256)}","issued_at":${issued_at},` +
    `"method":"${escapeText(method)}","nonce":"${escapeText(nonce)}",` +
    `"path":"${escapeText(path)}","tenant_id":"${escapeText(tenant_id)}","v":1}`
  );
}

function canonicalEnvelope(env, coseB64) {
  return (
    `{"envelope":{"v":1,"tenant_id":"${escapeText(env.tenant_id)}","method":"${escapeText(env.method)}",` +
    `"path":"${escapeText(env.path)}","body_sha256":"${escapeText(env.body_sha256)}",` +
    `"issued_at":${env.issued_at},"nonce":"${escapeText(env.nonce)}"},` +
    `"proof":{"type":"tenant_service","tenant_service_cose":"${coseB64}"}}`
  );
}

// Strict unpadded base64url: alphabet, length and zero trailing bits are all checked by
// requiring that the decoded bytes encode back to the very same text.
export function decodeBase64Url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const bytes = Buffer.from(text, 'base64url');
  if (bytes.toString('base64url') !== text) return null;
  return bytes;
}

function bstrHeader(n) {
  if (n < 24) return Buffer.from([0x40 + n]);
  if (n < 256) return Buffer.from([0x58, n]);
  if (n < 65536) return Buffer.from([0x59, n >> 8, n & 0xff]);
  return null;
}

// Reads one CBOR byte string at offset; returns {bytes, end} or null.
function readBstr(buf, offset) {
  if (offset >= buf.length) return null;
  const b = buf[offset];
  let len;
  let start;
  if (b >= 0x40 && b <= 0x57) {
    len = b - 0x40;
    start = offset + 1;
  } else if (b === 0x58) {
    if (offset + 2 > buf.length) return null;
    len = buf[offset + 1];
    start = offset + 2;
  } else if (b === 0x59) {
    if (offset + 3 > buf.length) return null;
    len = buf.readUInt16BE(offset + 1);
    start = offset + 3;
  } else {
    return null;
  }
  if (start + len > buf.length) return null;
  return { bytes: buf.subarray(start, start + len), end: start + len, header: buf.subarray(offset, start) };
}

// Parses the untagged COSE_Sign1 array: 84, protected bstr, empty map, payload bstr,
// 64-byte signature bstr, and nothing after it.
export function parseCoseSign1(buf) {
  if (buf.length === 0 || buf[0] !== 0x84) {
    reject('bad_cose', buf[0] === 0xd2 ? 'COSE_Sign1 must be untagged' : 'COSE_Sign1 is not a 4-item array');
  }
  const prot = readBstr(buf, 1);
  if (!prot) reject('bad_cose', 'COSE protected header is not a byte string');
  if (!prot.bytes.equals(PROTECTED_EDDSA) || prot.header.length !== 1) {
    reject('bad_cose_alg', 'COSE protected header must be {1: -8} (EdDSA)');
  }
  if (buf[prot.end] !== 0xa0) reject('bad_cose', 'COSE unprotected header must be an empty map');
  const payload = readBstr(buf, prot.end + 1);
  if (!payload) reject('bad_cose', 'COSE payload is not a byte string');
  const expectedHeader = bstrHeader(payload.bytes.length);
  if (!expectedHeader || !expectedHeader.equals(payload.header)) {
    reject('bad_cose', 'COSE payload length is not in shortest form');
  }
  if (buf[payload.end] !== 0x58 || buf[payload.end + 1] !== 0x40) {
    reject('bad_cose', 'COSE signature must be a 64-byte byte string');
  }
  const sigStart = payload.end + 2;
  if (buf.length !== sigStart + 64) reject('bad_cose', 'COSE signature has the wrong length or trailing bytes');
  return { payload: payload.bytes, payloadItem: buf.subarray(prot.end + 1, payload.end), signature: buf.subarray(sigStart) };
}

export function sigStructure(payloadItem) {
  return Buffer.concat([
    Buffer.from([0x6a]),
    Buffer.from('Signature1', 'ascii'),
    Buffer.from([0x43]),
    PROTECTED_EDDSA,
    Buffer.from([0x40]),
    payloadItem,
  ]);
}

export function publicKeyFromHex(hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('an Ed25519 public key is 64 hex digits');
  return crypto.createPublicKey({
    key: Buffer.concat([SPKI_ED25519_PREFIX, Buffer.from(hex, 'hex')]),
    format: 'der',
    type: 'spki',
  });
}

export function publicKeyFromSeedHex(hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('an Ed25519 seed is 64 hex digits');
  const priv = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, Buffer.from(hex, 'hex')]),
    format: 'der',
    type: 'pkcs8',
  });
  return crypto.createPublicKey(priv);
}

export function publicKeyHex(key) {
  return Buffer.from(key.export({ format: 'jwk' }).x, 'base64url').toString('hex');
}

function checkKeys(obj, expected, what) {
  const keys = Object.keys(obj);
  if (keys.length !== expected.length || keys.some((k, n) => k !== expected[n])) {
    reject('bad_envelope_shape', `${what} keys must be exactly ${expected.join(', ')} in that order`);
  }
}

// Remembers nonces until they can no longer pass the time check.
export class NonceMemory {
  constructor(windowSecs, limit = 200000) {
    this.windowSecs = windowSecs;
    this.limit = limit;
    this.seen = new Map(); // nonce -> expiry (unix seconds)
  }
  has(nonce, now) {
    const expiry = this.seen.get(nonce);
    return expiry !== undefined && expiry >= now;
  }
  remember(nonce, issuedAt, now) {
    if (this.seen.size >= this.limit) this.purge(now);
    // Map iteration is insertion order, so the oldest go first when still full.
    while (this.seen.size >= this.limit) this.seen.delete(this.seen.keys().next().value);
    this.seen.set(nonce, Math.max(issuedAt, now) + this.windowSecs);
  }
  purge(now) {
    for (const [nonce, expiry] of this.seen) if (expiry < now) this.seen.delete(nonce);
  }
  clear() {
    this.seen.clear();
  }
}

// keys: list of {tenant: text or null (any tenant), key: KeyObject}.
// request: {method, path (no query), tenant (from the path), body (Buffer), authorization}.
// Returns the decoded envelope on success; throws EnvelopeRejected otherwise.
export function verifyEnvelope(request, { keys, skewSecs, nonces, now = Math.floor(Date.now() / 1000) }) {
  const header = request.authorization;
  if (header === undefined || header === null) reject('missing_authorization', 'Authorization header is missing');
  if (!header.startsWith(HEADER_PREFIX)) {
    reject('bad_scheme', 'Authorization must start with "Larch-Envelope_v1 " (one space)');
  }
  const envBytes = decodeBase64Url(header.slice(HEADER_PREFIX.length));
  if (!envBytes || envBytes.length === 0) reject('bad_base64', 'envelope is not unpadded base64url');
  let envText;
  let parsed;
  try {
    envText = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(envBytes);
    parsed = JSON.parse(envText);
  } catch {
    reject('bad_envelope_json', 'envelope is not UTF-8 JSON');
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    reject('bad_envelope_json', 'envelope is not a JSON object');
  }
  checkKeys(parsed, ['envelope', 'proof'], 'envelope document');
  const env = parsed.envelope;
  const proof = parsed.proof;
  if (!env || typeof env !== 'object' || Array.isArray(env)) reject('bad_envelope_shape', 'envelope must be an object');
  if (!proof || typeof proof !== 'object' || Array.isArray(proof)) reject('bad_envelope_shape', 'proof must be an object');
  checkKeys(env, ['v', 'tenant_id', 'method', 'path', 'body_sha256', 'issued_at', 'nonce'], 'envelope');
  checkKeys(proof, ['type', 'tenant_service_cose'], 'proof');
  if (env.v !== 1) reject('bad_envelope_version', 'envelope v must be 1');
  for (const k of ['tenant_id', 'method', 'path', 'body_sha256', 'nonce']) {
    if (typeof env[k] !== 'string') reject('bad_envelope_shape', `envelope ${k} must be a string`);
  }
  if (!Number.isSafeInteger(env.issued_at)) reject('bad_envelope_shape', 'envelope issued_at must be an integer');
  if (proof.type !== 'tenant_service') reject('bad_proof_type', 'proof type must be "tenant_service"');
  if (typeof proof.tenant_service_cose !== 'string') reject('bad_envelope_shape', 'tenant_service_cose must be a string');
  if (canonicalEnvelope(env, proof.tenant_service_cose) !== envText) {
    reject('non_canonical_envelope', 'envelope JSON is not in canonical form');
  }
  if (!/^[0-9a-f]{64}$/.test(env.body_sha256)) reject('bad_envelope_shape', 'body_sha256 must be 64 lower-case hex digits');
  if (!/^[0-9a-f]{32}$/.test(env.nonce)) reject('bad_envelope_shape', 'nonce must be 32 lower-case hex digits');

  const cose = decodeBase64Url(proof.tenant_service_cose);
  if (!cose) reject('bad_base64', 'tenant_service_cose is not unpadded base64url');
  const { payload, payloadItem, signature } = parseCoseSign1(cose);
  if (!Buffer.from(canonicalPayload(env), 'utf8').equals(payload)) {
    reject('payload_mismatch', 'signed payload does not match the envelope');
  }
  const tbs = sigStructure(payloadItem);
  const candidates = keys.filter((k) => k.tenant === null || k.tenant === env.tenant_id);
  if (!candidates.some((k) => crypto.verify(null, tbs, k.key, signature))) {
    reject('bad_signature', 'signature does not verify with any key of this tenant');
  }

  if (env.tenant_id !== request.tenant) reject('tenant_mismatch', 'envelope tenant_id differs from the path tenant');
  if (env.method !== request.method) reject('method_mismatch', 'envelope method differs from the request method');
  if (env.path !== request.path) reject('path_mismatch', 'envelope path differs from the request path');
  const digest = crypto.createHash('sha256').update(request.body).digest('hex');
  if (env.body_sha256 !== digest) reject('body_digest_mismatch', 'body_sha256 differs from the SHA-256 of the body');
  if (Math.abs(now - env.issued_at) > skewSecs) {
    reject('clock_skew', `issued_at is more than ${skewSecs} seconds from the service clock`);
  }
  if (nonces.has(env.nonce, now)) reject('nonce_reused', 'nonce was already used');
  nonces.remember(env.nonce, env.issued_at, now);
  return env;
}
