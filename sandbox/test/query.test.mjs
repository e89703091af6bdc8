import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startSandbox, tenantPath, queryRequest, SMALL_CORPUS_PATH } from '../test-helpers/harness.mjs';

const corpus = JSON.parse(fs.readFileSync(SMALL_CORPUS_PATH, 'utf8'));
const blockByIsa = new Map(corpus.blocks.map((b) => [b.isa, b]));
const words = (text) => new Set(text.toLowerCase().match(/[a-z0-9]+/g) || []);

let sb;
before(async () => {
  sb = await startSandbox();
});
after(() => sb.close());

const search = (body) => sb.signed('POST', tenantPath('/queries'), body);
const lookup = (isa, scopes = []) => sb.signed('POST', tenantPath('/blocks/lookup'), { corpus_scopes: scopes, isa });

const RECEIPT_KEYS = ['id', 'work_title', 'edition', 'pdf_label', 'page', 'page_proven', 'quote', 'score', 'links', 'forensics', 'verification', 'attested_parts'];
const FORENSICS_KEYS = [
  'content_sha256', 'content_crc48', 'ingested_at', 'origin', 'corpus_version', 'qid_prefix', 'isa_l0_prefix',
  'neighbor_prefixes', 'volume_file', 'chunk_index', 'volume_chunk_count', 'document_prev_available',
  'document_next_available', 'mv6', 'mv6_plus', 'mv6_hint', 'era_key', 'chain_digest', 'attestation_signature',
  'verifying_key_id', 'terminal_source_hash', 'notary_chain', 'query_family_mask', 'block_mv6_family_mask',
  'block_mv6x_family_mask', 'expand_disabled_reason', 'prev_quote_words', 'next_quote_words', 'prev_page',
  'next_page', 'prev_expand_disabled_reason', 'next_expand_disabled_reason', 'isa', 'prev_isa', 'next_isa',
  'break_prev', 'break_next', 'sentences',
];
const ISA_RE = /^isa_v1:([0-9a-f]{32}):(\d+):([0-9a-f]{16})$/;

function checkReceipt(r) {
  assert.deepEqual(Object.keys(r), RECEIPT_KEYS);
  assert.deepEqual(Object.keys(r.forensics), FORENSICS_KEYS);
  assert.deepEqual(Object.keys(r.links), ['view_url', 'purchase_url', 'purchase_label', 'stored_object_url']);
  assert.deepEqual(Object.keys(r.verification), ['status', 'checks']);
  const f = r.forensics;
  const m = ISA_RE.exec(f.isa.canonical);
  assert.ok(m, f.isa.canonical);
  assert.deepEqual(f.isa, { canonical: f.isa.canonical, qid: m[1], block_id: Number(m[2]), owner_id: m[3] });
  const block = blockByIsa.get(f.isa.canonical);
  assert.equal(r.quote, block.verses.join(' '));
  assert.equal(r.page, block.page);
  assert.equal(f.prev_isa?.canonical ?? null, block.prev_isa);
  assert.equal(f.next_isa?.canonical ?? null, block.next_isa);
  assert.equal(f.block_mv6_family_mask, block.family_mask);
  assert.equal(f.mv6.length, 8);
  assert.deepEqual(Object.keys(f.mv6_plus), ['mv6', 'family_id', 'family_mask']);
  assert.deepEqual(Object.keys(f.era_key), ['encoding_cycle_id', 'embedding_model_id', 'quantizer_id', 'cob_format_id']);
  assert.deepEqual(Object.keys(f.notary_chain), ['previous_chain_hash', 'event_content_hash', 'text_segment_hash', 'bytes_segment_hash']);
  assert.match(f.content_sha256, /^[0-9a-f]{64}$/);
  assert.match(f.content_crc48, /^[0-9a-f]{12}$/);
  assert.ok(r.links.purchase_url.startsWith('https://'));
  assert.ok(r.links.stored_object_url.startsWith('https://'));
  assert.equal(r.verification.status, block.verification);
  return block;
}

test('the family shortlist follows the query words and has every key in order', async () => {
  const res = await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'the law and the commandments of Moses, and the song' });
  assert.equal(res.status, 200, res.text);
  const s = res.json();
  assert.deepEqual(Object.keys(s), [
    'query', 'expected_family_ids', 'expected_family_names', 'excluded_family_ids', 'excluded_family_names',
    'preferred_family_ids', 'preferred_family_names', 'acceptable_family_ids', 'acceptable_family_names',
    'stage_ms', 'shortlist_prompt_version',
  ]);
  assert.equal(s.query, 'the law and the commandments of Moses, and the song');
  assert.deepEqual(s.preferred_family_ids, [1]);
  assert.deepEqual(s.preferred_family_names, ['law']);
  assert.deepEqual(s.acceptable_family_ids, [4]);
  assert.deepEqual(s.expected_family_ids, [1, 4]);
  assert.deepEqual(s.excluded_family_ids, [2, 3, 5, 6, 7, 8]);
  assert.deepEqual(s.excluded_family_names, ['history', 'wisdom', 'prophets', 'gospels', 'letters', 'apocalypse']);
  assert.ok(Number.isInteger(s.stage_ms));

  const neutral = (await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'zzz qqq' })).json();
  for (const k of ['expected_family_ids', 'excluded_family_ids', 'preferred_family_ids', 'acceptable_family_ids']) {
    assert.deepEqual(neutral[k], [], k);
  }
});

test('a search answers full receipts in score order with pipeline counters and debug block', async () => {
  const res = await search(queryRequest('In the beginning God created the heaven and the earth', { skip_family_contour: true }));
  assert.equal(res.status, 200, res.text);
  const body = res.json();
  assert.deepEqual(Object.keys(body), ['query', 'display_query', 'pipeline', 'receipts', 'search_debug']);
  assert.deepEqual(Object.keys(body.pipeline), ['prefixes_loaded', 'chunks_scanned', 'chunks_after_mv6_filter', 'corpus_version']);
  assert.equal(body.pipeline.corpus_version, corpus.corpus_version);
  assert.ok(body.receipts.length > 1 && body.receipts.length <= 10);
  assert.equal(checkReceipt(body.receipts[0]).ref, 'Genesis 1:1-4');
  for (let i = 1; i < body.receipts.length; i++) assert.ok(body.receipts[i - 1].score >= body.receipts[i].score);
  for (const r of body.receipts) {
    checkReceipt(r);
    assert.equal(r.forensics.query_family_mask, null);
  }
  assert.equal(body.search_debug.retrieval_mode, 'bm25_all_results');
  assert.equal(body.search_debug.preprocessing, 'direct');
  assert.ok(body.pipeline.chunks_scanned >= body.receipts.length);
});

function expectedWeight(mask, preferred, acceptable, avoided) {
  let best = 0;
  let any = false;
  for (let n = 0; n < 32; n++) {
    if (!(mask & (1 << n))) continue;
    any = true;
    const w = preferred.includes(n) ? 1 : acceptable.includes(n) ? 0.5 : avoided.includes(n) ? 0.25 : 1;
    best = Math.max(best, w);
  }
  return any ? best : 1;
}

test('contour weighting multiplies each block score by its family weight; skip_family_contour ignores the lists', async () => {
  const lists = { family_preferred: [8], family_acceptable: [3], family_avoided: [1, 2] };
  const plain = (await search(queryRequest('heaven earth', { skip_family_contour: true, ...lists }))).json();
  const contour = (await search(queryRequest('heaven earth', lists))).json();
  const plainScore = new Map(plain.receipts.map((r) => [r.forensics.isa.canonical, r.score]));
  let weighted = 0;
  for (const r of contour.receipts) {
    const base = plainScore.get(r.forensics.isa.canonical);
    if (base === undefined) continue;
    const w = expectedWeight(r.forensics.block_mv6_family_mask, lists.family_preferred, lists.family_acceptable, lists.family_avoided);
    assert.ok(Math.abs(r.score - base * w) < 1e-4, `${r.forensics.isa.canonical}: ${r.score} vs ${base} x ${w}`);
    if (w !== 1) weighted++;
    assert.equal(r.forensics.query_family_mask, 1 << 8);
  }
  assert.ok(weighted > 0, 'some common block must have been down-weighted');
  assert.equal(contour.receipts[0].work_title, 'Revelation');
  assert.notEqual(plain.receipts[0].work_title, 'Revelation');
  assert.equal(contour.search_debug.retrieval_mode, 'bm25_contour');
  assert.deepEqual(contour.search_debug.excluded_family_names, ['law', 'history']);
  assert.equal(contour.search_debug.query_family_mask, 1 << 8);
});

test('max_chain skips hits that chain with matching neighbours; target_families filters; min_cosine drops', async () => {
  const matching = new Set(corpus.blocks.filter((b) => words(b.verses.join(' ')).has('heaven')).map((b) => b.isa));
  const chainLength = (isa) => {
    let len = 1;
    for (let b = blockByIsa.get(isa); b.prev_isa && matching.has(b.prev_isa); b = blockByIsa.get(b.prev_isa)) len++;
    for (let b = blockByIsa.get(isa); b.next_isa && matching.has(b.next_isa); b = blockByIsa.get(b.next_isa)) len++;
    return len;
  };
  const all = (await search(queryRequest('heaven'))).json().receipts;
  assert.ok(all.some((r) => chainLength(r.forensics.isa.canonical) > 1), 'fixture needs a chained hit');
  for (const max of [1, 2]) {
    const capped = (await search(queryRequest('heaven', { max_chain: max }))).json().receipts;
    assert.ok(capped.length > 0 && capped.length < all.length);
    for (const r of capped) assert.ok(chainLength(r.forensics.isa.canonical) <= max);
  }
  const zero = (await search(queryRequest('heaven', { max_chain: 0 }))).json().receipts;
  assert.equal(zero.length, all.length);

  const light = (await search(queryRequest('light'))).json().receipts;
  const god = (await search(queryRequest('god'))).json().receipts;
  const targeted = (await search(queryRequest('god', { target_families: [7] }))).json();
  assert.ok(targeted.receipts.length > 0);
  for (const r of targeted.receipts) assert.ok(r.forensics.block_mv6x_family_mask & (1 << 7));
  assert.ok(god.some((r) => !(r.forensics.block_mv6x_family_mask & (1 << 7))), 'fixture needs blocks outside the target');

  const strict = (await search(queryRequest('light', { min_cosine: 0.9 }))).json();
  assert.ok(strict.receipts.length > 0 && strict.receipts.length < light.length);
  assert.equal(strict.search_debug.hits_dropped_below_min_cosine, light.length - strict.receipts.length);

  const hyde = await search(queryRequest('light', { preprocessing: 'hyde', contour_weight_preferred: 1.5 }));
  assert.equal(hyde.status, 200, hyde.text);
  assert.equal(hyde.json().search_debug.preprocessing, 'hyde');

  const outside = (await search(queryRequest('light', { corpus_scopes: [{ role: 'archive', department: 'main' }] }))).json();
  assert.deepEqual(outside.receipts, []);
});

test('lookup by ISA returns the block; walking next from the first block visits the whole work in order', async () => {
  const work = corpus.works.find((w) => w.name === 'Genesis');
  let isa = `isa_v1:${work.qid}:0:${corpus.owner}`;
  const seen = [];
  let prevPage = 0;
  for (let steps = 0; isa && steps < 100; steps++) {
    const res = await lookup(isa, [{ role: 'default', department: 'main' }]);
    assert.equal(res.status, 200, res.text);
    const { results } = res.json();
    assert.equal(results.length, 1);
    const r = results[0];
    checkReceipt(r);
    assert.equal(r.forensics.isa.canonical, isa);
    assert.equal(r.forensics.prev_isa?.canonical ?? null, seen.length ? seen[seen.length - 1] : null);
    assert.ok(r.page >= prevPage);
    assert.equal(r.forensics.chunk_index, seen.length);
    assert.equal(r.forensics.volume_chunk_count, work.block_count);
    prevPage = r.page;
    seen.push(isa);
    isa = r.forensics.next_isa?.canonical;
  }
  assert.equal(seen.length, work.block_count);
});

test('lookup honours corpus_scopes, trims the ISA, and tells unknown from malformed', async () => {
  const isa = corpus.blocks[3].isa;
  assert.equal((await lookup(`  ${isa} `)).json().results.length, 1);
  assert.equal((await lookup(isa, [{ role: 'e2e', department: 'main' }])).json().results.length, 1);
  assert.deepEqual((await lookup(isa, [{ role: 'default', department: 'archive' }])).json().results, []);
  const unknown = isa.replace(/:(\d+):/, ':9999:');
  assert.deepEqual((await lookup(unknown)).json().results, []);
  for (const bad of ['isa_v1:', 'isa_v2:' + isa.slice(7), isa.replace(/:[0-9a-f]{16}$/, ':XYZ'), 'isa_v1:abc:1:0011223344556677']) {
    const res = await lookup(bad);
    assert.equal(res.status, 400, bad);
    assert.equal(res.json().reason, 'malformed_isa');
  }
});

test('failed verification, attested parts and neighbour facts are carried in receipts', async () => {
  const failed = corpus.blocks.find((b) => b.verification === 'failed');
  const f = (await lookup(failed.isa)).json().results[0];
  assert.equal(f.verification.status, 'failed');
  assert.ok(f.verification.checks.some((c) => c.passed === false));
  assert.equal(f.forensics.expand_disabled_reason, 'verification failed');

  const attested = corpus.blocks.find((b) => b.attested);
  const a = (await lookup(attested.isa)).json().results[0];
  assert.equal(a.attested_parts.length, attested.verses.length);
  assert.deepEqual(a.attested_parts.map((p) => p.quote), attested.verses);
  assert.deepEqual(Object.keys(a.attested_parts[0]), ['quote', 'forensics']);
  assert.equal(a.attested_parts.map((p) => p.quote).join(' '), a.quote);

  const first = corpus.blocks.find((b) => b.prev_isa === null && b.next_isa !== null);
  const r = (await lookup(first.isa)).json().results[0];
  assert.equal(r.forensics.break_prev, null);
  assert.equal(r.forensics.notary_chain.previous_chain_hash, null);
  assert.equal(typeof r.forensics.break_next.kind, 'number');
  const next = blockByIsa.get(first.next_isa);
  assert.equal(r.forensics.next_page, next.page);
  assert.equal(r.forensics.next_quote_words, words(next.verses.join(' ')).size > 0 ? next.verses.join(' ').toLowerCase().match(/[a-z0-9]+/g).length : 0);
  const second = (await lookup(first.next_isa)).json().results[0];
  assert.equal(second.forensics.notary_chain.previous_chain_hash, r.forensics.chain_digest);
});

// Strict decoding: a body that a careful client would never send is refused with 400
// and a reason naming the fault.
const base = queryRequest('light');
const raw = (text) => Buffer.from(text, 'utf8');
const decodeCases = [
  { name: 'malformed JSON', body: raw('{"q":'), reason: 'malformed_json' },
  { name: 'trailing garbage', body: raw(JSON.stringify(base) + 'x'), reason: 'malformed_json' },
  { name: 'body not UTF-8', body: Buffer.concat([raw('{"q":"'), Buffer.from([0xff, 0xfe]), raw('"}')]), reason: 'invalid_utf8' },
  { name: 'empty body', body: Buffer.alloc(0), reason: 'empty_body' },
  { name: 'array instead of object', body: [base], reason: 'invalid_type' },
  { name: 'q as a number', body: { ...base, q: 1 }, reason: 'invalid_type' },
  { name: 'blank q', body: { ...base, q: '   ' }, reason: 'empty_query' },
  { name: 'skip_family_contour as a string', body: { ...base, skip_family_contour: 'false' }, reason: 'invalid_type' },
  { name: 'missing skip_family_contour', body: (({ skip_family_contour, ...rest }) => rest)(base), reason: 'missing_field' },
  { name: 'missing target_families', body: (({ target_families, ...rest }) => rest)(base), reason: 'missing_field' },
  { name: 'unknown key', body: { ...base, maxChain: 2 }, reason: 'unknown_field' },
  { name: 'keys out of order', body: { corpus_scopes: [], q: 'light', ...base }, reason: 'field_order' },
  { name: 'duplicate key', body: raw('{"q":"a","q":"b"}'), reason: 'duplicate_key' },
  { name: 'max_chain null', body: { ...base, max_chain: null }, reason: 'invalid_null' },
  { name: 'max_chain 1.5', body: raw(JSON.stringify(base).replace(/}$/, ',"max_chain":1.5}')), reason: 'invalid_integer' },
  { name: 'max_chain 1.0', body: raw(JSON.stringify(base).replace(/}$/, ',"max_chain":1.0}')), reason: 'invalid_integer' },
  { name: 'max_chain negative', body: { ...base, max_chain: -1 }, reason: 'out_of_range' },
  { name: 'max_chain above u32', body: { ...base, max_chain: 4294967296 }, reason: 'out_of_range' },
  { name: 'family id 256', body: { ...base, family_preferred: [256] }, reason: 'out_of_range' },
  { name: 'family id as text', body: { ...base, family_avoided: ['1'] }, reason: 'invalid_type' },
  { name: 'preprocessing in capitals', body: { ...base, preprocessing: 'HYDE' }, reason: 'invalid_enum' },
  { name: 'scope without department', body: { ...base, corpus_scopes: [{ role: 'default' }] }, reason: 'missing_field' },
  { name: 'scope with department first', body: { ...base, corpus_scopes: [{ department: 'main', role: 'default' }] }, reason: 'field_order' },
  { name: 'scope as text', body: { ...base, corpus_scopes: ['default:main'] }, reason: 'invalid_type' },
  { name: 'min_cosine above 1', body: { ...base, min_cosine: 2 }, reason: 'out_of_range' },
  { name: 'deeply nested value', body: raw('{"q":' + '['.repeat(200) + ']'.repeat(200) + '}'), reason: 'malformed_json' },
];

test('search bodies are decoded strictly: each fault answers 400 with its reason', async () => {
  for (const c of decodeCases) {
    const res = await search(c.body);
    assert.equal(res.status, 400, `${c.name}: ${res.text}`);
    assert.equal(res.json().error, 'bad_request', c.name);
    assert.equal(res.json().reason, c.reason, `${c.name}: ${res.json().message}`);
  }
});

test('shortlist and lookup bodies are decoded strictly too; a POST must be JSON', async () => {
  const cases = [
    [tenantPath('/family-shortlist'), { q: 'a', extra: 1 }, 'unknown_field'],
    [tenantPath('/family-shortlist'), {}, 'missing_field'],
    [tenantPath('/family-shortlist'), { q: null }, 'invalid_null'],
    [tenantPath('/blocks/lookup'), { isa: corpus.blocks[0].isa, corpus_scopes: [] }, 'field_order'],
    [tenantPath('/blocks/lookup'), { corpus_scopes: [] }, 'missing_field'],
    [tenantPath('/blocks/lookup'), { corpus_scopes: {}, isa: corpus.blocks[0].isa }, 'invalid_type'],
  ];
  for (const [target, body, reason] of cases) {
    const res = await sb.signed('POST', target, body);
    assert.equal(res.status, 400, `${target} ${JSON.stringify(body)}`);
    assert.equal(res.json().reason, reason, `${target} ${JSON.stringify(body)}`);
  }
  const wrongType = await sb.signed('POST', tenantPath('/family-shortlist'), { q: 'a' }, { headers: { 'Content-Type': 'text/plain' } });
  assert.equal(wrongType.status, 415);
  const withQuery = await sb.signed('POST', `${tenantPath('/family-shortlist')}?x=1`, { q: 'a' });
  assert.equal(withQuery.status, 400);
  assert.equal(withQuery.json().reason, 'unexpected_query');
});
