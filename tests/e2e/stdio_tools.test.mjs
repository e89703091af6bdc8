// The four tools over stdio, called by the official clients against the sandbox backend, which
// serves the King James text and logs what the host sent it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioV2 } from '@modelcontextprotocol/client/stdio';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as StdioV1 } from '@modelcontextprotocol/sdk/client/stdio.js';

import { larchMcp, RawServer, startSandbox } from './helpers.mjs';

const info = { name: 'larch-e2e', version: '0.0.1' };
const tenant = 'theological-studies';
let sandbox;

before(async () => { sandbox = await startSandbox(tenant); });
after(async () => { await sandbox?.close(); });

async function connect(version, env = sandbox.env()) {
  const transport = { command: larchMcp, args: ['stdio'], env, stderr: 'pipe' };
  if (version === 'v1') {
    const client = new ClientV1(info);
    await client.connect(new StdioV1(transport));
    return client;
  }
  const options = version === 'modern' ? { versionNegotiation: { mode: { pin: '2026-07-28' } } } : {};
  const client = new ClientV2(info, options);
  await client.connect(new StdioV2(transport));
  return client;
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

function okJson(result) {
  assert.equal(result.isError, false, text(result));
  const t = text(result);
  assert.match(t, /^\{\n {2}"/, 'tool output is pretty JSON with two-space indentation');
  return JSON.parse(t);
}

for (const version of ['v1', 'v2', 'modern']) {
  describe(`tools over stdio with client ${version}`, () => {
    let client;
    // v1 takes a result schema before the options; v2 takes the options second.
    const call = (params, options) => (version === 'v1'
      ? client.callTool(params, undefined, options)
      : client.callTool(params, options));
    before(async () => { client = await connect(version); });
    after(async () => { await client?.close(); });

    it('library lists the catalog', async () => {
      const catalog = okJson(await call({ name: 'library', arguments: { ignored: 1 } }));
      assert.ok(catalog.books.length > 0);
      assert.ok(catalog.books.some((b) => b.title === 'Psalms'), JSON.stringify(catalog.books.map((b) => b.title)));
      assert.equal(catalog.serve_configured, true);
    });

    it('a contour search reports its shortlist once, then answers', async () => {
      const progress = [];
      const result = await call(
        { name: 'search', arguments: { q: 'The LORD is my shepherd; I shall not want' } },
        { onprogress: (p) => progress.push(p) });
      const out = okJson(result);
      assert.equal(progress.length, 1, JSON.stringify(progress));
      assert.equal(progress[0].progress, 1);
      assert.equal(progress[0].total, 2);
      assert.deepEqual(JSON.parse(progress[0].message), out.contours);
      assert.ok(Array.isArray(out.contours.preferred_family_ids));
      assert.equal(typeof out.query, 'string');
      assert.ok(out.results.length > 0);
      const top = out.results[0];
      assert.equal(top.rank, 1);
      assert.match(top.receipt.work_title, /Psalms/);
      assert.match(top.quote, /shepherd/);
      assert.ok(['preferred', 'acceptable', 'avoided'].includes(top.contour_bucket));
      assert.deepEqual(out.attribution, {
        larch_principal: `tenant-service:${tenant}`, mcp_caller: 'stdio-local',
      });
      out.results.forEach((p, i) => assert.equal(p.rank, i + 1));
    });

    it('an All-results search sends no progress and skips the contour', async () => {
      await sandbox.clearLog();
      const progress = [];
      const out = okJson(await call(
        { name: 'larch_search', arguments: { q: 'In the beginning God created', all_results: true, max_chain: 0, preprocessing: 'hyde' } },
        { onprogress: (p) => progress.push(p) }));
      assert.equal(progress.length, 0);
      assert.equal(out.contours, undefined);
      assert.ok(out.results.length > 0);
      for (const p of out.results) {
        assert.equal(p.contour_bucket, 'unweighted');
        assert.equal(p.contour_weight, 1);
      }
      assert.equal((await sandbox.log(`/v1/tenants/${tenant}/family-shortlist`)).length, 0);
      const [query] = await sandbox.log(`/v1/tenants/${tenant}/queries`);
      const body = JSON.parse(query.body);
      assert.equal(body.skip_family_contour, true);
      assert.equal(body.max_chain, 0);
      assert.equal(body.preprocessing, 'hyde');
      assert.deepEqual(body.family_preferred, []);
    });

    it('fetch walks from a search hit to its neighbour', async () => {
      const found = okJson(await call(
        { name: 'search', arguments: { q: 'lift up mine eyes unto the hills', all_results: true } }));
      const hit = found.results.find((p) => p.next_isa);
      assert.ok(hit, 'a hit with a next block');
      // Addresses travel as records; the tool takes their canonical text.
      const out = okJson(await call({ name: 'fetch', arguments: { isa: hit.next_isa.canonical } }));
      assert.equal(out.results.length, 1);
      const [packet] = out.results;
      assert.equal(packet.isa.canonical, hit.next_isa.canonical);
      assert.equal(packet.prev_isa.canonical, hit.isa.canonical);
      assert.equal(packet.rank, 1);
      assert.equal(packet.contour_bucket, 'unweighted');
      assert.equal(packet.contour_weight, 1);
      assert.equal(out.query, undefined);
      assert.equal(out.contours, undefined);
      assert.equal(out.attribution.mcp_caller, 'stdio-local');
      if (packet.verification_status === 'passed') {
        assert.equal(packet.quotable, true);
        assert.equal(packet.quote, packet.receipt.quote);
      } else {
        assert.equal(packet.quote, '');
      }
    });

    it('fetch refuses a malformed ISA and reports an unknown one as a tool error', async () => {
      const bad = await call({ name: 'fetch', arguments: { isa: 'isa_v1:' } });
      assert.equal(bad.isError, true);
      assert.equal(text(bad), '400 malformed isa');
      const unknown = await call({
        name: 'larch_get',
        arguments: { isa: `isa_v1:${'0'.repeat(32)}:0:${'0'.repeat(16)}` },
      });
      assert.equal(unknown.isError, true);
      assert.match(text(unknown), /^client: /);
    });

    it('survey_veins pages with the cursor and passes service refusals on', async () => {
      const first = okJson(await call({ name: 'survey_veins', arguments: { rows: 2 } }));
      assert.equal(first.rows.length, 2);
      assert.equal(first.returned_veins, 2);
      assert.ok(first.total_veins > 2);
      assert.deepEqual(Object.keys(first.rows[0]), ['identifier', 'size', 'timestamp', 'description', 'hash']);
      assert.ok(first.rows[0].size >= first.rows[1].size);
      assert.equal(typeof first.next_cursor, 'string');
      const second = okJson(await call(
        { name: 'survey_veins', arguments: { rows: 2, cursor: first.next_cursor } }));
      assert.notEqual(second.rows[0].identifier, first.rows[0].identifier);
      const last = okJson(await call({ name: 'survey_veins', arguments: { rows: 50 } }));
      assert.equal('next_cursor' in last, false);
      const refused = await call({ name: 'survey_veins', arguments: { rows: 51 } });
      assert.equal(refused.isError, true);
      assert.match(text(refused), /^client: /);
      const blank = await call({ name: 'survey_veins', arguments: { cursor: '  ' } });
      assert.equal(blank.isError, true);
      assert.match(text(blank), /^client: .*cursor must not be empty/);
    });

    it('answers several calls at once on one connection', async () => {
      const calls = [
        call({ name: 'search', arguments: { q: 'charity' } }),
        call({ name: 'library', arguments: {} }),
        call({ name: 'survey_veins', arguments: {} }),
        call({ name: 'search', arguments: { q: 'vanity of vanities', all_results: true } }),
        call({ name: 'fetch', arguments: { isa: 'nope' } }),
        client.listTools(),
        call({ name: 'search', arguments: { q: 'new heaven and a new earth' } }),
        call({ name: 'library', arguments: {} }),
      ];
      const results = await Promise.all(calls);
      assert.equal(text(results[4]), '400 malformed isa');
      for (const i of [0, 1, 2, 3, 6, 7]) okJson(results[i]);
      assert.equal(results[5].tools.length, 4);
    });
  });
}

describe('tool failures over stdio', () => {
  it('a backend failure is a tool error and the connection goes on', async () => {
    const client = await connect('v1');
    try {
      await sandbox.faults({
        path: `/v1/tenants/${tenant}/library`, method: 'GET',
        responses: [{ status: 404, json: { error: 'nope' } }],
      });
      const failed = await client.callTool({ name: 'library', arguments: {} });
      assert.equal(failed.isError, true);
      assert.match(text(failed), /^client: /);
      okJson(await client.callTool({ name: 'library', arguments: {} }));
    } finally {
      await client.close();
    }
  });

  it('a contour search without a progress token sends no notification', async () => {
    const server = new RawServer(sandbox.env());
    await server.initialize();
    const answer = await server.request(1, 'tools/call', { name: 'search', arguments: { q: 'the word was God' } });
    assert.equal(answer.id, 1, JSON.stringify(answer).slice(0, 200));
    assert.equal(answer.result.isError, false);
    server.send(JSON.stringify({
      jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'search', arguments: { q: 'the word was God' }, _meta: { progressToken: 'p-2' } },
    }));
    const note = await server.next();
    assert.equal(note.method, 'notifications/progress');
    assert.equal(note.params.progressToken, 'p-2');
    assert.equal((await server.next()).id, 2);
    const [status] = await server.close();
    assert.equal(status, 0);
  });
});

describe('cancellation over stdio', () => {
  const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
  const queries = `/v1/tenants/${tenant}/queries`;

  it('a cancelled search is never answered and the next call is answered at once', async () => {
    const server = new RawServer(sandbox.env());
    await server.initialize();
    await sandbox.clearLog();
    await sandbox.faults({ path: queries, method: 'POST', responses: [{ kind: 'pass', delay_ms: 3000 }] });
    server.send(JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'tools/call',
      params: { name: 'search', arguments: { q: 'in the beginning', all_results: true } },
    }));
    // Cancel once the backend holds the request, so that the call is really running.
    while ((await sandbox.log(queries)).length === 0) await sleep(20);
    server.send(JSON.stringify({
      jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1, reason: 'user' },
    }));
    const next = await server.request(2, 'tools/call', { name: 'library', arguments: {} });
    assert.equal(next.id, 2, JSON.stringify(next).slice(0, 200));
    assert.equal(next.result.isError, false);
    // The backend's answer comes after the next call's, and still nothing is sent for the search.
    assert.equal((await sandbox.log(queries))[0].status, null, 'the search answered before it was cancelled');
    while ((await sandbox.log(queries))[0].status === null) await sleep(50);
    const after = await server.request(3, 'ping');
    assert.equal(after.id, 3, JSON.stringify(after).slice(0, 200));
    const [status] = await server.close();
    assert.equal(status, 0);
    for (let m = await server.next(); m; m = await server.next()) assert.notEqual(m.id, 1, JSON.stringify(m));
  });

  it('progress on a 2024-11-05 connection carries no message', async () => {
    for (const [version, hasMessage] of [['2024-11-05', false], ['2025-03-26', true]]) {
      const server = new RawServer(sandbox.env());
      await server.initialize(version);
      server.send(JSON.stringify({
        jsonrpc: '2.0', id: 1, method: 'tools/call',
        params: { name: 'search', arguments: { q: 'the word was God' }, _meta: { progressToken: 9 } },
      }));
      const note = await server.next();
      assert.equal(note.method, 'notifications/progress', JSON.stringify(note).slice(0, 200));
      assert.equal('message' in note.params, hasMessage, `${version}: ${JSON.stringify(note.params)}`);
      assert.equal((await server.next()).id, 1);
      await server.close();
    }
  });
});
