// `larch_mcp serve` as HTTP clients meet it: the official MCP clients, curl for every row of the
// route table and the MCP endpoint's checks, HTTP/2 with prior knowledge, the Lambda variant and
// socket activation. The backend is the sandbox; account tokens live in dynalite.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';

import { Client as ClientV2, StreamableHTTPClientTransport as HttpV2 } from '@modelcontextprotocol/client';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as HttpV1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { larchMcp, startSandbox } from './helpers.mjs';
import {
  curl, freePort, newToken, startDynamo, startServe, waitForHttp,
} from './http_helpers.mjs';

const tenant = 'theological-studies';
const info = { name: 'larch-e2e-http', version: '0.0.1' };
const accept = 'application/json, text/event-stream';
let sandbox;
let dynamo;
let server;
const account = { token: newToken('acct'), canonical: 'user-e2e-http' };
const trial = { token: newToken('trial'), canonical: 'trial:e2e-http' };
// Every token a test sends; none may appear in anything the server writes.
const usedTokens = [account.token, trial.token];

function serveEnv(extra = {}) {
  return { ...sandbox.env({ TENANT_ID: tenant }), ...dynamo.env(), ...extra };
}

before(async () => {
  sandbox = await startSandbox(tenant);
  dynamo = await startDynamo();
  await dynamo.putToken(account.token, account.canonical);
  await dynamo.putToken(trial.token, trial.canonical, { calls: 5 });
  server = await startServe(serveEnv({ SPDLOG_LEVEL: 'info' }));
});

after(async () => {
  const out = await server?.close();
  await dynamo?.close();
  await sandbox?.close();
  if (out) {
    for (const token of usedTokens) {
      assert.ok(!out.stderr.includes(token), 'a token was written to the log');
      assert.ok(!out.stdout.includes(token), 'a token was written to standard output');
    }
  }
});

function text(result) {
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

async function connect(version, url, token) {
  if (version === 'v1') {
    const transport = new HttpV1(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new ClientV1(info);
    await client.connect(transport);
    return { client, transport };
  }
  const transport = new HttpV2(new URL(url), { authProvider: { token: async () => token } });
  const options = version === 'modern' ? { versionNegotiation: { mode: { pin: '2026-07-28' } } } : {};
  const client = new ClientV2(info, options);
  await client.connect(transport);
  return { client, transport };
}

describe('official clients through serve', () => {
  for (const version of ['v1', 'v2', 'modern']) {
    it(`${version}: lists the tools, calls the catalog, and ends its session`, async () => {
      const { client, transport } = await connect(version, server.mcpUrl, account.token);
      const names = (await client.listTools()).tools.map((t) => t.name);
      assert.deepEqual(names, ['fetch', 'library', 'search', 'survey_veins']);

      const library = await client.callTool({ name: 'library', arguments: {} });
      assert.equal(library.isError, false, text(library));
      assert.ok(Array.isArray(JSON.parse(text(library)).books));

      const survey = await client.callTool({ name: 'survey_veins', arguments: { rows: 2 } });
      assert.equal(survey.isError, false, text(survey));

      const tooMany = await client.callTool({ name: 'survey_veins', arguments: { rows: 51 } });
      assert.equal(tooMany.isError, true);

      if (version === 'modern') {
        assert.equal(transport.sessionId, undefined, 'a sessionless client was given a session');
      } else {
        const id = transport.sessionId;
        assert.match(id, /^[\x21-\x7e]{16,}$/);
        await transport.terminateSession();
        // The ended session is gone for every later request.
        const res = await fetch(server.mcpUrl, {
          method: 'POST',
          headers: {
            authorization: `Bearer ${account.token}`, accept, 'content-type': 'application/json',
            'mcp-session-id': id, 'mcp-protocol-version': '2025-11-25',
          },
          body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
        });
        assert.equal(res.status, 404);
        assert.equal(await res.text(), 'Not Found: Session not found');
      }
      await client.close();
    });
  }

  it('a trial caller may read the catalog without spending its allowance', async () => {
    const { client } = await connect('v2', server.mcpUrl, trial.token);
    const library = await client.callTool({ name: 'library', arguments: {} });
    assert.equal(library.isError, false, text(library));
    await client.close();
    const item = await dynamo.getToken(trial.token, trial.canonical);
    assert.equal(item.calls_remaining.N, '5');
  });

  it('a token revoked after the gate let the request in fails the call, not the session', async () => {
    const token = newToken('revoked');
    usedTokens.push(token);
    await dynamo.putToken(token, 'user-revoked');
    const { client } = await connect('v1', server.mcpUrl, token);
    await dynamo.deleteToken(token, 'user-revoked');
    await assert.rejects(client.callTool({ name: 'library', arguments: {} }), /unauthorized|401/);
    await client.close();
  });
});

// Raw MCP requests with curl.
function mcpArgs({ token = account.token, method = 'POST', headers = [], body, url = server.mcpUrl } = {}) {
  const args = ['-X', method, url];
  if (token !== null) args.push('-H', `Authorization: Bearer ${token}`);
  for (const h of headers) args.push('-H', h);
  if (body !== undefined) {
    args.push('--data-binary', '@-');
    args.stdin = body;
  }
  return args;
}

function initializeBody(pad = '') {
  return JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: info, pad },
  });
}

// An initialize request padded to exactly `size` bytes.
function initializeOfSize(size) {
  const bare = initializeBody('').length;
  return initializeBody('x'.repeat(size - bare));
}

const jsonHeaders = [`Accept: ${accept}`, 'Content-Type: application/json'];

describe('the MCP endpoint', () => {
  it('answers each check in order with its status and text', async () => {
    const rows = [
      // The gate comes before everything, whatever else is wrong.
      { name: 'no token', token: null, headers: ['Host:'], status: 401, body: 'unauthorized' },
      { name: 'no token, GET', token: null, method: 'GET', status: 401, body: 'unauthorized' },
      { name: 'no token, DELETE', token: null, method: 'DELETE', status: 401, body: 'unauthorized' },
      { name: 'no token, beneath /mcp', token: null, url: `${server.mcpUrl}/x/y`, status: 401, body: 'unauthorized' },
      { name: 'no Host', headers: ['Host:', ...jsonHeaders], body_: initializeBody(), status: 400, body: 'Bad Request: missing Host header' },
      { name: 'foreign Host', headers: ['Host: example', ...jsonHeaders], body_: initializeBody(), status: 403, body: 'Forbidden: Host header is not allowed' },
      { name: 'PUT', method: 'PUT', status: 405, allow: 'GET, POST, DELETE' },
      { name: 'Accept without event streams', headers: ['Accept: application/json', 'Content-Type: application/json'], body_: initializeBody(), status: 406, body: 'Not Acceptable: Client must accept both application/json and text/event-stream' },
      { name: 'text body', headers: [`Accept: ${accept}`, 'Content-Type: text/plain'], body_: initializeBody(), status: 415, body: 'Unsupported Media Type: Content-Type must be application/json' },
      { name: 'unknown session', headers: [...jsonHeaders, 'Mcp-Session-Id: no-such-session'], body_: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }), status: 404, body: 'Not Found: Session not found' },
    ];
    for (const row of rows) {
      const r = await curl(mcpArgs({ ...row, body: row.body_ }));
      assert.equal(r.status, row.status, row.name);
      if (row.body !== undefined) assert.equal(r.body, row.body, row.name);
      if (row.allow) assert.equal(r.headers.allow, row.allow, row.name);
      if (row.status === 401) {
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', row.name);
        assert.equal(r.headers['www-authenticate'], undefined, row.name);
      }
    }
  });

  it('takes a body of exactly 4 MiB and refuses one byte more', async () => {
    const limit = 4194304;
    const atLimit = await curl(mcpArgs({ headers: jsonHeaders, body: initializeOfSize(limit) }));
    assert.equal(atLimit.status, 200);
    assert.ok(atLimit.headers['mcp-session-id']);
    const over = await curl(mcpArgs({ headers: jsonHeaders, body: initializeOfSize(limit + 1) }));
    assert.equal(over.status, 413);
    assert.equal(over.body, `Payload Too Large: request body exceeds ${limit} bytes`);
  });

  it('runs the Bearer table: only a Bearer credential that resolves gets through', async () => {
    const t = account.token;
    const cases = [
      { header: `Bearer ${t}`, pass: true },
      { header: `bearer ${t}`, pass: true },
      { header: `BEARER ${t}`, pass: true },
      { header: `   Bearer    ${t}   `, pass: true },
      { header: `Bearer\t${t}`, pass: true },
      { header: 'Bearer', pass: false },
      { header: 'Bearer    ', pass: false },
      { header: `Basic ${t}`, pass: false },
      { header: `Bearer${t}`, pass: false },
      { header: `Bearer ${t}x`, pass: false },
      { header: `Bearer ${t.slice(0, 4)} ${t.slice(4)}`, pass: false },
    ];
    for (const c of cases) {
      const r = await curl(['-X', 'POST', server.mcpUrl, '-H', `Authorization: ${c.header}`,
        ...jsonHeaders.flatMap((h) => ['-H', h]), '--data-binary', initializeBody()]);
      assert.equal(r.status, c.pass ? 200 : 401, JSON.stringify(c.header.replace(t, '<token>')));
    }
    // Only the first Authorization header counts.
    const first = await curl(['-X', 'POST', server.mcpUrl, '-H', 'Authorization: Basic x',
      '-H', `Authorization: Bearer ${t}`, ...jsonHeaders.flatMap((h) => ['-H', h]),
      '--data-binary', initializeBody()]);
    assert.equal(first.status, 401);
    // A byte above 127 makes the header count as absent, even where read as UTF-8 it would be a
    // white-space character (U+00A0) in front of a good token.
    const high = await rawExchange(server.port, Buffer.concat([
      Buffer.from('GET /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer'),
      Buffer.from([0xc2, 0xa0]), Buffer.from(`${t}\r\nConnection: close\r\n\r\n`),
    ]));
    assert.match(high, /^HTTP\/1\.1 401 /);
  });

  it('serves a session over a POST event stream, a GET stream and DELETE', async () => {
    const init = await curl(mcpArgs({ headers: jsonHeaders, body: initializeBody() }));
    assert.equal(init.status, 200);
    const sid = init.headers['mcp-session-id'];
    assert.match(sid, /^[\x21-\x7e]+$/);
    const withSession = [...jsonHeaders, `Mcp-Session-Id: ${sid}`, 'MCP-Protocol-Version: 2025-11-25'];
    const note = await curl(mcpArgs({ headers: withSession, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) }));
    assert.equal(note.status, 202);
    assert.equal(note.body, '');
    const list = await curl(mcpArgs({ headers: withSession, body: JSON.stringify({ jsonrpc: '2.0', id: 'a', method: 'tools/list' }) }));
    assert.equal(list.status, 200);
    assert.match(list.headers['content-type'], /^text\/event-stream/);
    assert.equal(list.headers['cache-control'], 'no-cache');
    assert.match(list.body, /^retry: 3000\n\n/);
    const data = list.body.split('\n').filter((l) => l.startsWith('data: ')).map((l) => JSON.parse(l.slice(6)));
    assert.equal(data.at(-1).id, 'a');
    assert.equal(data.at(-1).result.tools.length, 4);
    const badVersion = await curl(mcpArgs({ headers: [...jsonHeaders, `Mcp-Session-Id: ${sid}`, 'MCP-Protocol-Version: 1999-01-01'], body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'tools/list' }) }));
    assert.equal(badVersion.status, 400);
    const noSession = await curl(mcpArgs({ headers: jsonHeaders, body: JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'tools/list' }) }));
    assert.equal(noSession.status, 400);

    // The standalone stream stays open with keep-alives; curl gives up after a second.
    const stream = spawn('curl', ['-sS', '-N', '-D', '-', '--max-time', '1', server.mcpUrl,
      '-H', `Authorization: Bearer ${account.token}`, '-H', 'Accept: text/event-stream',
      '-H', `Mcp-Session-Id: ${sid}`, '-H', 'MCP-Protocol-Version: 2025-11-25']);
    let head = '';
    stream.stdout.on('data', (d) => { head += d; });
    const [code] = await once(stream, 'exit');
    assert.equal(code, 28, 'the GET stream ended on its own');
    assert.match(head, /^HTTP\/1\.1 200/);
    assert.match(head, /content-type: text\/event-stream/i);

    const del = await curl(mcpArgs({ method: 'DELETE', headers: [`Mcp-Session-Id: ${sid}`, 'MCP-Protocol-Version: 2025-11-25'] }));
    assert.equal(del.status, 200);
    const afterDel = await curl(mcpArgs({ headers: withSession, body: JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'tools/list' }) }));
    assert.equal(afterDel.status, 404);
  });

  it('answers a sessionless request of the newest revision on its own', async () => {
    const body = JSON.stringify({
      jsonrpc: '2.0', id: 7, method: 'tools/list',
      params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } },
    });
    const ok = await curl(mcpArgs({ headers: [...jsonHeaders, 'MCP-Protocol-Version: 2026-07-28', 'Mcp-Method: tools/list'], body }));
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['mcp-session-id'], undefined);
    const answer = ok.headers['content-type'].startsWith('application/json')
      ? JSON.parse(ok.body)
      : JSON.parse(ok.body.split('\n').filter((l) => l.startsWith('data: ')).at(-1).slice(6));
    assert.equal(answer.result.resultType, 'complete');
    assert.equal(answer.result.tools.length, 4);
    const mismatch = await curl(mcpArgs({ headers: [...jsonHeaders, 'MCP-Protocol-Version: 2026-07-28', 'Mcp-Method: tools/call'], body }));
    assert.equal(mismatch.status, 400);
    assert.equal(JSON.parse(mismatch.body).error.code, -32020);
  });

  it('speaks HTTP/2 with prior knowledge, for the site and for MCP', async () => {
    const health = await curl(['--http2-prior-knowledge', `${server.base}/health`]);
    assert.equal(health.statusLine.split(' ')[0], 'HTTP/2');
    assert.equal(health.status, 200);
    assert.equal(health.body, '{"status":"ok"}');
    const css = await curl(['--http2-prior-knowledge', '-I', `${server.base}/static/app.css`]);
    assert.equal(css.status, 200);
    assert.equal(css.headers['content-type'], 'text/css; charset=utf-8');
    const h2 = mcpArgs({ headers: jsonHeaders, body: initializeBody() });
    const init = await curl(Object.assign(['--http2-prior-knowledge', ...h2], { stdin: h2.stdin }));
    assert.equal(init.status, 200);
    assert.ok(init.headers['mcp-session-id']);
    assert.match(init.body, /"protocolVersion":"2025-11-25"/);
    const none = await curl(['--http2-prior-knowledge', `${server.base}/nowhere`]);
    assert.equal(none.status, 404);
  });
});

// Sends `text` on a new connection and resolves with everything the server wrote until it closed.
function rawExchange(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => { data += d; });
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
  });
}

describe('the site routes', () => {
  it('answers every route of the table, HEAD as GET without a body, and 404/405 elsewhere', async () => {
    const routes = [
      ['/health', 'application/json', (b) => assert.equal(b, '{"status":"ok"}')],
      ['/', 'text/html; charset=utf-8', (b) => assert.match(b, /^<!DOCTYPE html>/)],
      ['/integrate', 'text/html; charset=utf-8', (b) => assert.ok(b.includes('<code>Authorization: Bearer &lt;token&gt;</code>'))],
      ['/how-it-works', 'text/html; charset=utf-8', (b) => assert.match(b, /<h1>How it works<\/h1>/)],
      ['/static/app.css', 'text/css; charset=utf-8', (b) => assert.equal(Buffer.byteLength(b), 1203)],
      ['/static/favicon.svg', 'image/svg+xml', (b) => assert.equal(Buffer.byteLength(b), 291)],
      ['/static/kestrel-logo.svg', 'image/svg+xml', (b) => assert.equal(Buffer.byteLength(b), 226)],
    ];
    for (const [path, type, check] of routes) {
      const get = await curl([`${server.base}${path}`]);
      assert.equal(get.status, 200, path);
      assert.equal(get.headers['content-type'], type, path);
      for (const h of ['cache-control', 'set-cookie', 'access-control-allow-origin'])
        assert.equal(get.headers[h], undefined, `${path} ${h}`);
      check(get.body);
      // HEAD and a GET pipelined behind it: the GET's answer must follow the HEAD's head at once.
      const raw = await rawExchange(server.port,
        `HEAD ${path} HTTP/1.1\r\nHost: localhost\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
      const headEnd = raw.indexOf('\r\n\r\n');
      assert.match(raw, /^HTTP\/1\.1 200 /, path);
      assert.match(raw.slice(headEnd + 4), /^HTTP\/1\.1 200 /, path);
      assert.match(raw.slice(0, headEnd + 2), new RegExp(`\r\ncontent-length: ${get.headers['content-length']}\r\n`, 'i'), path);
      const post = await curl(['-X', 'POST', `${server.base}${path}`, '--data-binary', 'x']);
      assert.equal(post.status, 405, path);
      assert.equal(post.headers.allow, 'GET, HEAD', path);
      assert.equal(post.body, '', path);
    }
    const png = await fetch(`${server.base}/static/kestrel_icon.png`);
    assert.equal(png.headers.get('content-type'), 'image/png');
    const bytes = Buffer.from(await png.arrayBuffer());
    assert.equal(bytes.length, 50182);
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    for (const path of ['/health/', '/static/unknown.css', '/nowhere', '/HEALTH']) {
      const r = await curl([`${server.base}${path}`]);
      assert.equal(r.status, 404, path);
      assert.equal(r.body, '', path);
    }
  });

  it('answers health with the backend and the tables unreachable', async () => {
    const lonely = await startServe({
      ...sandbox.env({ TENANT_ID: tenant, LARCH_API_URL: 'http://127.0.0.1:1' }),
      AWS_ENDPOINT_URL_DYNAMODB: 'http://127.0.0.1:1', MCP_TOKENS_TABLE: 'nowhere',
      AWS_REGION: 'us-east-1', AWS_ACCESS_KEY_ID: 'x', AWS_SECRET_ACCESS_KEY: 'y',
    });
    const r = await curl([`${lonely.base}/health`]);
    assert.equal(r.status, 200);
    assert.equal(r.body, '{"status":"ok"}');
    // An unreachable token table resolves nobody.
    const gated = await curl(mcpArgs({ url: lonely.mcpUrl, headers: jsonHeaders, body: initializeBody() }));
    assert.equal(gated.status, 401);
    await lonely.close();
  });
});

describe('serve start-up', () => {
  it('says where it listens only when asked to, and exits 1 when the bind fails', async () => {
    assert.match(server.output().stderr, new RegExp(`KESTREL MCP listening on http://127\\.0\\.0\\.1:${server.port}`));
    // The default filter hides the event.
    const quiet = await startServe(serveEnv());
    const out = await quiet.close();
    assert.ok(!out.stderr.includes('listening'), out.stderr);

    const busy = spawn(larchMcp, ['serve'], {
      env: { ...serveEnv({ SPDLOG_LEVEL: 'larch_mcp=info' }), LARCH_MCP_HTTP_BIND: `127.0.0.1:${server.port}` },
    });
    let stderr = '';
    busy.stderr.on('data', (d) => { stderr += d; });
    const [code] = await once(busy, 'exit');
    assert.equal(code, 1);
    assert.match(stderr, /KESTREL MCP listening on http:\/\/127\.0\.0\.1:/);
    assert.match(stderr, /Error: .+/);
  });

  it('exits 1 with MissingTenantId before opening a socket', async () => {
    const port = await freePort();
    const env = { ...serveEnv(), LARCH_MCP_HTTP_BIND: `127.0.0.1:${port}` };
    delete env.TENANT_ID;
    const child = spawn(larchMcp, [], { env });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const [code] = await once(child, 'exit');
    assert.equal(code, 1);
    assert.equal(stderr.trim().split('\n').at(-1), 'Error: MissingTenantId');
  });

  it('serves an inherited socket under systemd-socket-activate and binds nothing else', async () => {
    const port = await freePort();
    const other = await freePort();
    const env = serveEnv({ SPDLOG_LEVEL: 'info', LARCH_MCP_HTTP_BIND: `127.0.0.1:${other}` });
    const args = ['-l', `127.0.0.1:${port}`];
    for (const [k, v] of Object.entries(env)) if (k !== 'LISTEN_FDS' && k !== 'LISTEN_PID') args.push(`--setenv=${k}=${v}`);
    const child = spawn('systemd-socket-activate', [...args, larchMcp, 'serve'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    try {
      await waitForHttp(`http://127.0.0.1:${port}/health`, child);
      const r = await curl([`http://127.0.0.1:${port}/health`]);
      assert.equal(r.status, 200);
      const mcp = await curl(mcpArgs({ url: `http://127.0.0.1:${port}/mcp`, headers: jsonHeaders, body: initializeBody() }));
      assert.equal(mcp.status, 200);
      await assert.rejects(fetch(`http://127.0.0.1:${other}/health`));
      assert.ok(!stderr.includes('KESTREL MCP listening'), stderr);
    } finally {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
  });
});

describe('serve on AWS Lambda', () => {
  it('answers JSON bodies, keeps no sessions and accepts any Host', async () => {
    const lambda = await startServe(serveEnv({ AWS_LAMBDA_FUNCTION_NAME: '' }));
    try {
      const get = await curl(mcpArgs({ url: lambda.mcpUrl, method: 'GET' }));
      assert.equal(get.status, 405);
      assert.equal(get.headers.allow, 'POST');
      const del = await curl(mcpArgs({ url: lambda.mcpUrl, method: 'DELETE' }));
      assert.equal(del.status, 405);
      const init = await curl(mcpArgs({ url: lambda.mcpUrl, headers: ['Host: api.example.com', ...jsonHeaders], body: initializeBody() }));
      assert.equal(init.status, 200);
      assert.match(init.headers['content-type'], /^application\/json/);
      assert.equal(init.headers['mcp-session-id'], undefined);
      const call = await curl(mcpArgs({
        url: lambda.mcpUrl, headers: ['Host: api.example.com', ...jsonHeaders],
        body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'library', arguments: {} } }),
      }));
      assert.equal(call.status, 200);
      assert.match(call.headers['content-type'], /^application\/json/);
      assert.equal(JSON.parse(call.body).id, 2);
      // The official client copes with a server that keeps no sessions.
      const { client } = await connect('v1', lambda.mcpUrl, account.token);
      const library = await client.callTool({ name: 'library', arguments: {} });
      assert.equal(library.isError, false, text(library));
      await client.close();
    } finally {
      await lambda.close();
    }
  });
});
