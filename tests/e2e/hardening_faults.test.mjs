// `larch_mcp serve` under a failing backend and failing tables, hit by many callers at once:
// every call must end with its error text in time, charge exactly what was spent, and lose or
// double no work-graph node; DynamoDB throttling and server faults are retried in the standard
// way, and the tables stopped and started again lose nothing. The figures are printed as test
// diagnostics for the README's "Hardening" section.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDynamoProxy } from '../support/dynamo_proxy.mjs';
import { TABLES } from '../support/tables.mjs';
import {
  account, blockByKey, captured, checkCapturedSecrets, corpus, dynamo, envFor, eventually, figure, lookupPath,
  pause, proxy, queriesPath, sandbox, server, serverLogs, timeoutSecs, usePeers,
} from './hardening_peers.mjs';
import { rawMcpSession, startDynamo, startServe, tokenKey } from './http_helpers.mjs';

usePeers();

// --- backend faults, many callers at once ----------------------------------------------------

// What one caller was served and spent, kept from the answers it got.
class Ledger {
  constructor(who) {
    this.who = who;
    this.spent = 0; // trial allowance units
    this.uses = 0; // counted uses of a metered account
    this.served = new Set(); // blocks served with text
  }

  // Books one tools/call outcome; `r` is what rawMcpSession's call resolved with.
  book(tool, r) {
    assert.equal(r.status, 200, `HTTP ${r.status}: ${r.body.slice(0, 200)}`);
    const { result } = r.answer;
    if (this.who.trial) this.spent += 1;
    else if (tool === 'search') this.uses += 1;
    if (result.isError) return result.content[0].text;
    const answer = JSON.parse(result.content[0].text);
    for (const p of answer.results) {
      if (p.quote === '') continue;
      if (tool === 'fetch' && !this.who.trial && !this.served.has(p.isa.canonical)) this.uses += 1;
      this.served.add(p.isa.canonical);
    }
    return null;
  }
}

// The work-graph nodes stored for a caller, over all works.
async function storedNodes(tables, canonical) {
  const items = (await tables.scan(TABLES.reconstruction)).filter((i) => i.canonical_id.S === canonical);
  return items.flatMap((i) => JSON.parse(i.nodes.S).map((n) => n.canonical));
}

// Checks the tables against what the answers served and spent: the allowance and the use count
// exactly as booked, and each served block stored once, nothing else.
async function checkLedgers(tables, ledgers, label, { allowance }) {
  for (const l of ledgers) {
    const name = `${label}: ${l.who.canonical}`;
    if (l.who.trial) {
      const item = await tables.getToken(l.who.token, l.who.canonical);
      assert.equal(Number(item.calls_remaining.N), allowance - l.spent, name);
      assert.equal(await tables.subscription(l.who.canonical), null, name);
    } else {
      const row = await tables.subscription(l.who.canonical);
      assert.equal(row?.lifetime_uses ? Number(row.lifetime_uses.N) : 0, l.uses, name);
    }
    const nodes = await storedNodes(tables, l.who.canonical);
    assert.equal(new Set(nodes).size, nodes.length, `${name}: a node was stored twice`);
    assert.deepEqual([...nodes].sort(), [...l.served].sort(), `${name}: stored and served differ`);
  }
}

const times = (n, answer) => Array.from({ length: n }, () => answer);

describe('backend faults with 16 callers at once', () => {
  const callers = 16;
  const allowance = 100;
  let ledgers;
  let sessions;
  // Each caller reads its own work, three blocks apart so no two of its blocks make a run.
  const works = corpus.works.filter((w) => w.block_count >= 40).slice(0, callers);
  let round = 0;
  const nextBlock = (n) => {
    const b = blockByKey.get(`${works[n].qid}:${3 * round}`);
    assert.ok(b, `${works[n].name} has no block ${3 * round}`);
    return b;
  };

  before(async () => {
    ledgers = [];
    sessions = [];
    for (let n = 0; n < callers; n += 1) {
      const who = account(`backend-${n}`, { trial: n % 2 === 1 });
      await dynamo.putToken(who.token, who.canonical, who.trial ? { calls: allowance } : {});
      ledgers.push(new Ledger(who));
      sessions.push(await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]));
    }
  });
  after(async () => {
    await sandbox.clearFaults();
  });

  const gateway = (status) => ({ status, json: { error: `gateway ${status}` } });
  const rounds = [
    {
      name: '503 on every attempt', tool: 'search', faults: times(3 * callers, gateway(503)),
      text: /^client: http 503: \{"error":"gateway 503"\}$/, backendCalls: 3 * callers,
    },
    {
      name: '502, 504 and 502 on every attempt', tool: 'fetch',
      faults: [...times(callers, gateway(502)), ...times(callers, gateway(504)), ...times(callers, gateway(502))],
      text: /^client: http 50[24]: \{"error":"gateway 50[24]"\}$/, backendCalls: 3 * callers,
    },
    {
      name: 'answers slower than the time-out', tool: 'search',
      faults: times(callers, { kind: 'pass', delay_ms: (timeoutSecs + 1.5) * 1000 }),
      text: /^client: transport: .*[Tt]imed? ?out/, backendCalls: callers, slow: true,
    },
    {
      name: 'answers slower than the time-out', tool: 'fetch',
      faults: times(callers, { kind: 'pass', delay_ms: (timeoutSecs + 1.5) * 1000 }),
      text: /^client: transport: .*[Tt]imed? ?out/, backendCalls: callers, slow: true,
    },
    {
      name: 'a body that is not JSON', tool: 'search',
      faults: times(callers, { body: '<html>bad gateway</html>', content_type: 'text/html' }),
      text: /^client: json: /, backendCalls: callers,
    },
    {
      name: 'truncated JSON', tool: 'fetch', faults: times(callers, { kind: 'malformed_json' }),
      text: /^client: json: /, backendCalls: callers,
    },
    {
      name: 'bytes that are not UTF-8', tool: 'search', faults: times(callers, { kind: 'non_utf8' }),
      text: /^client: json: /, backendCalls: callers,
    },
    // A request that a kept connection took and the backend closed without an answer is sent
    // once more, signed anew, on a new connection; one on a new connection is not. Which calls
    // found a kept connection depends on the pool, so which fail does too, but every failure
    // took one or two of the hang-ups and every success one hang-up and one real answer.
    {
      name: 'a closed connection', tool: 'search', faults: times(callers, { kind: 'hang_up' }),
      text: /^client: transport: Empty reply from server$/, mixed: 2,
    },
    {
      name: 'a closed connection', tool: 'fetch', faults: times(callers, { kind: 'hang_up' }),
      text: /^client: transport: Empty reply from server$/, mixed: 2,
    },
    // Gateway answers that retries get past: how many callers still fail depends on who took
    // which answer, but each failure used up three of them.
    {
      name: 'one 503 per caller, then answers', tool: 'fetch', faults: times(callers, gateway(503)),
      text: /^client: http 503: /, mixed: 3,
    },
    { name: 'no fault', tool: 'search', faults: [], text: null, backendCalls: callers },
    { name: 'no fault', tool: 'fetch', faults: [], text: null, backendCalls: callers },
  ];

  for (const r of rounds) {
    it(`${r.tool}, ${r.name}: every call ends with its text in time, and is charged as it should`, async (t) => {
      round += 1;
      const path = r.tool === 'search' ? queriesPath : lookupPath;
      await sandbox.clearLog();
      if (r.faults.length) await sandbox.faults({ path, responses: r.faults });
      const outcomes = await Promise.all(sessions.map(async (s, n) => {
        const args = r.tool === 'search' ? { q: 'shepherd', all_results: true } : { isa: nextBlock(n).isa };
        const started = Date.now();
        const answer = await s.call(r.tool, args);
        const took = Date.now() - started;
        captured.push(answer.body);
        return { text: ledgers[n].book(r.tool, answer), took };
      }));
      const failed = outcomes.filter((o) => o.text !== null);
      for (const o of failed) assert.match(o.text, r.text ?? /^$/, `${r.tool}: ${o.text}`);
      if (r.mixed) {
        // Each success took one real answer after its share of the faults.
        const backend = (await sandbox.log(path)).length;
        const served = callers - failed.length;
        if (r.mixed === 3) {
          // Each failure took three gateway answers.
          assert.ok(3 * failed.length <= r.faults.length, `${failed.length} failures`);
        } else {
          // Each failure took one hang-up or two (on a kept connection, then on a new one), and
          // each success exactly one.
          assert.ok(failed.length + served <= r.faults.length, `${failed.length} failures`);
          assert.ok(2 * failed.length + served >= r.faults.length, `${failed.length} failures`);
        }
        assert.equal(backend, r.faults.length + served);
      } else {
        if (r.text) assert.equal(failed.length, callers, 'a call got past its fault');
        else assert.deepEqual(failed, []);
        await eventually(async () => (await sandbox.log(path)).length === r.backendCalls, `${r.backendCalls} backend calls`);
      }
      // Every scripted answer was taken: the retries were exactly the ones expected.
      const pending = await (await fetch(`${sandbox.url}/__sandbox/faults`)).json();
      assert.deepEqual(pending.queued, []);
      // A failing backend holds no call much past its one time-out (gateway answers are retried
      // at once; the rest is not retried); the margin is for the tables' part of a loaded machine.
      const longest = Math.max(...outcomes.map((o) => o.took));
      if (r.text) assert.ok(longest < timeoutSecs * 1000 + 15000, `a call took ${longest} ms`);
      if (r.slow) assert.ok(outcomes.every((o) => o.took >= timeoutSecs * 1000 - 100), 'a call ended before its time-out');
      figure(t, 'calls / failed / backend requests / longest ms',
        `${callers} / ${failed.length} / ${(await sandbox.log(path)).length} / ${longest}`);
      if (failed.length) figure(t, 'ended with', failed[0].text.slice(0, 90));
      await checkLedgers(dynamo, ledgers, `${r.tool}, ${r.name}`, { allowance });
    });
  }
});

// --- DynamoDB faults --------------------------------------------------------------------------

const throttled = {
  status: 400,
  body: { __type: 'com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException', message: 'Rate of requests exceeds the allowed throughput.' },
};
const internalError = { status: 500, body: { __type: 'com.amazonaws.dynamodb.v20120810#InternalServerError', message: 'Internal server error' } };
const unavailable = { status: 503, body: { __type: 'com.amazonaws.dynamodb.v20120810#ServiceUnavailableException', message: 'Service unavailable' } };

describe('DynamoDB faults', () => {
  // Answers the first `n` requests `match` picks with `answer`, then lets them through.
  function failFirst(match, n, answer) {
    let left = n;
    return proxy.arm({
      once: false,
      match: (r) => match(r) && left > 0,
      respond: () => { left -= 1; return answer; },
    });
  }

  // Lets the first `n` requests `match` picks reach the tables, then answers each with a 500 as
  // if the answer had been lost: the update is stored and the program does not know it.
  function loseAnswers(match, n) {
    let left = n;
    return proxy.arm({
      once: false,
      match: (r) => match(r) && left > 0,
      after: (info, answer) => {
        left -= 1;
        answer.status = internalError.status;
        answer.body = Buffer.from(JSON.stringify(internalError.body));
        delete answer.headers['x-amz-crc32'];
      },
    });
  }

  const debit = (r) => r.target === 'UpdateItem' && r.table === TABLES.subscriptions;
  const tierRead = (r) => r.target === 'GetItem' && r.table === TABLES.subscriptions;
  const decrement = (r) => r.target === 'UpdateItem' && r.table === TABLES.tokens;
  const graphRead = (r) => r.target === 'GetItem' && r.table === TABLES.reconstruction;
  const graphSave = (r) => r.target === 'PutItem' && r.table === TABLES.reconstruction;
  const search = ['search', { q: 'shepherd', all_results: true }];
  const fetchOf = (work, id) => ['fetch', { isa: blockByKey.get(`${corpus.works.find((w) => w.name === work).qid}:${id}`).isa }];

  // `attempts`: requests `match` picked during the call, retries included. Three failures use up
  // the standard mode's three attempts; fewer are retried past. `charged`: a failed call's debit
  // or decrement was taken before the failure and stays.
  const cases = [
    { name: 'usage debit throttled out', trial: false, call: search, match: debit, answer: throttled, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'usage debit throttled twice', trial: false, call: search, match: debit, answer: throttled, n: 2, attempts: 3 },
    { name: 'usage debit failing with 500s', trial: false, call: search, match: debit, answer: internalError, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'tier read unavailable', trial: false, call: search, match: tierRead, answer: unavailable, n: 3, attempts: 3, text: 'quota backend unavailable' },
    { name: 'trial decrement failing with 500s', trial: true, call: search, match: decrement, answer: internalError, n: 3, attempts: 3, text: '401 unauthorized' },
    { name: 'trial decrement throttled once', trial: true, call: fetchOf('Psalms', 30), match: decrement, answer: throttled, n: 1, attempts: 2 },
    { name: 'graph read throttled out', trial: false, call: fetchOf('Isaiah', 30), match: graphRead, answer: throttled, n: 3, attempts: 3, text: 'reconstruction backend unavailable' },
    { name: 'graph save failing with 500s', trial: false, call: fetchOf('Isaiah', 40), match: graphSave, answer: internalError, n: 3, attempts: 3, text: 'reconstruction backend unavailable' },
    { name: 'graph save failing twice', trial: false, call: fetchOf('Isaiah', 50), match: graphSave, answer: internalError, n: 2, attempts: 3 },
    { name: 'graph save failing, trial', trial: true, call: fetchOf('Jeremiah', 40), match: graphSave, answer: internalError, n: 3, attempts: 3, text: 'reconstruction backend unavailable', charged: true },
    { name: 'graph save throttled twice, trial', trial: true, call: fetchOf('Jeremiah', 50), match: graphSave, answer: throttled, n: 2, attempts: 3 },
    // Stored, but the answer lost: the retry must find the first attempt's mark, not count again.
    { name: 'usage debit stored, answer lost', trial: false, call: search, match: debit, lost: 1, attempts: 2 },
    { name: 'trial decrement stored, answer lost', trial: true, call: search, match: decrement, lost: 1, attempts: 2 },
    { name: 'fetch debit stored, answer lost', trial: false, call: fetchOf('Psalms', 40), match: debit, lost: 2, attempts: 3 },
    { name: 'graph save stored, answer lost', trial: false, call: fetchOf('Isaiah', 60), match: graphSave, lost: 1, attempts: 2 },
    { name: 'graph save stored, answer lost, trial', trial: true, call: fetchOf('Jeremiah', 60), match: graphSave, lost: 2, attempts: 3 },
  ];

  it('retries throttling and server faults in the standard way, then fails with the store texts, charging exactly once', async (t) => {
    const allowance = 10;
    for (const c of cases) {
      const who = account(`dyn-${c.name.replace(/\W/g, '')}`, { trial: c.trial });
      await dynamo.putToken(who.token, who.canonical, c.trial ? { calls: allowance } : {});
      const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
      const ledger = new Ledger(who);
      await sandbox.clearLog();
      const from = proxy.seen.length;
      const disarm = c.lost ? loseAnswers(c.match, c.lost) : failFirst(c.match, c.n, c.answer);
      const r = await session.call(...c.call);
      disarm();
      captured.push(r.body);
      const text = ledger.book(c.call[0], r);
      assert.equal(text, c.text ?? null, c.name);
      const attempts = proxy.seen.slice(from).filter(c.match).length;
      assert.equal(attempts, c.attempts, `${c.name}: attempts`);
      // What failed before the backend was asked kept the call from it.
      if (c.text && c.call[0] === 'search') assert.equal((await sandbox.log(queriesPath)).length, 0, c.name);
      // A debit or decrement that failed, or was never reached, is not owed.
      if (c.text && !c.charged) {
        if (c.trial) ledger.spent -= 1;
        else if (c.call[0] === 'search') ledger.uses -= 1;
      }
      await checkLedgers(dynamo, [ledger], c.name, { allowance });
      figure(t, `${c.name}: faults / attempts / ended with`, `${c.n ?? c.lost} / ${attempts} / ${text ?? 'served'}`);
    }
  });

  it('turns a gate whose token read keeps failing away with 401, and lets it in after two failures', async (t) => {
    const who = account('dyn-gate');
    await dynamo.putToken(who.token, who.canonical);
    const tokenRead = (r) => r.target === 'Query' && r.table === TABLES.tokens && JSON.stringify(r.payload).includes(tokenKey(who.token));
    const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    for (const c of [{ n: 3, status: 401 }, { n: 2, status: 200 }]) {
      const from = proxy.seen.length;
      const disarm = failFirst(tokenRead, c.n, throttled);
      const r = await session.call(...search);
      disarm();
      captured.push(r.body);
      assert.equal(r.status, c.status, `${c.n} failures`);
      if (c.status === 401) assert.equal(r.body, 'unauthorized');
      const attempts = proxy.seen.slice(from).filter(tokenRead).length;
      // The gate's own three attempts; a call let in reads the token once more in the tool.
      assert.equal(attempts, c.status === 401 ? 3 : 4, `${c.n} failures: attempts`);
      figure(t, `gate read throttled ${c.n} times: attempts / status`, `${attempts} / ${r.status}`);
    }
    assert.equal(Number((await dynamo.subscription(who.canonical)).lifetime_uses.N), 1);
  });

  describe('stopped and started again under 16 callers', () => {
    let dir;
    let tables;
    let front;
    let host;
    // Set once the tables were stopped: resolves when they are back.
    let restarted;
    before(async () => {
      dir = mkdtempSync(path.join(tmpdir(), 'larch-hardening-'));
      tables = await startDynamo({ dir });
      front = await startDynamoProxy(tables.url);
      host = await startServe(envFor(tables, front));
    });
    after(async () => {
      if (host) serverLogs.push(['tables restarted', await host.close()]);
      await restarted?.catch(() => {});
      await front?.close();
      await tables?.close();
      rmSync(dir, { recursive: true, force: true });
    });

    it('loses no decrement, debit or graph write, and debits no call twice', async (t) => {
      const callers = 16;
      const allowance = 50;
      const rounds = 8;
      const works = corpus.works.filter((w) => w.block_count >= 3 * rounds + 1).slice(-callers);
      const ledgers = [];
      for (let n = 0; n < callers; n += 1) {
        const who = account(`restart-${n}`, { trial: n % 2 === 0 });
        await tables.putToken(who.token, who.canonical, who.trial ? { calls: allowance } : {});
        const l = new Ledger(who);
        l.tried = { searches: 0, fetches: new Set(), gated: 0 };
        ledgers.push(l);
      }
      const endings = new Map();
      const searchable = new Set();
      const calls = ledgers.map(async (l, n) => {
        let waits = 0;
        for (let r = 0; r < rounds; r += 1) {
          const isSearch = r % 2 === 0;
          const block = blockByKey.get(`${works[n].qid}:${3 * r}`);
          const args = isSearch ? { q: 'shepherd', all_results: true } : { isa: block.isa };
          // Each call on a session of its own: a session opened while the tables are away fails.
          const opened = await rawMcpSession(host.port, [['Authorization', `Bearer ${l.who.token}`]])
            .catch((e) => ({ status: Number(/answered (\d+)/.exec(e.message)?.[1] ?? 0) }));
          if (opened.status !== 200) {
            // The tables are away: the round waits for them, a bounded while.
            assert.equal(opened.status, 401);
            endings.set('session refused (401)', (endings.get('session refused (401)') ?? 0) + 1);
            assert.ok((waits += 1) < 200, 'the tables never came back');
            r -= 1;
            await pause(50);
            continue;
          }
          const answer = await opened.call(isSearch ? 'search' : 'fetch', args);
          captured.push(answer.body);
          if (answer.status !== 200) {
            assert.equal(answer.status, 401, answer.body);
            l.tried.gated += 1;
            endings.set('gate refused (401)', (endings.get('gate refused (401)') ?? 0) + 1);
            continue;
          }
          if (isSearch) l.tried.searches += 1;
          else l.tried.fetches.add(block.isa);
          const result = answer.answer.result;
          const text = result.isError ? result.content[0].text : 'served';
          endings.set(text, (endings.get(text) ?? 0) + 1);
          if (!result.isError) {
            // Booked as served: the ledger's counts are the least the tables must show.
            l.book(isSearch ? 'search' : 'fetch', answer);
            if (isSearch) for (const p of JSON.parse(result.content[0].text).results) searchable.add(p.isa.canonical);
          }
          if (n === 0 && r === 1 && !restarted) {
            await tables.close();
            restarted = (async () => {
              await pause(1500);
              tables = await startDynamo({ port: tables.port, dir });
            })();
          }
        }
      });
      await Promise.all(calls);
      assert.ok(restarted, 'the tables were never stopped');
      await restarted;
      await eventually(async () => { try { await tables.scan(TABLES.tokens); return true; } catch { return false; } }, 'the tables are back');
      for (const text of endings.keys()) {
        assert.match(text, /^(served|quota backend unavailable|reconstruction backend unavailable|401 unauthorized|library backend unavailable|(session|gate) refused \(401\))$/);
      }
      assert.ok(endings.get('served') > 0, 'nothing was served');
      assert.ok([...endings.keys()].some((k) => k !== 'served'), 'the tables never went away under a call');
      for (const l of ledgers) {
        const name = l.who.canonical;
        if (l.who.trial) {
          const item = await tables.getToken(l.who.token, l.who.canonical);
          const spent = allowance - Number(item.calls_remaining.N);
          // Every served call was paid; no call paid twice.
          assert.ok(spent >= l.spent, `${name}: ${spent} spent, ${l.spent} served`);
          assert.ok(spent <= l.tried.searches + l.tried.fetches.size, `${name}: ${spent} spent`);
        } else {
          const row = await tables.subscription(l.who.canonical);
          const uses = row?.lifetime_uses ? Number(row.lifetime_uses.N) : 0;
          assert.ok(uses >= l.uses, `${name}: ${uses} counted, ${l.uses} owed`);
          assert.ok(uses <= l.tried.searches + l.tried.fetches.size, `${name}: ${uses} counted`);
        }
        const nodes = await storedNodes(tables, l.who.canonical);
        assert.equal(new Set(nodes).size, nodes.length, `${name}: a node was stored twice`);
        for (const isa of l.served) assert.ok(nodes.includes(isa), `${name}: a served block was not stored`);
        for (const isa of nodes) assert.ok(l.tried.fetches.has(isa) || searchable.has(isa), `${name}: stored a block never asked for`);
      }
      figure(t, 'calls ended with', Object.fromEntries(endings));
    });
  });
});

checkCapturedSecrets(/subscriptions debit failed/, 100);
