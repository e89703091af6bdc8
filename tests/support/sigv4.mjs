// SigV4 checks done with the AWS JavaScript signer, shared by the stand-in servers.
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';

// Test credentials the stand-ins accept (access key id -> secret, session token if any).
export const TEST_CREDENTIALS = {
  AKIDLARCHTEST: { secret: 'larch-test-secret-key', token: undefined },
  ASIALARCHTEMP: { secret: 'larch-temporary-secret', token: 'larch-session-token' },
};

function decodeComponent(s) {
  return decodeURIComponent(s.replace(/\+/g, '%20'));
}

// The query of a raw request target as the signer wants it: decoded names to values (arrays
// for repeated names).
export function parseQuery(search) {
  const query = {};
  if (!search) return query;
  for (const piece of search.split('&')) {
    if (piece === '') continue;
    const eq = piece.indexOf('=');
    const k = decodeComponent(eq < 0 ? piece : piece.slice(0, eq));
    const v = eq < 0 ? '' : decodeComponent(piece.slice(eq + 1));
    if (k in query) query[k] = [].concat(query[k], v);
    else query[k] = v;
  }
  return query;
}

// Signs with the JavaScript signer. `headers` must hold exactly the headers to sign.
export async function signWithSmithy({ method, path, query, headers, body, credentials, region, service, date }) {
  const signer = new SignatureV4({
    credentials, region, service, sha256: Sha256, applyChecksum: false, uriEscapePath: true,
  });
  const signed = await signer.sign(
    { method, protocol: 'http:', hostname: 'unused', path, query, headers, body },
    { signingDate: date },
  );
  return signed.headers.authorization;
}

export function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return undefined;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Verifies one received request. Answers undefined when the signature holds, else the reason.
export async function verifyRequest(req, body, { region, service }) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'malformed Authorization header';
  const [, akid, day, scopeRegion, scopeService, signedList] = m;
  const known = TEST_CREDENTIALS[akid];
  if (!known) return 'unknown access key';
  if (scopeRegion !== region || scopeService !== service) return 'wrong credential scope';
  const date = parseAmzDate(req.headers['x-amz-date']);
  if (!date) return 'missing or malformed x-amz-date';
  if (Math.abs(Date.now() - date.getTime()) > 15 * 60 * 1000) return 'request time too skewed';
  if (req.headers['x-amz-date'].slice(0, 8) !== day) return 'scope date differs from x-amz-date';
  const signed = signedList.split(';');
  const required = ['host', 'x-amz-date'];
  if (req.headers['x-amz-target'] !== undefined) required.push('x-amz-target');
  if (req.headers['content-type'] !== undefined) required.push('content-type');
  if (req.headers['x-amz-security-token'] !== undefined) required.push('x-amz-security-token');
  for (const h of required) if (!signed.includes(h)) return `header ${h} is not signed`;
  if (known.token !== undefined && req.headers['x-amz-security-token'] !== known.token) return 'wrong session token';
  if (known.token === undefined && req.headers['x-amz-security-token'] !== undefined) return 'unexpected session token';

  const headers = {};
  for (const h of signed) {
    if (req.headers[h] === undefined) return `signed header ${h} is missing`;
    headers[h] = Array.isArray(req.headers[h]) ? req.headers[h].join(',') : req.headers[h];
  }
  const target = req.url;
  const q = target.indexOf('?');
  const expected = await signWithSmithy({
    method: req.method,
    path: q < 0 ? target : target.slice(0, q),
    query: parseQuery(q < 0 ? '' : target.slice(q + 1)),
    headers,
    body,
    credentials: { accessKeyId: akid, secretAccessKey: known.secret, sessionToken: known.token },
    region,
    service,
    date,
  });
  return expected === auth ? undefined : 'signature does not match';
}

// Reads a request body fully.
export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}
