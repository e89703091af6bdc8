import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startSandbox, tenantPath, send } from '../test-helpers/harness.mjs';

let sb;
before(async () => {
  sb = await startSandbox();
});
after(() => sb.close());
beforeEach(() => sb.control('POST', '/__sandbox/reset'));

const post = (suffix, body) => sb.signed('POST', tenantPath(suffix), body);

async function upload(putUrl, bytes) {
  const u = new URL(putUrl);
  return send(`${u.protocol}//${u.host}`, { method: 'PUT', path: u.pathname, headers: { 'Content-Type': 'application/pdf' }, body: bytes });
}

test('a deposit runs presign, upload to the put URL, complete and submit', async () => {
  const bytes = crypto.randomBytes(70000);
  const presign = await post('/deposit/presign', { book_id: 'book-1', object_key: 'incoming/book-1.pdf', rights_attested: true, declared_size_bytes: bytes.length });
  assert.equal(presign.status, 200, presign.text);
  const p = presign.json();
  assert.deepEqual(Object.keys(p), ['put_url', 'expires_in_secs']);
  assert.ok(p.put_url.startsWith(`${sb.url}/uploads/`), p.put_url);
  assert.ok(p.expires_in_secs > 0);

  const put = await upload(p.put_url, bytes);
  assert.equal(put.status, 200, put.text);

  const complete = await post('/deposit/complete', { book_id: 'book-1', object_key: 'incoming/book-1.pdf', rights_attested: true });
  assert.equal(complete.status, 200, complete.text);
  const c = complete.json();
  assert.deepEqual(Object.keys(c), ['status', 'pdf_uploaded_at', 'pdf_sha256']);
  assert.equal(c.status, 'uploaded');
  assert.equal(c.pdf_sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
  assert.ok(!Number.isNaN(Date.parse(c.pdf_uploaded_at)));

  // The deposited volume joins the tenant's veins.
  const survey = (await sb.signed('GET', `${tenantPath('/cob/survey')}?scope=default%3Amain`)).json();
  assert.ok(survey.rows.some((r) => r.identifier === 'deposits/book-1/incoming/book-1.pdf' && r.size === bytes.length));

  const submit = await post('/deposit/submit', { book_ids: ['book-1'] });
  assert.equal(submit.status, 200, submit.text);
  const s = submit.json();
  assert.deepEqual(Object.keys(s), ['job_id', 'work_set_uri']);
  assert.match(s.job_id, /^job_[0-9a-f]{16}$/);
  assert.ok(s.work_set_uri.length > 0);

  // A presign without a declared size is accepted too.
  const open = await post('/deposit/presign', { book_id: 'book-2', object_key: 'b2.pdf', rights_attested: true });
  assert.equal(open.status, 200);
  assert.equal((await upload(open.json().put_url, Buffer.from('%PDF-1.4'))).status, 200);
});

test('deposit steps out of order or with bad input are refused with a reason', async () => {
  const cases = [
    ['/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: false }, 400, 'rights_not_attested'],
    ['/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: true, declared_size_bytes: null }, 400, 'invalid_null'],
    ['/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: true, declared_size_bytes: -5 }, 400, 'out_of_range'],
    ['/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: true, declared_size_bytes: 1024 ** 4 }, 400, 'declared_size_too_large'],
    ['/deposit/presign', { book_id: '  ', object_key: 'k', rights_attested: true }, 400, 'invalid_book_id'],
    ['/deposit/presign', { book_id: 'b', object_key: '../etc/passwd', rights_attested: true }, 400, 'invalid_object_key'],
    ['/deposit/presign', { object_key: 'k', book_id: 'b', rights_attested: true }, 400, 'field_order'],
    ['/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: 'yes' }, 400, 'invalid_type'],
    ['/deposit/complete', { book_id: 'b', object_key: 'k', rights_attested: true }, 409, 'not_uploaded'],
    ['/deposit/complete', { book_id: 'b', object_key: 'k', rights_attested: true, declared_size_bytes: 1 }, 400, 'unknown_field'],
    ['/deposit/submit', { book_ids: [] }, 400, 'empty_book_ids'],
    ['/deposit/submit', { book_ids: ['never'] }, 409, 'not_completed'],
    ['/deposit/submit', { book_ids: 'b' }, 400, 'invalid_type'],
    ['/deposit/submit', { book_ids: ['a', 'a'] }, 400, 'duplicate_book_id'],
  ];
  for (const [suffix, body, status, reason] of cases) {
    const res = await post(suffix, body);
    assert.equal(res.status, status, `${suffix} ${JSON.stringify(body)}: ${res.text}`);
    assert.equal(res.json().reason, reason, `${suffix} ${JSON.stringify(body)}`);
  }
});

test('uploads check the presigned token and the declared size', async () => {
  const p = (await post('/deposit/presign', { book_id: 'b', object_key: 'k', rights_attested: true, declared_size_bytes: 10 })).json();
  const short = await upload(p.put_url, Buffer.alloc(9));
  assert.equal(short.status, 400);
  assert.equal(short.json().reason, 'size_mismatch');
  const unknown = await upload(`${sb.url}/uploads/${'0'.repeat(36)}`, Buffer.alloc(10));
  assert.equal(unknown.status, 404);
  const get = await send(sb.url, { method: 'GET', path: new URL(p.put_url).pathname });
  assert.equal(get.status, 405);
  assert.equal((await upload(p.put_url, Buffer.alloc(10))).status, 200);
});

test('short names: prefix, "/l/" public URL, redirect with hit count, same link for the same target', async () => {
  const target = 'https://shop.sandbox.example/kjv/genesis';
  const issued = await post('/links/short-name', { document_title: 'Genesis', target_url: target, catalog_key: 'kjv_genesis.pdf:purchase', kind: 'purchase', slug_prefix: 'buy_' });
  assert.equal(issued.status, 200, issued.text);
  const link = issued.json();
  assert.deepEqual(Object.keys(link), ['link_zone', 'slug', 'target_url', 'delivery', 'kind', 'enabled', 'catalog_key', 'public_url', 'hit_count', 'created_at', 'updated_at']);
  assert.ok(link.slug.startsWith('buy_'));
  assert.equal(link.public_url, `${sb.url}/l/${link.slug}`);
  assert.ok(link.public_url.includes('/l/'));
  assert.equal(link.kind, 'purchase');
  assert.equal(link.delivery, 'redirect');
  assert.equal(link.enabled, true);
  assert.equal(link.catalog_key, 'kjv_genesis.pdf:purchase');
  assert.equal(link.hit_count, 0);

  const hop = await send(sb.url, { method: 'GET', path: `/l/${link.slug}` });
  assert.equal(hop.status, 302);
  assert.equal(hop.headers.location, target);

  const again = (await post('/links/short-name', { document_title: 'Genesis', target_url: target, catalog_key: 'kjv_genesis.pdf:purchase', kind: 'purchase', slug_prefix: 'buy_' })).json();
  assert.equal(again.slug, link.slug);
  assert.equal(again.hit_count, 1);

  const download = (await post('/links/short-name', { target_url: target, kind: 'download' })).json();
  assert.notEqual(download.slug, link.slug);
  assert.equal(download.catalog_key, null);

  const minimal = (await post('/links/short-name', { target_url: 'https://example.org/x' })).json();
  assert.equal(minimal.kind, null);

  const chosen = await post('/links/short-name', { target_url: 'https://example.org/y', slug: 'my-slug' });
  assert.equal(chosen.json().slug, 'my-slug');
  const taken = await post('/links/short-name', { target_url: 'https://example.org/z', slug: 'my-slug' });
  assert.equal(taken.status, 409);
  assert.equal(taken.json().reason, 'slug_taken');

  assert.equal((await send(sb.url, { method: 'GET', path: '/l/nothing' })).status, 404);
});

test('short-name requests are decoded strictly', async () => {
  const cases = [
    [{ document_title: 'x' }, 'missing_field'],
    [{ target_url: 'not a url' }, 'invalid_target_url'],
    [{ target_url: 'ftp://example.org/x' }, 'invalid_target_url'],
    [{ target_url: 'https://a.example/', kind: 'Purchase' }, 'invalid_enum'],
    [{ document_title: '  ', target_url: 'https://a.example/' }, 'blank_field'],
    [{ target_url: 'https://a.example/', catalog_key: null }, 'invalid_null'],
    [{ target_url: 'https://a.example/', slug_prefix: 'buy/' }, 'invalid_slug'],
    [{ target_url: 'https://a.example/', document_title: 'x' }, 'field_order'],
    [{ target_url: 'https://a.example/', alias: 'x' }, 'unknown_field'],
  ];
  for (const [body, reason] of cases) {
    const res = await post('/links/short-name', body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.equal(res.json().reason, reason, JSON.stringify(body));
  }
});

test('with --public-url the handed-out URLs use it', async () => {
  const other = await startSandbox({ publicUrl: 'https://sandbox.test/base/' });
  try {
    const link = (await other.signed('POST', tenantPath('/links/short-name'), { target_url: 'https://a.example/' })).json();
    assert.ok(link.public_url.startsWith('https://sandbox.test/base/l/'));
    const p = (await other.signed('POST', tenantPath('/deposit/presign'), { book_id: 'b', object_key: 'k', rights_attested: true })).json();
    assert.ok(p.put_url.startsWith('https://sandbox.test/base/uploads/'));
  } finally {
    await other.close();
  }
});
