// The loaded corpus: blocks by ISA, a BM25 index over block text, and the receipts,
// catalog entries and veins built from them.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { FORMAT } from './build.mjs';
import { tokenize, familyName, idsOfMask } from './families.mjs';

export const BM25_K1 = 1.2;
export const BM25_B = 0.75;
export const MAX_RESULTS = 10;

const sha256Hex = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Reflected CRC-48 (polynomial 0x42F0E1EBA9EA, all-ones start and final xor), kept in
// two halves because JavaScript bit operators work on 32 bits.
const CRC48_TABLE = (() => {
  const polyHi = 0x5795; // reflected 0x42F0E1EBA9EA = 0x5795D7870F42
  const polyLo = 0xd7870f42;
  const table = [];
  for (let n = 0; n < 256; n++) {
    let hi = 0;
    let lo = n;
    for (let k = 0; k < 8; k++) {
      const bit = lo & 1;
      lo = ((lo >>> 1) | ((hi & 1) << 31)) >>> 0;
      hi >>>= 1;
      if (bit) {
        hi ^= polyHi;
        lo = (lo ^ polyLo) >>> 0;
      }
    }
    table.push([hi, lo]);
  }
  return table;
})();

export function crc48Hex(bytes) {
  let hi = 0xffff;
  let lo = 0xffffffff;
  for (const byte of bytes) {
    const [thi, tlo] = CRC48_TABLE[(lo ^ byte) & 0xff];
    lo = (((lo >>> 8) | ((hi & 0xff) << 24)) ^ tlo) >>> 0;
    hi = (hi >>> 8) ^ thi;
  }
  hi ^= 0xffff;
  lo = (lo ^ 0xffffffff) >>> 0;
  return hi.toString(16).padStart(4, '0') + lo.toString(16).padStart(8, '0');
}

// A fixed key stands in for the ingest attestation key: the same corpus always carries
// the same signatures.
const ATTEST_SEED = crypto.createHash('sha256').update('larch sandbox attestation key v1').digest();
const ATTEST_KEY = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), ATTEST_SEED]),
  format: 'der',
  type: 'pkcs8',
});
const ATTEST_KEY_ID = `sandbox-attest-${sha256Hex(
  crypto.createPublicKey(ATTEST_KEY).export({ format: 'der', type: 'spki' }),
).slice(0, 8)}`;

export const ISA_PATTERN = /^isa_v1:([0-9a-f]{32}):(0|[1-9][0-9]{0,9}):([0-9a-f]{16})$/;

export function isaRef(isa) {
  if (!isa) return null;
  const m = ISA_PATTERN.exec(isa);
  return { canonical: isa, qid: m[1], block_id: Number(m[2]), owner_id: m[3] };
}

function maxWeightForMask(mask, lists, weights) {
  let best = 0;
  let seen = false;
  for (let n = 0; n < 32; n++) {
    if (!((mask >>> n) & 1)) continue;
    seen = true;
    let w = 1.0;
    if (lists.preferred.includes(n)) w = weights.preferred;
    else if (lists.acceptable.includes(n)) w = weights.acceptable;
    else if (lists.avoided.includes(n)) w = weights.avoided;
    if (w > best) best = w;
  }
  return seen ? best : 1.0;
}

export class Corpus {
  constructor(doc) {
    if (!doc || doc.format !== FORMAT) throw new Error(`corpus format must be ${FORMAT}`);
    this.doc = doc;
    this.version = doc.corpus_version;
    this.scopes = new Set(doc.scopes);
    this.roles = new Set(doc.scopes.map((s) => s.split(':')[0]));
    this.works = doc.works;
    this.workByQid = new Map(doc.works.map((w, n) => [w.qid, { work: w, index: n }]));
    this.blocks = doc.blocks.map((b) => ({ ...b, quote: b.verses.join(' ') }));
    this.byIsa = new Map(this.blocks.map((b, n) => [b.isa, n]));
    this.sealed = new Map(); // qid -> per-block derived digests, built on first use
    this.buildIndex();
  }

  static load(file) {
    return new Corpus(JSON.parse(fs.readFileSync(file, 'utf8')));
  }

  buildIndex() {
    this.postings = new Map(); // term -> [blockIndex, tf, blockIndex, tf, ...]
    this.lengths = new Uint32Array(this.blocks.length);
    let total = 0;
    this.blocks.forEach((block, n) => {
      const tokens = tokenize(block.quote);
      block.words = tokens.length;
      this.lengths[n] = tokens.length;
      total += tokens.length;
      const tf = new Map();
      for (const t of tokens) tf.set(t, (tf.get(t) || 0) + 1);
      for (const [t, count] of tf) {
        if (!this.postings.has(t)) this.postings.set(t, []);
        this.postings.get(t).push(n, count);
      }
    });
    this.avgLength = this.blocks.length ? total / this.blocks.length : 0;
  }

  scopeAllowed(scopes) {
    return scopes.length === 0 || scopes.some((s) => this.scopes.has(`${s.role}:${s.department}`));
  }

  // BM25 scores of every block that holds at least one query term.
  bm25(query) {
    const n = this.blocks.length;
    const scores = new Map();
    for (const term of new Set(tokenize(query))) {
      const list = this.postings.get(term);
      if (!list) continue;
      const df = list.length / 2;
      const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
      for (let i = 0; i < list.length; i += 2) {
        const doc = list[i];
        const tf = list[i + 1];
        const norm = tf + BM25_K1 * (1 - BM25_B + (BM25_B * this.lengths[doc]) / this.avgLength);
        scores.set(doc, (scores.get(doc) || 0) + (idf * tf * (BM25_K1 + 1)) / norm);
      }
    }
    return scores;
  }

  // req: a decoded search request. Returns {hits: [{index, score}], stats}.
  search(req) {
    const started = process.hrtime.bigint();
    const raw = this.bm25(req.q);
    const stats = { prefixes: new Set(), scanned: raw.size, afterFilter: 0, dropped: 0, probes: new Map() };
    for (const index of raw.keys()) {
      const qid = this.blocks[index].qid;
      stats.prefixes.add(qid);
      stats.probes.set(qid, (stats.probes.get(qid) || 0) + 1);
    }
    const scoped = this.scopeAllowed(req.corpus_scopes) &&
      (req.corpus_roles.length === 0 || req.corpus_roles.some((r) => this.roles.has(r)));
    const targetMask = req.target_families.reduce((m, id) => (id < 32 ? (m | (1 << id)) >>> 0 : m), 0);
    const lists = { preferred: req.family_preferred, acceptable: req.family_acceptable, avoided: req.family_avoided };
    const weights = {
      preferred: req.contour_weight_preferred ?? 1.0,
      acceptable: req.contour_weight_acceptable ?? 0.5,
      avoided: req.contour_weight_avoided ?? 0.25,
    };
    let hits = [];
    if (scoped) {
      for (const [index, bm] of raw) {
        const block = this.blocks[index];
        if (req.target_families.length > 0 && (block.family_mask_x & targetMask) === 0) continue;
        const weight = req.skip_family_contour ? 1.0 : maxWeightForMask(block.family_mask, lists, weights);
        hits.push({ index, score: bm * weight });
      }
    }
    stats.afterFilter = hits.length;
    // A hit chains with the matching blocks right before and after it in its work; a
    // max_chain of N (N >= 1) skips hits whose chain is longer than N blocks.
    if (req.max_chain) {
      const matching = new Set(hits.map((h) => h.index));
      const chainLength = (index) => {
        let len = 1;
        const qid = this.blocks[index].qid;
        for (let i = index - 1; matching.has(i) && this.blocks[i].qid === qid; i--) len++;
        for (let i = index + 1; matching.has(i) && this.blocks[i].qid === qid; i++) len++;
        return len;
      };
      hits = hits.filter((h) => chainLength(h.index) <= req.max_chain);
    }
    const best = hits.reduce((m, h) => Math.max(m, h.score), 0);
    if (req.min_cosine !== undefined && best > 0) {
      const before = hits.length;
      hits = hits.filter((h) => h.score / best >= req.min_cosine);
      stats.dropped = before - hits.length;
    }
    hits.sort((a, b) => b.score - a.score || a.index - b.index);
    hits = hits.slice(0, MAX_RESULTS);
    stats.ms = Number((process.hrtime.bigint() - started) / 1000000n);
    stats.weights = weights;
    return { hits, stats };
  }

  lookup(isa, scopes) {
    if (!this.scopeAllowed(scopes)) return null;
    const index = this.byIsa.get(isa);
    return index === undefined ? null : index;
  }

  // Digests that chain through a work, computed once per work on first use.
  seal(qid) {
    if (this.sealed.has(qid)) return this.sealed.get(qid);
    const out = new Map();
    let chain = null;
    for (let n = 0; n < this.blocks.length; n++) {
      const block = this.blocks[n];
      if (block.qid !== qid) continue;
      const content = sha256Hex(block.quote);
      const digest = sha256Hex(`${chain ?? ''}${content}`);
      out.set(n, { content, previousChain: chain, chain: digest });
      chain = digest;
    }
    this.sealed.set(qid, out);
    return out;
  }

  forensics(index, { quote = this.blocks[index].quote, queryFamilyMask = null } = {}) {
    const block = this.blocks[index];
    const { work, index: workIndex } = this.workByQid.get(block.qid);
    const sealed = this.seal(block.qid).get(index);
    const contentSha = quote === block.quote ? sealed.content : sha256Hex(quote);
    const prev = block.prev_isa ? this.blocks[this.byIsa.get(block.prev_isa)] : null;
    const next = block.next_isa ? this.blocks[this.byIsa.get(block.next_isa)] : null;
    const failed = block.verification === 'failed';
    const attested = `${block.isa}\n${contentSha}\n${sealed.chain}`;
    // A failed block carries a signature over other bytes, as a tampered block would.
    const signature = crypto.sign(null, Buffer.from(failed ? `${attested}\ntampered` : attested), ATTEST_KEY);
    const neighbours = [this.works[workIndex - 1], this.works[workIndex + 1]].filter(Boolean).map((w) => w.qid.slice(0, 8));
    const hash = Buffer.from(sealed.content, 'hex');
    const mv6 = [work.family_id, block.page & 0xff, block.page >> 8, block.verses.length, block.block_id & 0xff, hash[0], hash[1], hash[2]];
    const seam = (other) => {
      if (!other) return null;
      const chapterBreak = other.page !== block.page;
      return {
        kind: chapterBreak ? 2 : 1,
        strength_milli: chapterBreak ? 900 : 300,
        phenomenon_id: chapterBreak ? 'chapter_break' : 'verse_run',
      };
    };
    const disabled = (b) => (b && b.verification === 'failed' ? 'verification failed' : null);
    return {
      content_sha256: contentSha,
      content_crc48: crc48Hex(Buffer.from(quote, 'utf8')),
      ingested_at: this.doc.ingested_at,
      origin: this.doc.source,
      corpus_version: this.version,
      qid_prefix: block.qid.slice(0, 8),
      isa_l0_prefix: `isa_v1:${block.qid}`,
      neighbor_prefixes: neighbours.join(','),
      volume_file: work.volume_file,
      chunk_index: block.block_id,
      volume_chunk_count: work.block_count,
      document_prev_available: prev !== null,
      document_next_available: next !== null,
      mv6,
      mv6_plus: { mv6, family_id: work.family_id, family_mask: block.family_mask },
      mv6_hint: familyName(work.family_id),
      era_key: { encoding_cycle_id: 1, embedding_model_id: 3, quantizer_id: 2, cob_format_id: 1 },
      chain_digest: sealed.chain,
      attestation_signature: signature.toString('hex'),
      verifying_key_id: ATTEST_KEY_ID,
      terminal_source_hash: `sha256:${work.content_hash}`,
      notary_chain: {
        previous_chain_hash: sealed.previousChain,
        event_content_hash: sha256Hex(`event:${block.isa}:${contentSha}`),
        text_segment_hash: contentSha,
        bytes_segment_hash: sha256Hex(block.verses.join('\n')),
      },
      query_family_mask: queryFamilyMask,
      block_mv6_family_mask: block.family_mask,
      block_mv6x_family_mask: block.family_mask_x,
      expand_disabled_reason: disabled(block),
      prev_quote_words: prev ? prev.words : null,
      next_quote_words: next ? next.words : null,
      prev_page: prev ? prev.page : null,
      next_page: next ? next.page : null,
      prev_expand_disabled_reason: disabled(prev),
      next_expand_disabled_reason: disabled(next),
      isa: isaRef(block.isa),
      prev_isa: isaRef(block.prev_isa),
      next_isa: isaRef(block.next_isa),
      break_prev: seam(prev),
      break_next: seam(next),
      sentences: block.verses.map((text, n) => ({ ref: `${block.page}:${block.first_verse + n}`, chars: [...text].length })),
    };
  }

  receipt(index, { score = 0, queryFamilyMask = null } = {}) {
    const block = this.blocks[index];
    const { work } = this.workByQid.get(block.qid);
    const failed = block.verification === 'failed';
    return {
      id: `rcpt_${sha256Hex(`receipt:${block.isa}`).slice(0, 24)}`,
      work_title: work.work_title,
      edition: work.edition,
      pdf_label: work.pdf_label,
      page: block.page,
      page_proven: true,
      quote: block.quote,
      score: Number(score.toFixed(6)),
      links: {
        view_url: `${work.links.view_base}/${block.page}#v${block.first_verse}`,
        purchase_url: work.links.purchase_url,
        purchase_label: work.links.purchase_label,
        stored_object_url: work.links.stored_object_url,
      },
      forensics: this.forensics(index, { queryFamilyMask }),
      verification: {
        status: failed ? 'failed' : 'passed',
        checks: [
          { name: 'content_sha256', passed: true },
          { name: 'notary_chain', passed: true },
          { name: 'attestation_signature', passed: !failed },
        ],
      },
      attested_parts: block.attested
        ? block.verses.map((quote) => ({ quote, forensics: this.forensics(index, { quote }) }))
        : [],
    };
  }

  library() {
    return this.works.filter((w) => w.catalog).map((w) => ({ ...w.catalog }));
  }

  veins() {
    return this.works.map((w) => ({ ...w.vein }));
  }

  familyNames(ids) {
    return ids.map(familyName);
  }
}

export { idsOfMask };
