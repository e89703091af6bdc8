// Starts an in-process sandbox on a loopback port and sends requests to it the way the
// host does: Accept and Content-Type JSON, and a freshly signed envelope.

import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Sandbox } from '../lib/app.mjs';
import { Corpus } from '../lib/corpus.mjs';
import { publicKeyFromHex } from '../lib/envelope.mjs';
import { sign, keyPairFromSeed, DEMO_SEED_HEX } from './signer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SMALL_CORPUS_PATH = path.join(here, '..', 'fixtures', 'corpus-small.json');
export const TENANT = 'acme';
export const OTHER_TENANT = 'beta';
export const DEFAULT_SCOPES = [{ role: 'default', department: 'main' }];

let smallCorpus = null;
export function loadSmallCorpus() {
  if (!smallCorpus) smallCorpus = Corpus.load(SMALL_CORPUS_PATH);
  return smallCorpus;
}

export async function startSandbox({
  tenants = [TENANT, OTHER_TENANT],
  keys = [{ tenant: null, seed: DEMO_SEED_HEX }],
  corpus = loadSmallCorpus(),
  skewSecs = 300,
  publicUrl = null,
} = {}) {
  const sandbox = new Sandbox({
    corpus,
    tenants,
    keys: keys.map((k) => ({ tenant: k.tenant, key: publicKeyFromHex(keyPairFromSeed(k.seed).publicHex) })),
    skewSecs,
    publicUrl,
  });
  const url = await sandbox.listen(0, '127.0.0.1');
  return {
    sandbox,
    url,
    close: () => sandbox.close(),
    send: (opts) => send(url, opts),
    signed: (method, target, body, opts) => signed(url, method, target, body, opts),
    control: (method, target, body) => send(url, {
      method,
      path: target,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : Buffer.from(JSON.stringify(body)),
    }),
  };
}

export function bodyBytes(body) {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  return Buffer.from(JSON.stringify(body), 'utf8');
}

// opts: {tenant (for the envelope), sign: extra signer options, headers: replacements}
export function signed(url, method, target, body, opts = {}) {
  const bytes = bodyBytes(body);
  const pathOnly = target.split('?')[0];
  const tenant = opts.tenant ?? TENANT;
  const authorization = sign({ tenant, method, path: pathOnly, body: bytes, ...(opts.sign || {}) });
  const headers = { Accept: 'application/json', 'Content-Type': 'application/json', Authorization: authorization, ...(opts.headers || {}) };
  for (const [k, v] of Object.entries(headers)) if (v === undefined) delete headers[k];
  return send(url, { method, path: target, headers, body: bytes.length || method !== 'GET' ? bytes : undefined });
}

export function send(url, { method = 'GET', path: target, headers = {}, body, timeoutMs = 10000 }) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname, port: u.port, method, path: target, headers: { Connection: 'close', ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const buf = Buffer.concat(chunks);
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: buf,
            text: buf.toString('utf8'),
            json: () => JSON.parse(buf.toString('utf8')),
          });
        });
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`request timed out after ${timeoutMs} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

export function queryRequest(q, extra = {}) {
  return {
    q,
    corpus_scopes: DEFAULT_SCOPES,
    corpus_roles: [],
    skip_family_contour: false,
    family_preferred: [],
    family_acceptable: [],
    family_avoided: [],
    target_families: [],
    ...extra,
  };
}

export const tenantPath = (suffix, tenant = TENANT) => `/v1/tenants/${tenant}${suffix}`;
