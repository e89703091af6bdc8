import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startSandbox, tenantPath, TENANT, SMALL_CORPUS_PATH } from '../test-helpers/harness.mjs';

const corpus = JSON.parse(fs.readFileSync(SMALL_CORPUS_PATH, 'utf8'));

let sb;
before(async () => {
  sb = await startSandbox();
});
after(() => sb.close());
beforeEach(() => sb.control('POST', '/__sandbox/reset'));

const BOOK_KEYS = [
  'title', 'author', 'edition', 'kind', 'translation', 'purchase_url', 'purchase_label', 'stored_object_url',
  'distribution_model', 'license_note', 'sample_pages', 'sample_words', 'sample_chunks',
  'sample_clipboard_percent_90d', 'total_chars', 'source_basename', 'page_offset_elected', 'page_display_offset',
  'publication_year', 'page_count', 'book_id', 'content_hash',
];

test('the catalog lists catalogued works with all 22 keys; some works are absent and some lack a purchase link', async () => {
  const res = await sb.signed('GET', tenantPath('/library'));
  assert.equal(res.status, 200);
  const lib = res.json();
  assert.deepEqual(Object.keys(lib), ['catalog_version', 'generated_at', 'books', 'serve_configured']);
  assert.ok(Number.isInteger(lib.catalog_version) && lib.catalog_version >= 0 && lib.catalog_version <= 0xffffffff);
  assert.equal(lib.serve_configured, true);
  const titles = lib.books.map((b) => b.title);
  const absent = corpus.works.filter((w) => !titles.includes(w.work_title));
  assert.ok(absent.length >= 1, 'some work must be missing from the catalog');
  assert.ok(lib.books.some((b) => b.purchase_url === null));
  for (const book of lib.books) {
    assert.deepEqual(Object.keys(book), BOOK_KEYS);
    const work = corpus.works.find((w) => w.work_title === book.title);
    // Receipts find their catalog entry by pdf_label == source_basename and by title+edition.
    assert.equal(book.source_basename, work.pdf_label);
    assert.equal(book.edition, work.edition);
    for (const k of ['sample_pages', 'sample_words', 'sample_chunks', 'page_count']) {
      assert.ok(Number.isInteger(book[k]) && book[k] > 0, `${book.title} ${k}`);
    }
    assert.ok(book.stored_object_url.startsWith('https://'));
    if (book.purchase_url !== null) assert.ok(book.purchase_url.startsWith('https://'));
  }
});

const survey = (query) => sb.signed('GET', `${tenantPath('/cob/survey')}?${query}`);

async function pageThrough(rows, extra = '') {
  const seen = [];
  let cursor = null;
  let total = null;
  for (let pages = 0; pages < 50; pages++) {
    const q = [`rows=${rows}`, extra, cursor ? `cursor=${encodeURIComponent(cursor)}` : '', 'scope=default%3Amain'].filter(Boolean).join('&');
    const res = await survey(q);
    assert.equal(res.status, 200, res.text);
    const page = res.json();
    assert.deepEqual(Object.keys(page), ['total_veins', 'returned_veins', 'rows', 'next_cursor']);
    assert.equal(page.returned_veins, page.rows.length);
    assert.ok(page.rows.length <= rows);
    if (total === null) total = page.total_veins;
    assert.equal(page.total_veins, total);
    seen.push(...page.rows);
    cursor = page.next_cursor;
    if (cursor === null) break;
  }
  assert.equal(cursor, null, 'paging must end');
  return { rows: seen, total };
}

test('survey pages cover every vein above the floor once, largest first', async () => {
  const { rows, total } = await pageThrough(3);
  const expected = corpus.works.map((w) => w.vein).filter((v) => v.size >= 65536);
  assert.ok(expected.length < corpus.works.length, 'fixture needs veins under the floor');
  assert.equal(total, expected.length);
  assert.deepEqual(rows.map((r) => r.identifier).sort(), expected.map((v) => v.identifier).sort());
  for (let i = 1; i < rows.length; i++) assert.ok(rows[i - 1].size >= rows[i].size);
  for (const r of rows) assert.deepEqual(Object.keys(r), ['identifier', 'size', 'timestamp', 'description', 'hash']);

  const single = (await survey('scope=default%3Amain')).json();
  assert.equal(single.next_cursor, null);
  assert.equal(single.returned_veins, expected.length);
});

test('the size floor holds for smaller minimums; a larger minimum narrows the set', async () => {
  const floor = (await survey('scope=default%3Amain')).json().total_veins;
  assert.equal((await survey('min_size_bytes=1&scope=default%3Amain')).json().total_veins, floor);
  const big = (await survey('min_size_bytes=1000000&scope=default%3Amain')).json();
  assert.ok(big.total_veins < floor && big.total_veins > 0);
  for (const r of big.rows) assert.ok(r.size >= 1000000);
  assert.equal((await survey('scope=archive%3Amain')).json().total_veins, 0);
});

test('survey queries outside the rules answer 400 with a reason', async () => {
  const cases = [
    ['rows=51&scope=default%3Amain', 'rows_out_of_range'],
    ['rows=0&scope=default%3Amain', 'rows_out_of_range'],
    ['rows=abc&scope=default%3Amain', 'invalid_integer'],
    ['rows=-1&scope=default%3Amain', 'invalid_integer'],
    ['min_size_bytes=1.5&scope=default%3Amain', 'invalid_integer'],
    ['rows=2&rows=3&scope=default%3Amain', 'duplicate_parameter'],
    ['rows=2', 'missing_scope'],
    ['scope=defaultmain', 'invalid_scope'],
    ['cursor=%20&scope=default%3Amain', 'bad_cursor'],
    ['cursor=abc.def&scope=default%3Amain', 'bad_cursor'],
    ['limit=2&scope=default%3Amain', 'unknown_parameter'],
    ['scope=%E0%A4%A', 'invalid_query'],
  ];
  for (const [q, reason] of cases) {
    const res = await survey(q);
    assert.equal(res.status, 400, `${q}: ${res.text}`);
    assert.equal(res.json().reason, reason, q);
  }
  assert.equal((await sb.signed('GET', tenantPath('/cob/survey'))).json().reason, 'missing_scope');
  assert.equal((await survey('rows=50&scope=default%3Amain')).status, 200);
});

test('a cursor is bound to its query and breaks when the vein set changes', async () => {
  const first = (await survey('rows=2&scope=default%3Amain')).json();
  const cursor = encodeURIComponent(first.next_cursor);
  assert.equal((await survey(`rows=2&cursor=${cursor}&scope=default%3Amain`)).status, 200);

  const otherFloor = await survey(`rows=2&min_size_bytes=1000000&cursor=${cursor}&scope=default%3Amain`);
  assert.equal(otherFloor.status, 400);
  assert.equal(otherFloor.json().reason, 'cursor_mismatch');
  const otherScope = await survey(`rows=2&cursor=${cursor}&scope=e2e%3Amain`);
  assert.equal(otherScope.json().reason, 'cursor_mismatch');

  const tampered = first.next_cursor.replace(/^./, (c) => (c === 'e' ? 'f' : 'e'));
  assert.equal((await survey(`rows=2&cursor=${encodeURIComponent(tampered)}&scope=default%3Amain`)).json().reason, 'bad_cursor');

  const added = await sb.control('POST', '/__sandbox/veins', { tenant: TENANT, identifier: 'volumes/extra.cob', size: 70000 });
  assert.equal(added.status, 200);
  const stale = await survey(`rows=2&cursor=${cursor}&scope=default%3Amain`);
  assert.equal(stale.status, 409);
  assert.equal(stale.json().reason, 'stale_cursor');
  const fresh = (await survey('rows=50&scope=default%3Amain')).json();
  assert.equal(fresh.total_veins, first.total_veins + 1);
  assert.ok(fresh.rows.some((r) => r.identifier === 'volumes/extra.cob'));
});
