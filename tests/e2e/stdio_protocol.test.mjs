// larch_mcp stdio as the official MCP clients (SDK v1 and v2) see it: handshake in every
// revision they can speak, the tool list, and the JSON-RPC errors of tools/call. Plus the raw
// lines no client sends, to show a bad line never stops the server.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioV2 } from '@modelcontextprotocol/client/stdio';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as StdioV1 } from '@modelcontextprotocol/sdk/client/stdio.js';

import { expectedInstructions, expectedTools } from './expected_tools.mjs';
import { larchMcp, RawServer, serverEnv } from './helpers.mjs';

const info = { name: 'larch-e2e', version: '0.0.1' };

async function connectV1() {
  const client = new ClientV1(info);
  await client.connect(new StdioV1({ command: larchMcp, args: ['stdio'], env: serverEnv(), stderr: 'pipe' }));
  return client;
}

async function connectV2(options) {
  const client = new ClientV2(info, options);
  await client.connect(new StdioV2({ command: larchMcp, args: ['stdio'], env: serverEnv(), stderr: 'pipe' }));
  return client;
}

// Every way the two clients can open a connection, with the revision each must end up on.
const connections = [
  { label: 'v1 (2025-11-25)', connect: connectV1, version: null },
  ...['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'].map((v) => ({
    label: `v2 legacy offering ${v}`,
    connect: () => connectV2({ supportedProtocolVersions: [v] }),
    version: v,
    era: 'legacy',
  })),
  {
    label: 'v2 pinned to 2026-07-28',
    connect: () => connectV2({ versionNegotiation: { mode: { pin: '2026-07-28' } } }),
    version: '2026-07-28',
    era: 'modern',
  },
  {
    label: 'v2 auto negotiation',
    connect: () => connectV2({ versionNegotiation: { mode: 'auto' } }),
    version: '2026-07-28',
    era: 'modern',
  },
];

describe('handshake and tool list', () => {
  for (const c of connections) {
    it(`${c.label}: negotiates, lists the four tools exactly, refuses bad calls`, async () => {
      const client = await c.connect();
      try {
        if (c.version) {
          assert.equal(client.getNegotiatedProtocolVersion(), c.version);
          assert.equal(client.getProtocolEra(), c.era);
        }
        assert.deepEqual(client.getServerCapabilities(), { tools: {} });
        assert.equal(client.getInstructions(), expectedInstructions);
        const version = client.getServerVersion();
        assert.ok(version.name && version.version, JSON.stringify(version));

        const listed = await client.listTools();
        assert.deepEqual(listed.tools, expectedTools);
        if (c.era === 'modern') {
          assert.equal(listed.ttlMs, 0);
          assert.equal(listed.cacheScope, 'public');
        } else {
          assert.equal(listed.ttlMs, undefined);
          assert.equal(listed.cacheScope, undefined);
        }

        await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
          (e) => e.code === -32602 && /tool not found/.test(e.message));
        await assert.rejects(client.callTool({ name: 'Search', arguments: { q: 'x' } }),
          (e) => e.code === -32602 && /tool not found/.test(e.message));
        await assert.rejects(
          client.callTool({ name: 'search', arguments: { q: 'light', preprocessing: 'fancy' } }),
          (e) => e.code === -32602 &&
            /failed to deserialize parameters: .*fancy/.test(e.message));
        await assert.rejects(client.callTool({ name: 'larch_search', arguments: {} }),
          (e) => e.code === -32602 && /failed to deserialize parameters: .*`q`/.test(e.message));
        await assert.rejects(client.callTool({ name: 'fetch', arguments: { isa: 7 } }),
          (e) => e.code === -32602 && /failed to deserialize parameters: isa/.test(e.message));
        // The connection is still good after the errors.
        assert.equal((await client.listTools()).tools.length, 4);
      } finally {
        await client.close();
      }
    });
  }
});

describe('raw lines', () => {
  it('answers every line that is not JSON-RPC and keeps serving', async () => {
    const server = new RawServer();
    const init = await server.initialize('2025-06-18');
    assert.equal(init.result.protocolVersion, '2025-06-18');
    const cases = [
      ['{"jsonrpc":"2.0","id":1,"method":"ping"', -32700, null],
      ['nonsense', -32700, null],
      ['[]', -32600, null],
      ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, null],
      ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', -32600, null],
      ['{"jsonrpc":"2.0","id":null,"method":"ping"}', -32600, null],
      ['{"id":"x","method":"ping"}', -32600, 'x'],
      ['{"jsonrpc":"2.0","id":2,"method":"tools/call","params":[1]}', -32600, 2],
      ['{"jsonrpc":"2.0","id":3,"method":"no/such"}', -32601, 3],
      ['{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search","arguments":"q"}}',
        -32602, 4],
      ['['.repeat(100000) + ']'.repeat(100000), -32700, null],
      ['{"a":' + '"x'.padEnd(20 * 1024 * 1024, 'y') + '"}', -32600, null],
    ];
    for (const [line, code, id] of cases) {
      server.send(line);
      server.send('');
      const answer = await server.next();
      assert.equal(answer.jsonrpc, '2.0');
      assert.equal(answer.error?.code, code, `${line.slice(0, 60)} -> ${JSON.stringify(answer)}`);
      assert.equal(answer.id, id, line.slice(0, 60));
    }
    // Ids come back with their type: 0 stays a number, "0" a string.
    assert.deepEqual(await server.request(0, 'ping'), { jsonrpc: '2.0', id: 0, result: {} });
    assert.deepEqual(await server.request('0', 'ping'), { jsonrpc: '2.0', id: '0', result: {} });
    const listed = await server.request(5, 'tools/list');
    assert.deepEqual(listed.result.tools, expectedTools);
    const [status] = await server.close();
    assert.equal(status, 0);
    assert.equal(await server.next(), null, 'nothing after the last answer');
  });

  it('exits 0 soon after stdin closes, answering what it already read', async () => {
    const server = new RawServer();
    await server.initialize();
    server.send(JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }));
    const [status] = await server.close();
    assert.equal(status, 0);
    assert.equal((await server.next()).id, 9);
    assert.equal(await server.next(), null);
  });

  it('ends with an error when the client leaves before initializing', async () => {
    const server = new RawServer();
    const [status] = await server.close();
    assert.equal(status, 1);
    assert.match(server.stderr, /^Error: /m);
    assert.equal(await server.next(), null, 'stdout stays empty');
  });
});
