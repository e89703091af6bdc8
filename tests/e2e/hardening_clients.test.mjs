// `larch_mcp serve` under slow and hostile clients: a head sent a byte at a time, thousands of
// idle and half-sent connections, bodies that stop half-way, heads past the limit, and a thousand
// open event streams with one never read. Everybody else must be answered meanwhile, with the
// server's memory bounded; the figures are printed as test diagnostics for the README's
// "Hardening" section.
import assert from 'node:assert/strict';

import {
  account, captured, checkCapturedSecrets, connect, dynamo, eventually, figure, head, mcpHeaders, mib,
  openFds, openMany, othersAreServed, pause, procStatus, record, sanitized, server, toolCall, usePeers, watchMemory,
} from './hardening_peers.mjs';
import { describe, it } from 'node:test';
import { rawMcpSession, rawRequest } from './http_helpers.mjs';

usePeers();

// --- slow and hostile clients -----------------------------------------------------------------

describe('slow and hostile clients', () => {
  it('serves a head that arrives a byte at a time, and everybody else meanwhile', async (t) => {
    const memory = watchMemory(server.child.pid);
    const socket = await connect(server.port);
    const got = record(socket);
    const bytes = Buffer.from(head('GET', '/health', [['Connection', 'close']]), 'latin1');
    // Others are answered in full, round after round, while the head is still arriving; its
    // last byte waits until two rounds were.
    let dripping = true;
    let rounds = 0;
    let failure = null;
    const others = (async () => {
      while (dripping) {
        await othersAreServed('while a head drips in');
        rounds += 1;
      }
    })().catch((e) => { failure = e; });
    for (const byte of bytes.subarray(0, -1)) {
      socket.write(Buffer.from([byte]));
      await pause(40);
    }
    await eventually(() => failure || rounds >= 2, 'two rounds of other clients served', 60000);
    if (failure) throw failure;
    assert.equal(got.data.length, 0, 'answered before the head was whole');
    socket.write(bytes.subarray(-1));
    dripping = false;
    await others;
    if (failure) throw failure;
    await eventually(() => got.closed, 'the dripped request answered and closed');
    assert.match(got.text(), /^HTTP\/1\.1 200 /);
    assert.match(got.text(), /\{"status":"ok"\}$/);
    const m = memory.stop();
    figure(t, 'head of bytes dripped one at a time', bytes.length);
    figure(t, 'rounds of other clients served meanwhile', rounds);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
  });

  it('holds 2,000 idle and half-sent connections while serving others, and lets them go', async (t) => {
    const pid = server.child.pid;
    const fdsBefore = openFds(pid);
    const memory = watchMemory(pid);
    const silent = await openMany(server.port, 1000);
    const partial = await openMany(server.port, 1000);
    // Half of them began a request and stopped inside its head.
    for (const s of partial) s.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bear');
    // Its own descriptors are a dozen: 2,000 more are the held connections.
    await eventually(() => openFds(pid) >= 2000, 'the server took every connection');
    const fdsHeld = openFds(pid);
    await othersAreServed('with 2,000 connections held');
    const m = memory.stop();
    for (const s of [...silent, ...partial]) s.destroy();
    await eventually(() => openFds(pid) <= fdsBefore + 10, 'the server let the connections go');
    await othersAreServed('after the connections went');

    figure(t, 'connections held', 2000);
    figure(t, 'server descriptors before / held / after', `${fdsBefore} / ${fdsHeld} / ${openFds(pid)}`);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
    // A few KiB per connection; a server that buffered or spawned per connection would not fit.
    const perConnection = m.grown / 2000;
    figure(t, 'RSS growth per connection KiB', Math.round(perConnection * 10) / 10);
    const connectionBound = { asan: 64, tsan: 160 }[sanitized(pid)] ?? 24;
    assert.ok(perConnection < connectionBound, `${perConnection} KiB per connection`);
  });

  it('gives up a body that stops half-way without running its call', async (t) => {
    const who = account('half-body');
    await dynamo.putToken(who.token, who.canonical);
    const session = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    const body = toolCall(7, 'search', { q: 'light darkness', all_results: true });
    const cases = [
      { name: 'client goes away', end: (socket) => socket.destroy() },
      // The other way a body stops: the client shuts its side and waits for an answer.
      { name: 'client half-closes', end: (socket) => socket.end() },
    ];
    for (const c of cases) {
      const socket = await connect(server.port);
      const got = record(socket);
      socket.write(head('POST', '/mcp', mcpHeaders(who.token, session.session), Buffer.byteLength(body)));
      socket.write(body.slice(0, Math.floor(body.length / 2)));
      await othersAreServed(`with a body stopped half-way (${c.name})`);
      c.end(socket);
      await eventually(() => got.closed, `${c.name}: the connection ends`);
      captured.push(got.text());
      assert.doesNotMatch(got.text(), /^HTTP\/1\.1 200/, c.name);
    }
    // Neither half call was counted; the account still works.
    assert.equal(await dynamo.subscription(who.canonical), null);
    const r = await session.call('search', { q: 'shepherd', all_results: true });
    assert.equal(r.answer.result.isError, false);
    assert.equal((await dynamo.subscription(who.canonical)).lifetime_uses.N, '1');
    figure(t, 'bodies stopped half-way', cases.length);
  });

  it('answers a head past 64 KiB with 431 and closes, whatever makes it long', async (t) => {
    const who = account('long-head', { trial: true });
    await dynamo.putToken(who.token, who.canonical, { calls: 5 });
    const body = toolCall(1, 'search', { q: 'shepherd', all_results: true });
    const cases = [
      { name: 'one long header', path: '/health', headers: [['X-Pad', 'p'.repeat(70 * 1024)]] },
      {
        name: 'many short headers', path: '/mcp',
        headers: [...mcpHeaders(who.token), ...Array.from({ length: 1500 }, (_, n) => [`X-Many-${n}`, 'v'.repeat(40)])],
      },
      { name: 'a long request target', path: `/mcp?${'q'.repeat(66 * 1024)}`, headers: mcpHeaders(who.token) },
    ];
    for (const c of cases) {
      // Keep-alive asked for: only the server's own close ends the exchange.
      const r = await rawRequest(server.port, { path: c.path, headers: [...c.headers, ['Connection', 'keep-alive']], body });
      captured.push(r.head, r.body);
      assert.equal(r.status, 431, c.name);
    }
    // Nothing ran: the allowance is whole.
    assert.equal((await dynamo.getToken(who.token, who.canonical)).calls_remaining.N, '5');
    await othersAreServed('after heads past the limit');
    figure(t, 'oversized heads refused with 431', cases.length);
  });

  it('keeps 1,000 open event streams and one that is never read, with bounded memory', async (t) => {
    const pid = server.child.pid;
    const who = account('streams');
    await dynamo.putToken(who.token, who.canonical);
    const memory = watchMemory(pid);
    const n = 1000;
    // Sessions opened a few dozen at a time, each with its standalone stream left open.
    const initialize = JSON.stringify({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'streams', version: '1' } },
    });
    const streams = [];
    for (let start = 0; start < n; start += 50) {
      streams.push(...(await Promise.all(Array.from({ length: Math.min(50, n - start) }, async () => {
        const opened = await rawRequest(server.port, { headers: mcpHeaders(who.token), body: initialize });
        assert.equal(opened.status, 200);
        const session = { session: opened.headers['mcp-session-id'] };
        const socket = await connect(server.port);
        const got = record(socket);
        socket.write(head('GET', '/mcp', [...mcpHeaders(who.token, session.session), ['Accept', 'text/event-stream']]));
        return { socket, got };
      }))));
    }
    await eventually(() => streams.every((s) => /^HTTP\/1\.1 200 /.test(s.got.text())), 'every stream opened');
    assert.ok(streams.every((s) => /content-type: text\/event-stream/i.test(s.got.text()) && !s.got.closed));

    // A reader that never reads: a search answered on a stream nobody drains.
    const stalled = await connect(server.port);
    stalled.setNoDelay(true);
    const stalledSession = await rawMcpSession(server.port, [['Authorization', `Bearer ${who.token}`]]);
    const body = toolCall(9, 'search', { q: 'light darkness', all_results: true });
    stalled.pause();
    stalled.write(head('POST', '/mcp', mcpHeaders(who.token, stalledSession.session), Buffer.byteLength(body)) + body);

    await othersAreServed('with 1,000 streams open and one stalled');
    const held = { fds: openFds(pid), ...procStatus(pid) };
    const m = memory.stop();
    for (const s of streams) s.socket.destroy();
    stalled.destroy();
    await othersAreServed('after the streams closed');

    figure(t, 'event streams held open', n);
    figure(t, 'server descriptors / threads while held', `${held.fds} / ${held.threads}`);
    figure(t, 'RSS idle / peak MiB', `${mib(m.idle)} / ${mib(m.peak)}`);
    const perStream = m.grown / n;
    figure(t, 'RSS growth per open stream KiB', Math.round(perStream * 10) / 10);
    const streamBound = { asan: 512, tsan: 1024 }[sanitized(pid)] ?? 160;
    assert.ok(perStream < streamBound, `${perStream} KiB per stream`);
  });
});

checkCapturedSecrets(/client initialized/, 10);
