// Metered tool calls through `larch_mcp serve`: trial allowances, usage counting, the serving caps
// and their neighbour redaction, token changes between the Bearer gate and the tool, the quota
// exempt tenants, a missing catalog, DynamoDB going away and coming back, and hostile
// Authorization headers. The backend is the sandbox on the whole King James corpus; accounts,
// usage and work graphs live in dynalite, reached through a proxy that lets a test act between two
// of the server's table requests.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startDynamoProxy } from '../support/dynamo_proxy.mjs';
import { TABLES } from '../support/tables.mjs';
import { fullCorpus, startSandbox } from './helpers.mjs';
import {
  newToken, rawMcpSession, rawRequest, startDynamo, startServe, tokenKey,
} from './http_helpers.mjs';

const tenant = 'theological-studies';
const exemptTenant = 'kestrel';
const info = { name: 'larch-e2e-metered', version: '0.0.1' };
const queriesPath = `/v1/tenants/${tenant}/queries`;
const lookupPath = `/v1/tenants/${tenant}/blocks/lookup`;
const libraryPath = `/v1/tenants/${tenant}/library`;

// --- the corpus the sandbox serves -----------------------------------------------------------

const corpus = JSON.parse(readFileSync(fullCorpus, 'utf8'));
const workByName = new Map(corpus.works.map((w) => [w.name, w]));
const blockByKey = new Map(corpus.blocks.map((b) => [`${b.qid}:${b.block_id}`, b]));

// Block `id` of the named work, with its word count as the host counts words.
function block(work, id) {
  const w = workByName.get(work);
  const b = blockByKey.get(`${w.qid}:${id}`);
  assert.ok(b, `${work} has no block ${id}`);
  return { ...b, words: b.verses.join(' ').split(/\s+/).filter(Boolean).length, work: w };
}

const sum = (xs) => xs.reduce((a, b) => a + b, 0);

// The most served blocks in one connected run of a stored graph, linked as the caps link them: a
// link to a block never served still joins the blocks on both sides of it.
function longestRun(nodes) {
  const edges = new Map();
  const link = (a, b) => {
    if (!edges.has(a)) edges.set(a, new Set());
    if (!edges.has(b)) edges.set(b, new Set());
    edges.get(a).add(b);
    edges.get(b).add(a);
  };
  for (const n of nodes) {
    if (!edges.has(n.canonical)) edges.set(n.canonical, new Set());
    if (n.prev) link(n.canonical, n.prev);
    if (n.next) link(n.canonical, n.next);
  }
  const served = new Set(nodes.map((n) => n.canonical));
  const seen = new Set();
  let longest = 0;
  for (const start of served) {
    if (seen.has(start)) continue;
    let count = 0;
    const queue = [start];
    seen.add(start);
    while (queue.length) {
      const v = queue.shift();
      if (served.has(v)) count += 1;
      for (const u of edges.get(v)) if (!seen.has(u)) { seen.add(u); queue.push(u); }
    }
    longest = Math.max(longest, count);
  }
  return longest;
}

// --- peers ------------------------------------------------------------------------------------

let sandbox;
let dynamo;
let proxy;
let server;
// Every token sent and the output of every server started; checked together at the end.
const usedTokens = [];
const serverLogs = [];

function account(label, { trial = false } = {}) {
  const token = newToken(label);
  usedTokens.push(token);
  const canonical = `${trial ? 'trial:' : 'user-'}${label}-${token.slice(-8)}`;
  return { token, canonical };
}

function meteredEnv(extra = {}) {
  return {
    ...sandbox.env({ TENANT_ID: tenant }), ...dynamo.env({ endpoint: proxy.url }), SPDLOG_LEVEL: 'trace', ...extra,
  };
}

before(async () => {
  sandbox = await startSandbox([tenant, exemptTenant], { corpus: fullCorpus });
  dynamo = await startDynamo();
  proxy = await startDynamoProxy(dynamo.url);
  server = await startServe(meteredEnv());
});

after(async () => {
  await server?.close();
  await proxy?.close();
  await dynamo?.close();
  await sandbox?.close();
});

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client(info);
  await client.connect(transport);
  return client;
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

// The parsed answer of a successful search or fetch.
function answerOf(result) {
  assert.equal(result.isError, false, textOf(result));
  return JSON.parse(textOf(result));
}

// The error text of a failed call.
function errorOf(result) {
  assert.equal(result.isError, true, `expected a failed call, got ${textOf(result).slice(0, 200)}`);
  return textOf(result);
}

// The same two for a call made on a raw session, which must have been answered with HTTP 200.
function rawAnswerOf(r) {
  assert.equal(r.status, 200, `HTTP ${r.status}: ${r.body.slice(0, 200)}`);
  return answerOf(r.answer.result);
}

function rawErrorOf(r) {
  assert.equal(r.status, 200, `HTTP ${r.status}: ${r.body.slice(0, 200)}`);
  return errorOf(r.answer.result);
}

async function lifetimeUses(canonical) {
  const row = await dynamo.subscription(canonical);
  return row?.lifetime_uses ? Number(row.lifetime_uses.N) : null;
}

async function callsRemaining(who) {
  const item = await dynamo.getToken(who.token, who.canonical);
  return item ? Number(item.calls_remaining.N) : null;
}

function thisMonth() {
  const now = new Date();
  return now.getUTCFullYear() * 100 + now.getUTCMonth() + 1;
}

// The requests the sandbox received on a path since its log was last cleared.
async function backendCalls(pathName) {
  return (await sandbox.log(pathName)).length;
}

// --- trial allowances -------------------------------------------------------------------------

describe('a trial token', () => {
  it('spends nothing on the catalog, the survey or a malformed address, and one unit per fetch past the address check', async () => {
    const trial = account('trial-free', { trial: true });
    await dynamo.putToken(trial.token, trial.canonical, { calls: 4 });
    const client = await connect(server.mcpUrl, trial.token);

    answerOf(await client.callTool({ name: 'library', arguments: {} }));
    answerOf(await client.callTool({ name: 'survey_veins', arguments: { rows: 2 } }));
    assert.equal(await callsRemaining(trial), 4);

    for (const isa of ['isa_v1:', 'isa_v2:3e1af03bf548bd4b03f6b136225c74de:0:b643cc008f8197e0', 'not an address']) {
      assert.equal(errorOf(await client.callTool({ name: 'fetch', arguments: { isa } })), '400 malformed isa', isa);
    }
    assert.equal(await callsRemaining(trial), 4);

    // Well formed but unknown to the service: the lookup fails after the unit was spent.
    const unknown = `isa_v1:${workByName.get('Genesis').qid}:999999:${corpus.owner}`;
    assert.match(errorOf(await client.callTool({ name: 'fetch', arguments: { isa: unknown } })), /^client: /);
    assert.equal(await callsRemaining(trial), 3);

    const served = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: block('Psalms', 10).isa } }));
    assert.equal(served.attribution.mcp_caller, `pat:${trial.canonical}`);
    assert.equal(await callsRemaining(trial), 2);
    // A trial caller spends its allowance instead of being counted.
    assert.equal(await dynamo.subscription(trial.canonical), null);
    await client.close();
  });

  it('with allowance n answers exactly n of n + k concurrent searches', async () => {
    const n = 3;
    const k = 4;
    const trial = account('trial-race', { trial: true });
    await dynamo.putToken(trial.token, trial.canonical, { calls: n });
    const client = await connect(server.mcpUrl, trial.token);
    await sandbox.clearLog();

    const outcomes = await Promise.allSettled(Array.from({ length: n + k }, () =>
      client.callTool({ name: 'search', arguments: { q: 'light darkness', all_results: true } })));
    let answered = 0;
    let refused = 0;
    for (const o of outcomes) {
      if (o.status === 'rejected') {
        // Once the last unit deleted the token, the gate itself turns the request away.
        assert.equal(o.reason.code, 401, String(o.reason));
        refused += 1;
      } else if (o.value.isError) {
        assert.equal(textOf(o.value), '401 unauthorized');
        refused += 1;
      } else {
        const answer = answerOf(o.value);
        assert.equal(answer.attribution.mcp_caller, `pat:${trial.canonical}`);
        assert.ok(answer.results.length > 0);
        answered += 1;
      }
    }
    assert.deepEqual({ answered, refused }, { answered: n, refused: k });
    // Refused calls never reached the backend; the spent token is gone.
    assert.equal(await backendCalls(queriesPath), n);
    assert.equal(await dynamo.getToken(trial.token, trial.canonical), null);
    assert.equal(await dynamo.subscription(trial.canonical), null);
    await assert.rejects(client.callTool({ name: 'library', arguments: {} }), (e) => e.code === 401);
    await client.close().catch(() => {});
  });
});

// --- usage counting ---------------------------------------------------------------------------

describe('a metered account', () => {
  it('counts one use per search and per newly served fetched block, also when the backend then fails', async () => {
    const user = account('meter');
    await dynamo.putToken(user.token, user.canonical);
    const client = await connect(server.mcpUrl, user.token);

    const search = answerOf(await client.callTool({ name: 'search', arguments: { q: 'light darkness' } }));
    assert.equal(search.attribution.mcp_caller, `pat:${user.canonical}`);
    const row = await dynamo.subscription(user.canonical);
    assert.deepEqual(
      { tier: row.tier?.S, period: row.period_start?.N, uses: row.lifetime_uses?.N },
      { tier: 'free', period: String(thisMonth()), uses: '1' },
    );

    const fresh = block('Proverbs', 40);
    const first = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: fresh.isa } }));
    assert.equal(first.attribution.mcp_caller, `pat:${user.canonical}`);
    assert.equal(first.results[0].quote, fresh.verses.join(' '));
    assert.equal(await lifetimeUses(user.canonical), 2);

    // Fetching it again serves it again, for free.
    answerOf(await client.callTool({ name: 'fetch', arguments: { isa: fresh.isa } }));
    assert.equal(await lifetimeUses(user.canonical), 2);

    // A block that failed verification is served without text and costs nothing.
    const unverified = block('Proverbs', 5);
    assert.equal(unverified.verification, 'failed');
    const bad = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: unverified.isa } }));
    assert.equal(bad.results[0].quotable, false);
    assert.equal(await lifetimeUses(user.canonical), 2);

    // The search is counted before the backend is asked, so a failing backend still costs one.
    await sandbox.faults({ path: queriesPath, responses: [{ status: 500, json: { error: 'down' } }] });
    const failedSearch = errorOf(await client.callTool({ name: 'search', arguments: { q: 'light', all_results: true } }));
    assert.match(failedSearch, /^client: /);
    assert.equal(await lifetimeUses(user.canonical), 3);

    // A fetch is charged only for a block it served.
    await sandbox.faults({ path: lookupPath, responses: [{ status: 500, json: { error: 'down' } }] });
    assert.match(errorOf(await client.callTool({ name: 'fetch', arguments: { isa: block('Proverbs', 44).isa } })), /^client: /);
    assert.equal(await lifetimeUses(user.canonical), 3);
    await client.close();
  });

  it('keeps the stored tier and meters only the tiers that count uses', async () => {
    const rows = [
      { tier: 'supporter', uses: 1 },
      { tier: 'patron', uses: null },
      { tier: '49', uses: null },
      { tier: 'gold', uses: 1 },
    ];
    for (const row of rows) {
      const user = account(`tier-${row.tier}`);
      await dynamo.putToken(user.token, user.canonical);
      await dynamo.call('PutItem', {
        TableName: TABLES.subscriptions, Item: { facebook_id: { S: user.canonical }, tier: { S: row.tier } },
      });
      const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${user.token}`]]);
      rawAnswerOf(await session.call('search', { q: 'shepherd', all_results: true }));
      const stored = await dynamo.subscription(user.canonical);
      assert.equal(stored.tier.S, row.tier, row.tier);
      assert.equal(stored.period_start?.N, String(thisMonth()), row.tier);
      assert.equal(stored.lifetime_uses ? Number(stored.lifetime_uses.N) : null, row.uses, row.tier);
    }
  });
});

// --- serving caps -----------------------------------------------------------------------------

describe('the serving caps', () => {
  it('after A and B, a search returning C then D serves C with its next link hidden and D without text', async () => {
    const user = account('redact');
    await dynamo.putToken(user.token, user.canonical);
    const client = await connect(server.mcpUrl, user.token);
    const [A, B, C, D] = [22, 23, 24, 25].map((id) => block('Genesis', id));
    // The fixture's premise: one chapter, verified text, and the work's sample limits far away.
    assert.equal(new Set([A.page, B.page, C.page, D.page]).size, 1);
    assert.ok([A, B, C, D].every((b) => b.verification === 'passed'));
    assert.ok(A.work.catalog.sample_words > sum([A, B, C, D].map((b) => b.words)));

    answerOf(await client.callTool({ name: 'fetch', arguments: { isa: A.isa } }));
    const b = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: B.isa } }));
    // A run of three is still allowed: B's way to C stays open.
    assert.equal(b.results[0].next_isa?.canonical, C.isa);

    const search = answerOf(await client.callTool({
      name: 'search', arguments: { q: 'irad mehujael jubal', all_results: true },
    }));
    assert.deepEqual(search.results.map((p) => p.isa.canonical), [C.isa, D.isa]);
    const [c, d] = search.results;
    assert.equal(c.quote, C.verses.join(' '));
    assert.equal(c.receipt.quote, C.verses.join(' '));
    assert.equal(c.next_isa, undefined);
    assert.equal(c.receipt.forensics.next_isa ?? null, null);
    assert.equal(c.receipt.forensics.document_next_available, false);
    assert.equal(c.receipt.forensics.expand_disabled_reason, 'copyright limit reached');
    assert.equal(c.prev_isa.canonical, B.isa);
    assert.equal(c.receipt.forensics.document_prev_available, true);
    assert.equal(d.rank, 2);
    assert.equal(d.quote, '');
    assert.equal(d.receipt.quote, '');
    assert.equal(d.verify_payload.quote, '');

    const graph = await dynamo.graph(user.canonical, A.qid);
    assert.deepEqual(graph.nodes.map((n) => n.canonical), [A.isa, B.isa, C.isa]);
    assert.equal(graph.version, 3);
    assert.equal(await lifetimeUses(user.canonical), 3);

    assert.equal(errorOf(await client.callTool({ name: 'fetch', arguments: { isa: D.isa } })),
      '403 copyright limit reached: run length');
    // Served before, so served again, still without the way onward, and not charged.
    const again = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: C.isa } }));
    assert.equal(again.results[0].quote, C.verses.join(' '));
    assert.equal(again.results[0].next_isa, undefined);
    assert.equal(await lifetimeUses(user.canonical), 3);
    assert.equal((await dynamo.graph(user.canonical, A.qid)).version, 3);
    await client.close();
  });

  it('caps words and pages by the catalog sample limits, and a work the catalog lacks at 800 words', async () => {
    const cases = [
      {
        name: 'catalog words', work: 'Obadiah', ids: [0, 1], refusal: 'sample.words',
        premise: (bs, cat) => bs[0].words <= cat.sample_words && sum(bs.map((x) => x.words)) > cat.sample_words,
      },
      {
        name: 'catalog pages', work: '1 Thessalonians', ids: [2, 3], refusal: 'sample.pages',
        premise: (bs, cat) => cat.sample_pages === 1 && bs[0].page !== bs[1].page
          && sum(bs.map((x) => x.words)) <= cat.sample_words,
      },
      {
        // A run of five is within a supporter's reach, so only the words can refuse the fifth.
        name: 'default words', work: 'Daniel', ids: [29, 30, 31, 32, 33], refusal: 'sample.words', tier: 'supporter',
        premise: (bs, cat) => cat === null && sum(bs.slice(0, -1).map((x) => x.words)) <= 800
          && sum(bs.map((x) => x.words)) > 800,
      },
    ];
    const library = await (async () => {
      const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${(await tokenFor('catalog-reader')).token}`]]);
      return rawAnswerOf(await session.call('library'));
    })();
    for (const c of cases) {
      const blocks = c.ids.map((id) => block(c.work, id));
      const entry = library.books.find((bk) => bk.title === c.work) ?? null;
      assert.ok(c.premise(blocks, entry), `${c.name}: the fixture no longer fits`);
      assert.ok(blocks.every((x) => x.verification === 'passed'), c.name);
      const user = await tokenFor(`caps-${c.work.replace(/\s/g, '')}`, c.tier);
      const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${user.token}`]]);
      for (const [n, x] of blocks.entries()) {
        const r = await session.call('fetch', { isa: x.isa });
        if (n < blocks.length - 1) {
          assert.equal(rawAnswerOf(r).results[0].quote, x.verses.join(' '), `${c.name} block ${x.block_id}`);
        } else {
          assert.equal(rawErrorOf(r), `403 copyright limit reached: ${c.refusal}`, c.name);
        }
      }
      const graph = await dynamo.graph(user.canonical, blocks[0].qid);
      assert.deepEqual(graph.nodes.map((nd) => nd.canonical), blocks.slice(0, -1).map((x) => x.isa), c.name);
      assert.deepEqual(graph.nodes.map((nd) => nd.words), blocks.slice(0, -1).map((x) => x.words), c.name);
      assert.equal(await lifetimeUses(user.canonical), blocks.length - 1, c.name);
    }
  });

  it('never stores a run longer than the tier allows when one caller fetches neighbours at once', async () => {
    const user = await tokenFor('race');
    const work = 'Genesis';
    for (const start of [100, 110, 130]) {
      const blocks = Array.from({ length: 8 }, (_, n) => block(work, start + n));
      assert.ok(blocks.every((x) => x.verification === 'passed'));
      const sessions = await Promise.all(blocks.map(() =>
        rawMcpSession(server.port, [['Authorization', `Bearer ${user.token}`]])));
      const results = await Promise.all(blocks.map((x, n) => sessions[n].call('fetch', { isa: x.isa })));
      const served = [];
      for (const [n, r] of results.entries()) {
        assert.equal(r.status, 200, r.body);
        const result = r.answer.result;
        if (!result.isError) served.push(blocks[n].isa);
        else assert.match(rawErrorOf(r), /^403 copyright limit reached: run length$|^reconstruction backend unavailable$/);
      }
      assert.ok(served.length > 0, 'no fetch was served');
      const graph = await dynamo.graph(user.canonical, blocks[0].qid);
      const inRange = graph.nodes.filter((nd) => blocks.some((x) => x.isa === nd.canonical));
      assert.ok(longestRun(inRange) <= 3, `a run of ${longestRun(inRange)} was stored: ${inRange.map((nd) => nd.canonical.split(':')[2])}`);
      // What was served is exactly what was recorded.
      assert.deepEqual(inRange.map((nd) => nd.canonical).sort(), served.sort());
    }
  });
});

// An account with its token in the table, optionally with a stored tier.
async function tokenFor(label, tier) {
  const user = account(label);
  await dynamo.putToken(user.token, user.canonical);
  if (tier) {
    await dynamo.call('PutItem', {
      TableName: TABLES.subscriptions, Item: { facebook_id: { S: user.canonical }, tier: { S: tier } },
    });
  }
  return user;
}

// --- the token changes between the gate and the tool ----------------------------------------

// Arms the proxy to change a token's item right after the table answered its first read.
function afterFirstTokenRead(who, change) {
  const key = tokenKey(who.token);
  return proxy.arm({
    match: (r) => r.target === 'Query' && r.table === TABLES.tokens && JSON.stringify(r.payload).includes(key),
    after: change,
  });
}

describe('a token that changes between the gate and the tool', () => {
  const tokenItemKey = (who) => ({ canonical_id: { S: who.canonical }, sk: { S: tokenKey(who.token) } });
  const cases = [
    { name: 'revoked', change: (who) => dynamo.deleteToken(who.token, who.canonical) },
    {
      name: 'expired', change: (who) => dynamo.call('UpdateItem', {
        TableName: TABLES.tokens, Key: tokenItemKey(who), UpdateExpression: 'SET expires_at = :t',
        ExpressionAttributeValues: { ':t': { S: '1000000000' } },
      }),
    },
    {
      name: 'deactivated', change: (who) => dynamo.call('UpdateItem', {
        TableName: TABLES.tokens, Key: tokenItemKey(who), UpdateExpression: 'SET #s = :s',
        ExpressionAttributeNames: { '#s': 'status' }, ExpressionAttributeValues: { ':s': { S: 'suspended' } },
      }),
    },
  ];
  for (const trial of [false, true]) {
    for (const c of cases) {
      it(`${trial ? 'trial' : 'metered'}, ${c.name}: the call answers 401 unauthorized and spends nothing`, async () => {
        const who = account(`mid-${c.name}`, { trial });
        const put = () => dynamo.putToken(who.token, who.canonical, trial ? { calls: 5 } : {});
        await put();
        const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
        for (const [tool, args] of [['search', { q: 'light' }], ['fetch', { isa: block('Ruth', 3).isa }]]) {
          // The same call goes through while the token stays as it is.
          await put();
          rawAnswerOf(await session.call(tool, args));
          // Then the gate's read is answered and the token changes right after it.
          await put();
          const usesBefore = await lifetimeUses(who.canonical);
          await sandbox.clearLog();
          const disarm = afterFirstTokenRead(who, () => c.change(who));
          const r = await session.call(tool, args);
          disarm();
          assert.equal(rawErrorOf(r), '401 unauthorized', tool);
          for (const p of [queriesPath, `/v1/tenants/${tenant}/family-shortlist`, lookupPath]) {
            assert.equal(await backendCalls(p), 0, `${tool} reached ${p}`);
          }
          assert.equal(await lifetimeUses(who.canonical), usesBefore, tool);
          const item = await dynamo.getToken(who.token, who.canonical);
          if (c.name === 'revoked' || (trial && c.name === 'expired')) {
            // An expired trial token is removed by the read that finds it.
            assert.equal(item, null, tool);
          } else {
            assert.ok(item, tool);
            if (trial) assert.equal(item.calls_remaining.N, '5', tool);
          }
        }
      });
    }
  }
});

// --- a quota exempt tenant --------------------------------------------------------------------

describe('a quota exempt tenant', () => {
  let exempt;
  before(async () => {
    const env = { ...sandbox.env({ TENANT_ID: exemptTenant }), ...dynamo.env({ endpoint: proxy.url }), SPDLOG_LEVEL: 'trace' };
    delete env.MCP_SUBSCRIPTIONS_TABLE;
    exempt = await startServe(env);
  });
  after(async () => {
    serverLogs.push(['exempt', await exempt.close()]);
  });

  it('counts nothing, caps nothing and keeps no work graph', async () => {
    const user = account('exempt');
    await dynamo.putToken(user.token, user.canonical);
    const client = await connect(exempt.mcpUrl, user.token);
    // Six neighbours in a row: longer than any tier's run.
    const blocks = [40, 41, 42, 43, 44, 45].map((id) => block('Genesis', id));
    assert.ok(blocks.every((x) => x.verification === 'passed'));
    for (const x of blocks) {
      const answer = answerOf(await client.callTool({ name: 'fetch', arguments: { isa: x.isa } }));
      const packet = answer.results[0];
      assert.equal(answer.attribution.mcp_caller, `pat:${user.canonical}`);
      assert.equal(packet.quote, x.verses.join(' '));
      assert.equal(packet.next_isa?.canonical, x.next_isa);
      assert.equal(packet.receipt.forensics.expand_disabled_reason ?? null, null);
    }
    const search = answerOf(await client.callTool({ name: 'search', arguments: { q: 'irad mehujael jubal', all_results: true } }));
    assert.ok(search.results.every((p) => p.quote !== ''));
    assert.equal(await dynamo.subscription(user.canonical), null);
    const graphs = (await dynamo.scan(TABLES.reconstruction)).filter((i) => i.canonical_id.S === user.canonical);
    assert.deepEqual(graphs, []);
    await client.close();
  });

  it('still spends a trial allowance', async () => {
    const trial = account('exempt-trial', { trial: true });
    await dynamo.putToken(trial.token, trial.canonical, { calls: 3 });
    const session = await rawMcpSession(exempt.port, [['Authorization', `Bearer ${trial.token}`]]);
    rawAnswerOf(await session.call('search', { q: 'shepherd', all_results: true }));
    assert.equal(await callsRemaining(trial), 2);
  });
});

// --- the catalog cannot be fetched ------------------------------------------------------------

describe('without a catalog', () => {
  let lonely;
  before(async () => {
    // A process of its own: the catalog cache of a process that fetched it stays fresh for minutes.
    lonely = await startServe(meteredEnv());
  });
  after(async () => {
    await sandbox.clearFaults();
    serverLogs.push(['no catalog', await lonely.close()]);
  });

  it('search serves every block without text and is counted, fetch fails and is not', async () => {
    const user = account('nocatalog');
    await dynamo.putToken(user.token, user.canonical);
    await sandbox.faults({ path: libraryPath, responses: Array.from({ length: 50 }, () => ({ status: 500, json: { error: 'down' } })) });
    const client = await connect(lonely.mcpUrl, user.token);

    const search = answerOf(await client.callTool({ name: 'search', arguments: { q: 'light darkness', all_results: true } }));
    assert.ok(search.results.length > 0);
    for (const p of search.results) {
      assert.equal(p.quote, '');
      assert.equal(p.receipt.quote, '');
    }
    assert.equal(await lifetimeUses(user.canonical), 1);
    const isa = block('Genesis', 10).isa;
    assert.equal(errorOf(await client.callTool({ name: 'fetch', arguments: { isa } })), 'library backend unavailable');
    assert.equal(await lifetimeUses(user.canonical), 1);
    const graphs = (await dynamo.scan(TABLES.reconstruction)).filter((i) => i.canonical_id.S === user.canonical);
    assert.deepEqual(graphs, []);
    assert.match(lonely.output().stderr, /library fetch failed/);

    // The next call after the catalog is back refreshes it and serves with text.
    await sandbox.clearFaults();
    const back = answerOf(await client.callTool({ name: 'fetch', arguments: { isa } }));
    assert.equal(back.results[0].quote, block('Genesis', 10).verses.join(' '));
    assert.equal(await lifetimeUses(user.canonical), 2);
    await client.close();
  });
});

// --- DynamoDB goes away -----------------------------------------------------------------------

describe('when DynamoDB goes away', () => {
  let tables;
  let front;
  let host;
  let port;
  before(async () => {
    tables = await startDynamo();
    port = tables.port;
    front = await startDynamoProxy(tables.url);
    host = await startServe({
      ...sandbox.env({ TENANT_ID: tenant }), ...tables.env({ endpoint: front.url }), SPDLOG_LEVEL: 'trace',
    });
  });
  after(async () => {
    serverLogs.push(['tables down', await host.close()]);
    await front.close();
    await tables.close();
  });

  // Stops the tables right after the request matched by `match`, before the server reads the
  // answer; `skip` earlier matches go through untouched.
  function stopAfter(match, skip = 0) {
    let left = skip;
    front.arm({
      once: false,
      match,
      after: async () => {
        if (left-- > 0) return;
        front.disarmAll();
        await tables.close();
      },
    });
  }

  async function restart(who) {
    tables = await startDynamo({ port });
    await tables.putToken(who.token, who.canonical);
  }

  const tokenRead = (who) => (r) => r.target === 'Query' && r.table === TABLES.tokens
    && JSON.stringify(r.payload).includes(tokenKey(who.token));
  const tableRead = (table, target) => (r) => r.table === table && r.target === target;

  it('fails the call with the store texts, keeps serving, and works again once the tables are back', async () => {
    const who = account('tables');
    await tables.putToken(who.token, who.canonical);
    const auth = [['Authorization', `Bearer ${who.token}`]];
    const session = await rawMcpSession(host.port, auth);
    const isa = block('Ruth', 2).isa;
    const cases = [
      {
        name: 'gone before the usage is recorded', tool: 'search', args: { q: 'light', all_results: true },
        stop: () => stopAfter(tokenRead(who), 1),
        expect: (r) => assert.equal(rawErrorOf(r), 'quota backend unavailable'),
        backend: 0,
      },
      {
        name: 'gone before the work graph is read', tool: 'fetch', args: { isa },
        stop: () => stopAfter(tableRead(TABLES.subscriptions, 'GetItem')),
        expect: (r) => assert.equal(rawErrorOf(r), 'reconstruction backend unavailable'),
      },
      {
        // Search keeps going without the graph: the blocks come back without their text.
        name: 'gone once the tier is read', tool: 'search', args: { q: 'boaz gleaned', all_results: true },
        stop: () => stopAfter(tableRead(TABLES.subscriptions, 'GetItem'), 1),
        expect: (r) => {
          const answer = rawAnswerOf(r);
          assert.equal(answer.results.length, 10);
          assert.ok(answer.results.every((p) => p.verification_status === 'passed'));
          assert.ok(answer.results.every((p) => p.quote === '' && p.receipt.quote === ''));
        },
      },
      {
        // An unverified block is let through unjudged, and then its links cannot be checked.
        name: 'gone once the tier is read, with an unverified block', tool: 'search',
        args: { q: 'naomi moab', all_results: true },
        stop: () => stopAfter(tableRead(TABLES.subscriptions, 'GetItem'), 1),
        expect: (r) => assert.equal(rawErrorOf(r), 'reconstruction backend unavailable'),
      },
    ];
    for (const c of cases) {
      // The tables work: the call is served.
      rawAnswerOf(await session.call(c.tool, c.args));
      await sandbox.clearLog();
      c.stop();
      c.expect(await session.call(c.tool, c.args));
      if (c.backend !== undefined) assert.equal(await backendCalls(queriesPath), c.backend, c.name);

      // Still alive; the gate now finds nobody.
      assert.equal(host.child.exitCode, null, c.name);
      assert.equal((await fetch(`${host.base}/health`)).status, 200, c.name);
      const gated = await session.call(c.tool, c.args);
      assert.equal(gated.status, 401, c.name);
      assert.equal(gated.body, 'unauthorized', c.name);

      await restart(who);
      rawAnswerOf(await session.call(c.tool, c.args));
      if (c.tool === 'fetch') {
        const graph = await tables.graph(who.canonical, block('Ruth', 2).qid);
        assert.deepEqual(graph.nodes.map((n) => n.canonical), [isa], c.name);
      }
      assert.equal(Number((await tables.subscription(who.canonical)).lifetime_uses.N), 1, c.name);
    }
    assert.match(host.output().stderr, /subscriptions (tier read|debit) failed/);
    assert.match(host.output().stderr, /reconstruction get failed/);
  });
});

// --- hostile Authorization headers ------------------------------------------------------------

const jsonHeaders = [['Accept', 'application/json, text/event-stream'], ['Content-Type', 'application/json']];
const initializeBody = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: info },
});

describe('Authorization headers', () => {
  it('spells the same token alike at the gate and in the tool', async () => {
    const user = account('forms');
    // A blank inside the token is part of it.
    user.token = `${user.token.slice(0, 10)} ${user.token.slice(10)}`;
    usedTokens.push(user.token);
    await dynamo.putToken(user.token, user.canonical);
    const forms = [`Bearer ${user.token}`, `bearer ${user.token}`, `BEARER\t${user.token}`, `   Bearer    ${user.token}  `];
    for (const [n, form] of forms.entries()) {
      const session = await rawMcpSession(server.port, [['Authorization', form]]);
      assert.equal(session.status, 200, JSON.stringify(n));
      const answer = rawAnswerOf(await session.call('search', { q: 'shepherd', all_results: true }));
      assert.equal(answer.attribution.mcp_caller, `pat:${user.canonical}`, `form ${n}`);
      assert.equal(await lifetimeUses(user.canonical), n + 1);
    }
  });

  it('takes only the first of repeated Authorization headers, at the gate and in the tool', async () => {
    const first = account('first');
    const second = account('second');
    const trial = account('first-trial', { trial: true });
    await dynamo.putToken(first.token, first.canonical);
    await dynamo.putToken(second.token, second.canonical);
    await dynamo.putToken(trial.token, trial.canonical, { calls: 3 });

    const both = await rawMcpSession(server.port,
      [['Authorization', `Bearer ${first.token}`], ['Authorization', `Bearer ${second.token}`]]);
    const r = rawAnswerOf(await both.call('search', { q: 'shepherd', all_results: true }));
    assert.equal(r.attribution.mcp_caller, `pat:${first.canonical}`);
    assert.equal(await lifetimeUses(first.canonical), 1);
    assert.equal(await dynamo.subscription(second.canonical), null);

    // A trial token first: its allowance pays, the account behind it is not counted.
    const trialFirst = await rawMcpSession(server.port,
      [['Authorization', `Bearer ${trial.token}`], ['Authorization', `Bearer ${second.token}`]]);
    const t = rawAnswerOf(await trialFirst.call('search', { q: 'shepherd', all_results: true }));
    assert.equal(t.attribution.mcp_caller, `pat:${trial.canonical}`);
    assert.equal(await callsRemaining(trial), 2);
    assert.equal(await dynamo.subscription(second.canonical), null);
  });

  it('shuts the door on a first Authorization header that lets nobody in, whatever follows it', async () => {
    const second = account('behind');
    await dynamo.putToken(second.token, second.canonical);
    for (const lead of ['Basic eDp5', 'Bearer', `Bearer ${newToken('nobody')}`]) {
      const refused = await rawRequest(server.port, {
        headers: [['Authorization', lead], ['Authorization', `Bearer ${second.token}`], ...jsonHeaders],
        body: initializeBody,
      });
      assert.equal(refused.status, 401, lead);
      assert.equal(refused.body, 'unauthorized', lead);
    }
    assert.equal(await dynamo.subscription(second.canonical), null);
  });

  it('refuses tokens with bytes outside visible ASCII, storing nothing', async () => {
    // Bytes above 127 are legal in a header, so the gate sees them and turns them away; control
    // bytes make the head itself malformed, and the HTTP layer may refuse it first.
    const gate = { status: 401, body: 'unauthorized' };
    const malformed = { status: 400, body: 'Bad Request: bad value\n' };
    const cases = [
      { name: 'latin letter', token: (t) => `${t}\u00e9`, answers: [gate] },
      { name: 'no-break space', token: (t) => `\u00a0${t}`, answers: [gate] },
      { name: 'control', token: (t) => `${t}\u0001x`, answers: [gate, malformed] },
      { name: 'delete', token: (t) => `${t}\u007f`, answers: [gate, malformed] },
      { name: 'escape', token: (t) => `${t}\u001b[0m`, answers: [gate, malformed] },
    ];
    const rowsBefore = (await dynamo.scan(TABLES.subscriptions)).length;
    for (const c of cases) {
      const who = account(`odd-${c.name.replace(/\W/g, '')}`, { trial: true });
      who.token = c.token(who.token);
      usedTokens.push(who.token);
      // The token is known to the store: only its bytes keep it out.
      await dynamo.putToken(who.token, who.canonical, { calls: 2 });
      const r = await rawRequest(server.port, {
        headers: [['Authorization', Buffer.from(`Bearer ${who.token}`, 'utf8')], ...jsonHeaders],
        body: initializeBody,
      });
      assert.ok(c.answers.some((a) => a.status === r.status && a.body === r.body),
        `${c.name}: ${r.status} ${JSON.stringify(r.body)}`);
      assert.equal(await callsRemaining(who), 2, c.name);
    }
    assert.equal((await dynamo.scan(TABLES.subscriptions)).length, rowsBefore);
  });

  it('takes a long token that fits the head and refuses a head beyond the limit with 431', async () => {
    const rowsBefore = (await dynamo.scan(TABLES.subscriptions)).length;
    // A long token that still fits the head is an ordinary token.
    const long = account('long');
    long.token = `${long.token}${'L'.repeat(40000)}`;
    usedTokens.push(long.token);
    await dynamo.putToken(long.token, long.canonical);
    const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${long.token}`]]);
    rawAnswerOf(await session.call('search', { q: 'shepherd', all_results: true }));
    assert.equal(await lifetimeUses(long.canonical), 1);

    // Past the head limit: 431, and the call it carried never ran.
    const padded = await session.call('search', { q: 'shepherd', all_results: true }, [
      ['Authorization', `Bearer ${long.token}`], ['X-Pad', 'p'.repeat(30000)],
      ['Accept', 'application/json, text/event-stream'], ['Content-Type', 'application/json'],
      ['Mcp-Session-Id', session.session], ['MCP-Protocol-Version', '2025-11-25'],
    ]);
    assert.equal(padded.status, 431);
    assert.equal(await lifetimeUses(long.canonical), 1);

    // The same for a token too long for any head.
    const huge = account('huge');
    huge.token = `${huge.token}${'H'.repeat(70000)}`;
    usedTokens.push(huge.token);
    await dynamo.putToken(huge.token, huge.canonical);
    const tooBig = await rawRequest(server.port, {
      headers: [['Authorization', `Bearer ${huge.token}`], ...jsonHeaders], body: initializeBody,
    });
    assert.equal(tooBig.status, 431);
    assert.equal(await dynamo.subscription(huge.canonical), null);
    assert.equal((await fetch(`${server.base}/health`)).status, 200);

    assert.equal((await dynamo.scan(TABLES.subscriptions)).length, rowsBefore + 1);
  });
});

// --- what the servers wrote -------------------------------------------------------------------

describe('server logs', () => {
  it('hold no token, token hash or token key', () => {
    const logs = [...serverLogs, ['metered', server.output()]];
    // The capture is not empty: the failures above were logged.
    assert.match(logs.map(([, out]) => out.stderr).join('\n'), /library fetch failed/);
    for (const [name, out] of logs) {
      const text = `${out.stdout}\n${out.stderr}`;
      for (const token of usedTokens) {
        const hex = createHash('sha256').update(token, 'utf8').digest('hex');
        assert.ok(!text.includes(token), `${name}: a token was written`);
        assert.ok(!text.includes(hex), `${name}: a token hash was written`);
        assert.ok(!text.includes(tokenKey(token)), `${name}: a token key was written`);
      }
    }
  });
});
