// The sandbox HTTP service: the Larch and Granary tenant routes on one port, the
// presigned upload and short-link routes they hand out, and the loopback-only control
// routes under /__sandbox/ that tests use to script faults and read the request log.

import crypto from 'node:crypto';
import http from 'node:http';
import { verifyEnvelope, EnvelopeRejected, NonceMemory } from './envelope.mjs';
import { BadRequest, parseBody, decodeRecord } from './json.mjs';
import { ISA_PATTERN } from './corpus.mjs';
import { shortlistFor, familyName, maskOf } from './families.mjs';

export const API_BODY_LIMIT = 1024 * 1024;
export const UPLOAD_LIMIT = 64 * 1024 * 1024;
export const SURVEY_FLOOR = 65536;
export const SURVEY_MAX_ROWS = 50;
export const PRESIGN_TTL_SECS = 900;
export const LOG_LIMIT = 2000;
export const LOG_BODY_LIMIT = 1024 * 1024;
export const MAX_FAULT_DELAY_MS = 600000;
export const SHORTLIST_VERSION = 'sandbox-lexicon-1';
export const CONTROL_PREFIX = '/__sandbox/';

class HttpError extends Error {
  constructor(status, error, reason, message) {
    super(message);
    this.status = status;
    this.error = error;
    this.reason = reason;
  }
}

const badRequest = (reason, message) => new HttpError(400, 'bad_request', reason, message);
const sha256Hex = (data) => crypto.createHash('sha256').update(data).digest('hex');
const isoNow = () => new Date().toISOString();

export function isLoopback(address) {
  if (!address) return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  return a === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(a);
}

// --- request records --------------------------------------------------------------

const SCOPE = { record: [
  { key: 'role', kind: 'string', required: true },
  { key: 'department', kind: 'string', required: true },
] };

// Keys a client always writes are required; keys written only when present are
// optional and may not be null.
const QUERY_REQUEST = [
  { key: 'q', kind: 'string', required: true },
  { key: 'corpus_scopes', kind: { list: SCOPE }, required: true },
  { key: 'corpus_roles', kind: { list: 'string' }, required: true },
  { key: 'skip_family_contour', kind: 'bool', required: true },
  { key: 'family_preferred', kind: { list: 'u8' }, required: true },
  { key: 'family_acceptable', kind: { list: 'u8' }, required: true },
  { key: 'family_avoided', kind: { list: 'u8' }, required: true },
  { key: 'target_families', kind: { list: 'u8' }, required: true },
  { key: 'max_chain', kind: 'u32' },
  { key: 'preprocessing', kind: { enum: ['direct', 'hyde'] } },
  { key: 'contour_weight_preferred', kind: 'number' },
  { key: 'contour_weight_acceptable', kind: 'number' },
  { key: 'contour_weight_avoided', kind: 'number' },
  { key: 'min_cosine', kind: 'number' },
];
const SHORTLIST_REQUEST = [{ key: 'q', kind: 'string', required: true }];
const LOOKUP_REQUEST = [
  { key: 'corpus_scopes', kind: { list: SCOPE }, required: true },
  { key: 'isa', kind: 'string', required: true },
];
const PRESIGN_REQUEST = [
  { key: 'book_id', kind: 'string', required: true },
  { key: 'object_key', kind: 'string', required: true },
  { key: 'rights_attested', kind: 'bool', required: true },
  { key: 'declared_size_bytes', kind: 'u64' },
];
const COMPLETE_REQUEST = [
  { key: 'book_id', kind: 'string', required: true },
  { key: 'object_key', kind: 'string', required: true },
  { key: 'rights_attested', kind: 'bool', required: true },
];
const SUBMIT_REQUEST = [{ key: 'book_ids', kind: { list: 'string' }, required: true }];
const SHORT_NAME_REQUEST = [
  { key: 'document_title', kind: 'string' },
  { key: 'target_url', kind: 'string', required: true },
  { key: 'catalog_key', kind: 'string' },
  { key: 'kind', kind: { enum: ['purchase', 'download', 'view', 'generic'] } },
  { key: 'slug_prefix', kind: 'string' },
  { key: 'slug', kind: 'string' },
];

export const MAX_DECLARED_SIZE = 256 * 1024 * 1024;

// --- the service ------------------------------------------------------------------

export class Sandbox {
  // options: {corpus, tenants: [text], keys: [{tenant|null, key}], skewSecs, publicUrl, clock}
  constructor({ corpus, tenants, keys, skewSecs = 300, publicUrl = null, clock = () => Date.now() }) {
    this.corpus = corpus;
    this.tenants = new Set(tenants);
    this.keys = keys;
    this.skewSecs = skewSecs;
    this.publicUrl = publicUrl ? publicUrl.replace(/\/+$/, '') : null;
    this.clock = clock;
    this.nonces = new NonceMemory(skewSecs * 2);
    this.reset();
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        process.stderr.write(`sandbox: request failed: ${err && err.stack ? err.stack : err}\n`);
        if (!res.headersSent) sendError(res, new HttpError(500, 'internal', 'internal', 'internal error'));
        else res.destroy();
      });
    });
    this.server.on('connection', () => {
      this.connections.accepted += 1;
    });
    this.server.on('clientError', (err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      else socket.destroy();
    });
  }

  reset() {
    this.log = [];
    this.seq = 0;
    this.faults = [];
    this.links = new Map(); // slug -> record
    this.linkKeys = new Map(); // tenant|target|kind|catalog key -> slug
    this.uploads = new Map(); // token -> presigned upload
    this.objects = new Map(); // tenant \0 book \0 key -> stored object
    this.completed = new Map(); // tenant \0 book -> completion
    this.extraVeins = new Map(); // tenant -> [vein]
    this.jobs = [];
    this.cursorKey = crypto.randomBytes(32);
    this.nonces.clear();
    // Connections accepted since the reset, and how many of them carried a service request.
    this.connections = { accepted: 0, service: 0, seen: new WeakSet() };
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        const addr = this.server.address();
        const shown = addr.address.includes(':') ? `[${addr.address}]` : addr.address;
        this.url = `http://${shown}:${addr.port}`;
        resolve(this.url);
      });
    });
  }

  close() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }

  now() {
    return Math.floor(this.clock() / 1000);
  }

  publicBase(req) {
    if (this.publicUrl) return this.publicUrl;
    return `http://${req.headers.host || 'localhost'}`;
  }

  // --- plumbing -------------------------------------------------------------------

  async handle(req, res) {
    const rawUrl = req.url || '/';
    const q = rawUrl.indexOf('?');
    const path = q < 0 ? rawUrl : rawUrl.slice(0, q);
    const query = q < 0 ? null : rawUrl.slice(q + 1);
    const isControl = path.startsWith(CONTROL_PREFIX) || path === CONTROL_PREFIX.slice(0, -1);
    const isUpload = path.startsWith('/uploads/') && req.method === 'PUT';
    let body;
    try {
      body = await readBody(req, isUpload ? UPLOAD_LIMIT : API_BODY_LIMIT);
    } catch (err) {
      if (err instanceof HttpError) {
        this.record(req, path, query, Buffer.alloc(0), { status: err.status, verdict: 'rejected', reason: err.reason });
        return sendError(res, err);
      }
      return res.destroy();
    }
    if (isControl) {
      try {
        return await this.control(req, res, path, query, body);
      } catch (err) {
        return this.fail(res, err);
      }
    }
    if (!this.connections.seen.has(req.socket)) {
      this.connections.seen.add(req.socket);
      this.connections.service += 1;
    }
    const entry = this.record(req, path, query, body, { status: null, verdict: null, reason: null });
    const fault = this.takeFault(req.method, path);
    entry.fault = fault;
    try {
      if (fault) {
        if (fault.delay_ms) await delay(Math.min(fault.delay_ms, MAX_FAULT_DELAY_MS), res);
        if (res.destroyed) return;
        if (fault.kind !== 'pass') {
          this.judgeOnly(req, path, body, entry);
          return this.answerFault(res, fault, entry);
        }
      }
      const out = await this.route(req, res, path, query, body, entry);
      entry.status = out;
    } catch (err) {
      entry.status = err instanceof HttpError ? err.status : 500;
      entry.reason = err.reason || 'internal';
      if (!entry.verdict) entry.verdict = 'rejected';
      this.fail(res, err);
    }
  }

  fail(res, err) {
    if (err instanceof HttpError) return sendError(res, err);
    if (err instanceof BadRequest) return sendError(res, badRequest(err.reason, err.message));
    process.stderr.write(`sandbox: internal error: ${err && err.stack ? err.stack : err}\n`);
    return sendError(res, new HttpError(500, 'internal', 'internal', 'internal error'));
  }

  record(req, path, query, body, fields) {
    let text = null;
    let base64 = null;
    const kept = body.subarray(0, LOG_BODY_LIMIT);
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(kept);
    } catch {
      base64 = kept.toString('base64');
    }
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const entry = {
      seq: ++this.seq,
      at: isoNow(),
      method: req.method,
      path,
      query,
      headers,
      body: text,
      body_base64: base64,
      body_bytes: body.length,
      ...fields,
      fault: null,
    };
    this.log.push(entry);
    if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
    return entry;
  }

  takeFault(method, path) {
    const n = this.faults.findIndex((f) => (f.path === '*' || f.path === path) && (!f.method || f.method === method));
    if (n < 0) return null;
    return this.faults.splice(n, 1)[0].response;
  }

  // For a scripted answer the envelope is still judged so the log tells what was sent.
  judgeOnly(req, path, body, entry) {
    const op = matchTenantRoute(path);
    if (!op) {
      entry.verdict = 'no_envelope';
      return;
    }
    try {
      this.authenticate(req, path, op.tenant, body);
      entry.verdict = 'accepted';
    } catch (err) {
      entry.verdict = 'rejected';
      entry.reason = err.reason;
    }
  }

  answerFault(res, fault, entry) {
    const status = fault.status ?? 200;
    entry.status = status;
    const headers = { ...(fault.headers || {}) };
    const json = 'application/json';
    switch (fault.kind) {
      case 'hang_up':
        entry.status = null;
        return res.destroy();
      case 'malformed_json':
        return sendRaw(res, status, { 'Content-Type': json, ...headers }, Buffer.from('{"receipts":[{"id":"r1","quote":"unterminated'));
      case 'non_utf8':
        return sendRaw(res, status, { 'Content-Type': json, ...headers },
          Buffer.concat([Buffer.from('{"error":"'), Buffer.from([0xff, 0xfe, 0xc3, 0x28]), Buffer.from('"}')]));
      case 'oversized_json': {
        const size = Math.min(Math.max(fault.size_bytes ?? 8 * 1024 * 1024, 16), 256 * 1024 * 1024);
        res.writeHead(status, { 'Content-Type': json, 'Content-Length': String(size), ...headers });
        const head = '{"padding":"';
        const tail = '"}';
        res.write(head);
        const chunk = Buffer.alloc(64 * 1024, 0x61);
        let left = size - head.length - tail.length;
        const pump = () => {
          while (left > 0) {
            const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
            left -= piece.length;
            if (!res.write(piece)) return res.once('drain', pump);
          }
          res.end(tail);
        };
        return pump();
      }
      default: {
        let bytes = Buffer.alloc(0);
        let type = fault.content_type;
        if (fault.json !== undefined) {
          bytes = Buffer.from(JSON.stringify(fault.json));
          type = type || json;
        } else if (fault.body_base64 !== undefined) {
          bytes = Buffer.from(fault.body_base64, 'base64');
        } else if (fault.body !== undefined) {
          bytes = Buffer.from(String(fault.body));
        }
        return sendRaw(res, status, type ? { 'Content-Type': type, ...headers } : headers, bytes);
      }
    }
  }

  authenticate(req, path, tenant, body) {
    try {
      return verifyEnvelope(
        { authorization: req.headers.authorization, method: req.method, path, tenant, body },
        { keys: this.keys, skewSecs: this.skewSecs, nonces: this.nonces, now: this.now() },
      );
    } catch (err) {
      if (err instanceof EnvelopeRejected) throw new HttpError(401, 'unauthorized', err.reason, err.message);
      throw err;
    }
  }

  // --- routing --------------------------------------------------------------------

  async route(req, res, path, query, body, entry) {
    if (path.startsWith('/l/') && (req.method === 'GET' || req.method === 'HEAD')) {
      entry.verdict = 'no_envelope';
      return this.redirect(res, decodeURIComponentSafe(path.slice(3)));
    }
    if (path.startsWith('/uploads/')) {
      entry.verdict = 'no_envelope';
      if (req.method !== 'PUT') throw new HttpError(405, 'method_not_allowed', 'method_not_allowed', 'uploads take PUT');
      return this.upload(req, res, path.slice('/uploads/'.length), body);
    }
    const op = matchTenantRoute(path);
    if (!op) throw new HttpError(404, 'not_found', 'unknown_path', `no route for ${path}`);
    if (req.method !== op.method) {
      res.setHeader('Allow', op.method);
      throw new HttpError(405, 'method_not_allowed', 'method_not_allowed', `${op.suffix} takes ${op.method}`);
    }
    if (!this.tenants.has(op.tenant)) throw new HttpError(404, 'not_found', 'unknown_tenant', 'unknown tenant');
    this.authenticate(req, path, op.tenant, body);
    entry.verdict = 'accepted';
    if (op.method === 'GET') {
      if (body.length > 0) throw badRequest('unexpected_body', `GET ${op.suffix} takes no body`);
    } else {
      const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      if (type !== 'application/json') {
        throw new HttpError(415, 'unsupported_media_type', 'unsupported_media_type', 'Content-Type must be application/json');
      }
    }
    if (query !== null && op.suffix !== '/cob/survey') throw badRequest('unexpected_query', `${op.suffix} takes no query`);
    const answer = await this[op.handler](op.tenant, body, query, req);
    return sendJson(res, answer.status || 200, answer.body);
  }

  // --- query service --------------------------------------------------------------

  queries(tenant, body) {
    const r = decodeRecord(parseBody(body), QUERY_REQUEST);
    if (r.q.trim() === '') throw badRequest('empty_query', 'q must not be blank');
    for (const k of ['contour_weight_preferred', 'contour_weight_acceptable', 'contour_weight_avoided']) {
      if (r[k] !== undefined && !(r[k] >= 0 && r[k] <= 10)) throw badRequest('out_of_range', `${k} must be from 0 to 10`);
    }
    if (r.min_cosine !== undefined && !(r.min_cosine >= 0 && r.min_cosine <= 1)) {
      throw badRequest('out_of_range', 'min_cosine must be from 0 to 1');
    }
    const { hits, stats } = this.corpus.search(r);
    const contour = !r.skip_family_contour;
    const queryMask = contour ? maskOf(r.family_preferred) : null;
    const receipts = hits.map((h) => this.corpus.receipt(h.index, { score: h.score, queryFamilyMask: queryMask }));
    const top = hits.length ? this.corpus.blocks[hits[0].index].qid.slice(0, 8) : '';
    const names = (ids) => ids.map(familyName);
    return {
      body: {
        query: r.q.trim().replace(/\s+/g, ' '),
        display_query: r.q,
        pipeline: {
          prefixes_loaded: stats.prefixes.size,
          chunks_scanned: stats.scanned,
          chunks_after_mv6_filter: stats.afterFilter,
          corpus_version: this.corpus.version,
        },
        receipts,
        search_debug: {
          retrieval_mode: contour ? 'bm25_contour' : 'bm25_all_results',
          preprocessing: r.preprocessing || 'direct',
          target_family_ids: r.target_families,
          target_family_names: names(r.target_families),
          excluded_family_ids: r.family_avoided,
          excluded_family_names: names(r.family_avoided),
          preferred_family_ids: r.family_preferred,
          preferred_family_names: names(r.family_preferred),
          acceptable_family_ids: r.family_acceptable,
          acceptable_family_names: names(r.family_acceptable),
          primary_qid_stem: top,
          neighbor_qid_stems: [...new Set(hits.map((h) => this.corpus.blocks[h.index].qid.slice(0, 8)))].filter((s) => s !== top),
          qid_probes: [...stats.probes].map(([qid, n]) => ({ stem: qid.slice(0, 8), volume_resolved: true, chunks_scanned: n })),
          stage_ms: { embed: 0, family_shortlist: null, retrieval: stats.ms },
          request_id: `req_${crypto.randomBytes(8).toString('hex')}`,
          min_cosine: r.min_cosine ?? 0,
          hits_dropped_below_min_cosine: stats.dropped,
          contour_weight_preferred: stats.weights.preferred,
          contour_weight_acceptable: stats.weights.acceptable,
          contour_weight_avoided: stats.weights.avoided,
          shortlist_prompt_version: contour ? SHORTLIST_VERSION : '',
          query_family_mask: queryMask ?? 0,
        },
      },
    };
  }

  familyShortlist(tenant, body) {
    const started = process.hrtime.bigint();
    const r = decodeRecord(parseBody(body), SHORTLIST_REQUEST);
    if (r.q.trim() === '') throw badRequest('empty_query', 'q must not be blank');
    const s = shortlistFor(r.q);
    const names = (ids) => ids.map(familyName);
    return {
      body: {
        query: r.q,
        expected_family_ids: s.expected,
        expected_family_names: names(s.expected),
        excluded_family_ids: s.excluded,
        excluded_family_names: names(s.excluded),
        preferred_family_ids: s.preferred,
        preferred_family_names: names(s.preferred),
        acceptable_family_ids: s.acceptable,
        acceptable_family_names: names(s.acceptable),
        stage_ms: Number((process.hrtime.bigint() - started) / 1000000n),
        shortlist_prompt_version: SHORTLIST_VERSION,
      },
    };
  }

  blockLookup(tenant, body) {
    const r = decodeRecord(parseBody(body), LOOKUP_REQUEST);
    const isa = r.isa.trim();
    if (!ISA_PATTERN.test(isa)) throw badRequest('malformed_isa', 'isa must be isa_v1:<qid_hex32>:<block_id>:<owner_hex16>');
    const index = this.corpus.lookup(isa, r.corpus_scopes);
    return { body: { results: index === null ? [] : [this.corpus.receipt(index)] } };
  }

  library() {
    return {
      body: {
        catalog_version: parseInt(this.corpus.version.replace(/^kjv-/, '').slice(0, 7), 16) || 1,
        generated_at: this.corpus.doc.ingested_at,
        books: this.corpus.library(),
        serve_configured: true,
      },
    };
  }

  veinsFor(tenant, scopes) {
    if (!scopes.some((s) => this.corpus.scopes.has(s))) return [];
    return [...this.corpus.veins(), ...(this.extraVeins.get(tenant) || [])];
  }

  survey(tenant, body, query) {
    const params = parseSurveyQuery(query);
    const all = this.veinsFor(tenant, params.scopes);
    const setDigest = sha256Hex(all.map((v) => `${v.identifier}\n${v.size}\n${v.hash}`).sort().join('\n')).slice(0, 16);
    const min = Math.max(params.minSize ?? SURVEY_FLOOR, SURVEY_FLOOR);
    const rows = all
      .filter((v) => v.size >= min)
      .sort((a, b) => b.size - a.size || (a.identifier < b.identifier ? -1 : a.identifier > b.identifier ? 1 : 0));
    const scopeKey = sha256Hex(params.scopes.join('\n')).slice(0, 16);
    let offset = 0;
    if (params.cursor !== undefined) {
      const c = this.readCursor(params.cursor);
      if (c.m !== min || c.k !== scopeKey) throw badRequest('cursor_mismatch', 'cursor belongs to another survey query');
      if (c.d !== setDigest) throw new HttpError(409, 'conflict', 'stale_cursor', 'the vein set changed since this cursor was issued');
      offset = c.o;
    }
    const limit = params.rows ?? SURVEY_MAX_ROWS;
    const page = rows.slice(offset, offset + limit);
    const nextOffset = offset + page.length;
    return {
      body: {
        total_veins: rows.length,
        returned_veins: page.length,
        rows: page.map((v) => ({ identifier: v.identifier, size: v.size, timestamp: v.timestamp, description: v.description, hash: v.hash })),
        next_cursor: nextOffset < rows.length ? this.makeCursor({ o: nextOffset, m: min, k: scopeKey, d: setDigest }) : null,
      },
    };
  }

  // Cursors are opaque: a MAC'd base64url record of offset, floor, scopes and vein set.
  makeCursor(state) {
    const data = Buffer.from(JSON.stringify(state)).toString('base64url');
    const mac = crypto.createHmac('sha256', this.cursorKey).update(data).digest('base64url').slice(0, 22);
    return `${data}.${mac}`;
  }

  readCursor(text) {
    const [data, mac, extra] = text.split('.');
    const expected = data ? crypto.createHmac('sha256', this.cursorKey).update(data).digest('base64url').slice(0, 22) : '';
    if (extra !== undefined || !mac || mac !== expected) throw badRequest('bad_cursor', 'cursor is not one this service issued');
    return JSON.parse(Buffer.from(data, 'base64url').toString('utf8'));
  }

  // --- deposits -------------------------------------------------------------------

  presign(tenant, body, query, req) {
    const r = decodeRecord(parseBody(body), PRESIGN_REQUEST);
    checkBookId(r.book_id);
    checkObjectKey(r.object_key);
    if (!r.rights_attested) throw badRequest('rights_not_attested', 'rights_attested must be true');
    if (r.declared_size_bytes !== undefined && r.declared_size_bytes > MAX_DECLARED_SIZE) {
      throw badRequest('declared_size_too_large', `declared_size_bytes above ${MAX_DECLARED_SIZE}`);
    }
    const token = crypto.randomBytes(18).toString('hex');
    this.uploads.set(token, {
      tenant,
      book_id: r.book_id,
      object_key: r.object_key,
      declared: r.declared_size_bytes ?? null,
      expires: this.now() + PRESIGN_TTL_SECS,
    });
    return { body: { put_url: `${this.publicBase(req)}/uploads/${token}`, expires_in_secs: PRESIGN_TTL_SECS } };
  }

  upload(req, res, token, body) {
    const up = this.uploads.get(token);
    if (!up) throw new HttpError(404, 'not_found', 'unknown_upload', 'no such presigned upload');
    if (this.now() > up.expires) throw new HttpError(403, 'forbidden', 'upload_expired', 'presigned URL expired');
    if (up.declared !== null && body.length !== up.declared) {
      throw badRequest('size_mismatch', `body has ${body.length} bytes, ${up.declared} were declared`);
    }
    const stored = { size: body.length, sha256: sha256Hex(body), uploaded_at: isoNow() };
    this.objects.set(`${up.tenant}\0${up.book_id}\0${up.object_key}`, stored);
    return sendJson(res, 200, { stored: true, size: stored.size, sha256: stored.sha256 });
  }

  depositComplete(tenant, body) {
    const r = decodeRecord(parseBody(body), COMPLETE_REQUEST);
    checkBookId(r.book_id);
    checkObjectKey(r.object_key);
    if (!r.rights_attested) throw badRequest('rights_not_attested', 'rights_attested must be true');
    const obj = this.objects.get(`${tenant}\0${r.book_id}\0${r.object_key}`);
    if (!obj) throw new HttpError(409, 'conflict', 'not_uploaded', 'no object was uploaded under this book id and key');
    const key = `${tenant}\0${r.book_id}`;
    const identifier = `deposits/${r.book_id}/${r.object_key}`;
    const veins = this.extraVeins.get(tenant) || [];
    const vein = { identifier, size: obj.size, timestamp: obj.uploaded_at, description: `Deposited ${r.object_key} for ${r.book_id}`, hash: `sha256:${obj.sha256}` };
    const existing = veins.findIndex((v) => v.identifier === identifier);
    if (existing >= 0) veins[existing] = vein;
    else veins.push(vein);
    this.extraVeins.set(tenant, veins);
    this.completed.set(key, { object_key: r.object_key, ...obj });
    return { body: { status: 'uploaded', pdf_uploaded_at: obj.uploaded_at, pdf_sha256: obj.sha256 } };
  }

  depositSubmit(tenant, body) {
    const r = decodeRecord(parseBody(body), SUBMIT_REQUEST);
    if (r.book_ids.length === 0) throw badRequest('empty_book_ids', 'book_ids must not be empty');
    if (new Set(r.book_ids).size !== r.book_ids.length) throw badRequest('duplicate_book_id', 'book_ids has duplicates');
    for (const id of r.book_ids) {
      checkBookId(id);
      if (!this.completed.has(`${tenant}\0${id}`)) {
        throw new HttpError(409, 'conflict', 'not_completed', `book ${id} has no completed deposit`);
      }
    }
    const id = sha256Hex(`${tenant}\0${r.book_ids.join('\0')}\0${this.jobs.length}`).slice(0, 16);
    this.jobs.push({ tenant, job_id: `job_${id}`, book_ids: r.book_ids });
    return { body: { job_id: `job_${id}`, work_set_uri: `granary://work-sets/${encodeURIComponent(tenant)}/${id}` } };
  }

  // --- short links ----------------------------------------------------------------

  shortName(tenant, body, query, req) {
    const r = decodeRecord(parseBody(body), SHORT_NAME_REQUEST);
    for (const k of ['document_title', 'catalog_key', 'slug_prefix', 'slug']) {
      if (r[k] !== undefined && r[k].trim() === '') throw badRequest('blank_field', `${k} must be omitted rather than blank`);
    }
    let target;
    try {
      target = new URL(r.target_url);
    } catch {
      throw badRequest('invalid_target_url', 'target_url must be an absolute URL');
    }
    if (target.protocol !== 'https:' && target.protocol !== 'http:') {
      throw badRequest('invalid_target_url', 'target_url must be http or https');
    }
    if (r.slug_prefix !== undefined && !/^[A-Za-z0-9_-]{1,16}$/.test(r.slug_prefix)) {
      throw badRequest('invalid_slug', 'slug_prefix must be 1 to 16 letters, digits, "_" or "-"');
    }
    if (r.slug !== undefined && !/^[A-Za-z0-9_-]{1,64}$/.test(r.slug)) {
      throw badRequest('invalid_slug', 'slug must be 1 to 64 letters, digits, "_" or "-"');
    }
    const key = [tenant, r.target_url, r.kind ?? '', r.catalog_key ?? ''].join('\0');
    const known = this.linkKeys.get(key);
    if (known && (r.slug === undefined || r.slug === known)) return { body: linkRecord(this.links.get(known)) };
    const slug = r.slug ?? `${r.slug_prefix ?? ''}${sha256Hex(key).slice(0, 10)}`;
    if (this.links.has(slug)) throw new HttpError(409, 'conflict', 'slug_taken', 'slug is already in use');
    const now = isoNow();
    const record = {
      link_zone: 'sandbox',
      slug,
      target_url: r.target_url,
      delivery: 'redirect',
      kind: r.kind ?? null,
      enabled: true,
      catalog_key: r.catalog_key ?? null,
      public_url: `${this.publicBase(req)}/l/${slug}`,
      hit_count: 0,
      created_at: now,
      updated_at: now,
      document_title: r.document_title ?? null,
      tenant,
    };
    this.links.set(slug, record);
    this.linkKeys.set(key, slug);
    return { body: linkRecord(record) };
  }

  redirect(res, slug) {
    const record = slug === null ? undefined : this.links.get(slug);
    if (!record) throw new HttpError(404, 'not_found', 'unknown_link', 'no such short link');
    record.hit_count += 1;
    res.writeHead(302, { Location: record.target_url, 'Content-Length': '0' });
    res.end();
    return 302;
  }

  // --- control routes -------------------------------------------------------------

  async control(req, res, path, query, body) {
    if (!isLoopback(req.socket.remoteAddress)) {
      throw new HttpError(403, 'forbidden', 'not_loopback', 'control routes answer loopback clients only');
    }
    const route = `${req.method} ${path}`;
    const json = () => {
      try {
        return body.length ? JSON.parse(body.toString('utf8')) : {};
      } catch {
        throw badRequest('malformed_json', 'control body is not JSON');
      }
    };
    switch (route) {
      case 'GET /__sandbox/health':
        return sendJson(res, 200, {
          ok: true,
          tenants: [...this.tenants],
          corpus: { version: this.corpus.version, works: this.corpus.works.length, blocks: this.corpus.blocks.length },
        });
      case 'GET /__sandbox/log': {
        const params = new URLSearchParams(query || '');
        const since = Number(params.get('since') || 0);
        const only = params.get('path');
        const entries = this.log.filter((e) => e.seq > since && (!only || e.path === only));
        return sendJson(res, 200, { entries });
      }
      case 'DELETE /__sandbox/log':
        this.log = [];
        return sendJson(res, 200, { cleared: true });
      case 'GET /__sandbox/faults':
        return sendJson(res, 200, { queued: this.faults });
      case 'DELETE /__sandbox/faults':
        this.faults = [];
        return sendJson(res, 200, { cleared: true });
      case 'POST /__sandbox/faults': {
        const script = json();
        const items = validateFaults(script);
        this.faults.push(...items);
        return sendJson(res, 200, { queued: items.length, pending: this.faults.length });
      }
      case 'POST /__sandbox/veins': {
        const v = json();
        if (!this.tenants.has(v.tenant)) throw badRequest('unknown_tenant', 'tenant is not configured');
        if (typeof v.identifier !== 'string' || !Number.isSafeInteger(v.size) || v.size < 0) {
          throw badRequest('invalid_vein', 'a vein needs a text identifier and a non-negative integer size');
        }
        const list = this.extraVeins.get(v.tenant) || [];
        list.push({
          identifier: v.identifier,
          size: v.size,
          timestamp: typeof v.timestamp === 'string' ? v.timestamp : isoNow(),
          description: typeof v.description === 'string' ? v.description : v.identifier,
          hash: typeof v.hash === 'string' ? v.hash : `sha256:${sha256Hex(v.identifier)}`,
        });
        this.extraVeins.set(v.tenant, list);
        return sendJson(res, 200, { veins: list.length });
      }
      case 'GET /__sandbox/state':
        return sendJson(res, 200, {
          links: [...this.links.values()],
          objects: [...this.objects].map(([k, v]) => {
            const [tenant, book_id, object_key] = k.split('\0');
            return { tenant, book_id, object_key, ...v };
          }),
          completed: [...this.completed].map(([k, v]) => ({ tenant: k.split('\0')[0], book_id: k.split('\0')[1], ...v })),
          jobs: this.jobs,
          veins_added: Object.fromEntries(this.extraVeins),
        });
      case 'GET /__sandbox/connections':
        return sendJson(res, 200, { accepted: this.connections.accepted, service: this.connections.service });
      case 'POST /__sandbox/connections/close-idle':
        // What a service does to keep-alive connections it has no more use for.
        this.server.closeIdleConnections();
        return sendJson(res, 200, { closed: true });
      case 'POST /__sandbox/reset':
        this.reset();
        return sendJson(res, 200, { reset: true });
      default:
        throw new HttpError(404, 'not_found', 'unknown_control_route', `no control route ${route}`);
    }
  }
}

// --- helpers ----------------------------------------------------------------------

const TENANT_ROUTES = [
  { suffix: '/queries', method: 'POST', handler: 'queries' },
  { suffix: '/family-shortlist', method: 'POST', handler: 'familyShortlist' },
  { suffix: '/blocks/lookup', method: 'POST', handler: 'blockLookup' },
  { suffix: '/library', method: 'GET', handler: 'library' },
  { suffix: '/cob/survey', method: 'GET', handler: 'survey' },
  { suffix: '/deposit/presign', method: 'POST', handler: 'presign' },
  { suffix: '/deposit/complete', method: 'POST', handler: 'depositComplete' },
  { suffix: '/deposit/submit', method: 'POST', handler: 'depositSubmit' },
  { suffix: '/links/short-name', method: 'POST', handler: 'shortName' },
];

// The tenant id sits unencoded between "/v1/tenants/" and the operation's suffix, so it
// may itself hold a slash; the suffix is matched from the end.
export function matchTenantRoute(path) {
  const prefix = '/v1/tenants/';
  if (!path.startsWith(prefix)) return null;
  for (const route of TENANT_ROUTES) {
    if (path.endsWith(route.suffix) && path.length > prefix.length + route.suffix.length) {
      return { ...route, tenant: path.slice(prefix.length, path.length - route.suffix.length) };
    }
  }
  return null;
}

function parseSurveyQuery(query) {
  const out = { scopes: [] };
  if (query === null || query === '') throw badRequest('missing_scope', 'at least one scope=role:department is required');
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) throw badRequest('invalid_query', `query parameter "${part}" has no name or value`);
    const name = part.slice(0, eq);
    const value = decodeURIComponentSafe(part.slice(eq + 1));
    if (value === null) throw badRequest('invalid_query', `query parameter ${name} is not valid percent-encoding`);
    const once = (key) => {
      if (out[key] !== undefined) throw badRequest('duplicate_parameter', `${name} given twice`);
    };
    switch (name) {
      case 'rows':
        once('rows');
        if (!/^(0|[1-9][0-9]{0,15})$/.test(value)) throw badRequest('invalid_integer', 'rows must be a decimal integer');
        out.rows = Number(value);
        if (out.rows < 1 || out.rows > SURVEY_MAX_ROWS) {
          throw badRequest('rows_out_of_range', `rows must be from 1 to ${SURVEY_MAX_ROWS}`);
        }
        break;
      case 'min_size_bytes':
        once('minSize');
        if (!/^(0|[1-9][0-9]{0,15})$/.test(value)) throw badRequest('invalid_integer', 'min_size_bytes must be a decimal integer');
        out.minSize = Number(value);
        break;
      case 'cursor':
        once('cursor');
        if (value.trim() === '') throw badRequest('bad_cursor', 'cursor must not be empty');
        out.cursor = value;
        break;
      case 'scope': {
        const colon = value.indexOf(':');
        if (colon <= 0 || colon === value.length - 1) throw badRequest('invalid_scope', 'scope must be role:department');
        out.scopes.push(value);
        break;
      }
      default:
        throw badRequest('unknown_parameter', `unknown query parameter ${name}`);
    }
  }
  if (out.scopes.length === 0) throw badRequest('missing_scope', 'at least one scope=role:department is required');
  return out;
}

function decodeURIComponentSafe(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

function checkBookId(id) {
  if (id.trim() === '' || id.length > 200 || /[\u0000-\u001f\u007f]/.test(id)) {
    throw badRequest('invalid_book_id', 'book_id must be 1 to 200 printable characters');
  }
}

function checkObjectKey(key) {
  if (key.trim() === '' || key.length > 1024 || /[\u0000-\u001f\u007f]/.test(key) || key.split('/').includes('..')) {
    throw badRequest('invalid_object_key', 'object_key must be 1 to 1024 printable characters without ".." segments');
  }
}

function linkRecord(r) {
  return {
    link_zone: r.link_zone,
    slug: r.slug,
    target_url: r.target_url,
    delivery: r.delivery,
    kind: r.kind,
    enabled: r.enabled,
    catalog_key: r.catalog_key,
    public_url: r.public_url,
    hit_count: r.hit_count,
    created_at: r.created_at,
    updated_at: r.updated_at,
  };
}

const FAULT_KINDS = ['pass', 'hang_up', 'malformed_json', 'oversized_json', 'non_utf8'];

function validateFaults(script) {
  if (!script || typeof script !== 'object') throw badRequest('invalid_fault', 'fault body must be an object');
  if (typeof script.path !== 'string' || (script.path !== '*' && !script.path.startsWith('/'))) {
    throw badRequest('invalid_fault', 'path must be "*" or a request path starting with "/"');
  }
  if (script.path.startsWith(CONTROL_PREFIX)) throw badRequest('invalid_fault', 'control routes cannot be faulted');
  if (script.method !== undefined && typeof script.method !== 'string') throw badRequest('invalid_fault', 'method must be text');
  if (!Array.isArray(script.responses) || script.responses.length === 0) {
    throw badRequest('invalid_fault', 'responses must be a non-empty list');
  }
  return script.responses.map((r, n) => {
    if (!r || typeof r !== 'object') throw badRequest('invalid_fault', `responses[${n}] must be an object`);
    if (r.kind !== undefined && !FAULT_KINDS.includes(r.kind)) {
      throw badRequest('invalid_fault', `responses[${n}].kind must be one of ${FAULT_KINDS.join(', ')}`);
    }
    if (r.status !== undefined && !(Number.isInteger(r.status) && r.status >= 100 && r.status <= 599)) {
      throw badRequest('invalid_fault', `responses[${n}].status must be an HTTP status`);
    }
    if (r.delay_ms !== undefined && !(Number.isInteger(r.delay_ms) && r.delay_ms >= 0 && r.delay_ms <= MAX_FAULT_DELAY_MS)) {
      throw badRequest('invalid_fault', `responses[${n}].delay_ms must be from 0 to ${MAX_FAULT_DELAY_MS}`);
    }
    return { path: script.path, method: script.method ? script.method.toUpperCase() : null, response: r };
  });
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) tooLarge = true;
      else chunks.push(chunk);
    });
    req.on('end', () => {
      if (tooLarge) reject(new HttpError(413, 'payload_too_large', 'body_too_large', `body is larger than ${limit} bytes`));
      else resolve(Buffer.concat(chunks));
    });
    req.on('error', reject);
  });
}

function delay(ms, res) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    res.once('close', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

function sendRaw(res, status, headers, bytes) {
  if (res.headersSent || res.destroyed) return status;
  res.writeHead(status, { ...headers, 'Content-Length': String(bytes.length) });
  res.end(bytes);
  return status;
}

export function sendJson(res, status, body) {
  return sendRaw(res, status, { 'Content-Type': 'application/json' }, Buffer.from(JSON.stringify(body)));
}

function sendError(res, err) {
  return sendJson(res, err.status, { error: err.error, reason: err.reason, message: err.message });
}
