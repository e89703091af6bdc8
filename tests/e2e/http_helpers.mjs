// Peers for the black-box tests of `larch_mcp serve`: dynalite behind its SigV4-checking front
// with the host's tables, account tokens written into it, the server itself on a free loopback
// port, and a small proxy that adds an Authorization header for clients that cannot send one.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { signWithSmithy } from '../support/sigv4.mjs';
import { TABLES } from '../support/tables.mjs';
import { larchMcp, repoRoot } from './helpers.mjs';

const REGION = 'us-east-1';
const CREDENTIALS = { accessKeyId: 'AKIDLARCHTEST', secretAccessKey: 'larch-test-secret-key' };
// The secret half of the test credentials, which no output of the server may carry.
export const AWS_SECRET = CREDENTIALS.secretAccessKey;

export function tokenKey(token) {
  return `sha256:${createHash('sha256').update(token, 'utf8').digest('hex')}`;
}

// A token no test has used before.
export function newToken(label = 'tok') {
  return `${label}-${randomBytes(16).toString('hex')}`;
}

// A port nobody listens on right now.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// One DynamoDB call to the front at `url`, signed as the front expects.
export async function dynamoCall(url, target, payload) {
  const body = JSON.stringify(payload);
  const now = new Date();
  const amzDate = now.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const headers = {
    host: new URL(url).host,
    'content-type': 'application/x-amz-json-1.0',
    'x-amz-target': `DynamoDB_20120810.${target}`,
    'x-amz-date': amzDate,
  };
  const authorization = await signWithSmithy({
    method: 'POST', path: '/', query: {}, headers, body, credentials: CREDENTIALS,
    region: REGION, service: 'dynamodb', date: now,
  });
  const res = await fetch(url, { method: 'POST', body, headers: { ...headers, authorization } });
  const text = await res.text();
  if (!res.ok) throw new Error(`${target} failed (${res.status}): ${text}`);
  return JSON.parse(text);
}

// Writes an active account token into the tokens table; `calls` makes it a trial allowance.
export async function putToken(url, token, canonical, { calls, expiresAt, status = 'active' } = {}) {
  const item = {
    canonical_id: { S: canonical }, sk: { S: tokenKey(token) }, status: { S: status },
  };
  if (calls !== undefined) item.calls_remaining = { N: String(calls) };
  if (expiresAt !== undefined) item.expires_at = { S: expiresAt };
  await dynamoCall(url, 'PutItem', { TableName: TABLES.tokens, Item: item });
}

// dynalite with the host's tables, reached through the signature-checking front. A `port` puts
// the front there (to start the tables again where a stopped instance was); a `dir` keeps the
// tables on disk there, so that an instance started again on it finds what the last one held.
export async function startDynamo({ port: wanted = 0, dir } = {}) {
  const args = [path.join(repoRoot, 'tests/support/dynalite.mjs'), String(wanted), ...(dir ? [dir] : [])];
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const rl = createInterface({ input: child.stdout });
  const [first] = await once(rl, 'line');
  const port = Number(first);
  if (!Number.isInteger(port) || port <= 0) throw new Error(`dynalite did not start: ${first}`);
  const url = `http://127.0.0.1:${port}`;
  const exited = child.exitCode === null ? once(child, 'exit') : Promise.resolve();

  const call = (target, payload) => dynamoCall(url, target, payload);

  return {
    url,
    port,
    // What larch_mcp needs to reach the tables (through `endpoint` when a proxy stands between).
    env: ({ endpoint = url } = {}) => ({
      AWS_ENDPOINT_URL_DYNAMODB: endpoint,
      AWS_REGION: REGION,
      AWS_ACCESS_KEY_ID: CREDENTIALS.accessKeyId,
      AWS_SECRET_ACCESS_KEY: CREDENTIALS.secretAccessKey,
      AWS_EC2_METADATA_DISABLED: 'true',
      AWS_CONFIG_FILE: '/nonexistent/aws-config',
      AWS_SHARED_CREDENTIALS_FILE: '/nonexistent/aws-credentials',
      MCP_TOKENS_TABLE: TABLES.tokens,
      MCP_SUBSCRIPTIONS_TABLE: TABLES.subscriptions,
      MCP_RECONSTRUCTION_TABLE: TABLES.reconstruction,
    }),
    call,
    putToken: (token, canonical, options) => putToken(url, token, canonical, options),
    async getToken(token, canonical) {
      const r = await call('GetItem', {
        TableName: TABLES.tokens, Key: { canonical_id: { S: canonical }, sk: { S: tokenKey(token) } },
      });
      return r.Item ?? null;
    },
    async deleteToken(token, canonical) {
      await call('DeleteItem', {
        TableName: TABLES.tokens, Key: { canonical_id: { S: canonical }, sk: { S: tokenKey(token) } },
      });
    },
    // The subscription row of a caller, or null.
    async subscription(canonical) {
      const r = await call('GetItem', { TableName: TABLES.subscriptions, Key: { facebook_id: { S: canonical } } });
      return r.Item ?? null;
    },
    // The stored work graph of a caller in one work, or null: { version, nodes }.
    async graph(canonical, qid) {
      const r = await call('GetItem', {
        TableName: TABLES.reconstruction, Key: { canonical_id: { S: canonical }, qid: { S: qid } },
      });
      if (!r.Item) return null;
      return { version: Number(r.Item.version.N), nodes: JSON.parse(r.Item.nodes.S), item: r.Item };
    },
    // Every item of a table.
    async scan(table) {
      const items = [];
      let start;
      do {
        const r = await call('Scan', { TableName: table, ...(start ? { ExclusiveStartKey: start } : {}) });
        items.push(...r.Items);
        start = r.LastEvaluatedKey;
      } while (start);
      return items;
    },
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// Waits until something answers HTTP on `url`.
export async function waitForHttp(url, child, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`the server exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      await res.arrayBuffer();
      return;
    } catch {
      if (Date.now() > deadline) throw new Error(`nothing answered on ${url}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// `larch_mcp serve` on a free loopback port. `env` is the whole environment to run it with;
// `bin` another build of the executable.
export async function startServe(env, { args = ['serve'], port, bin = larchMcp } = {}) {
  const chosen = port ?? (await freePort());
  const child = spawn(bin, args, {
    env: { LARCH_MCP_HTTP_BIND: `127.0.0.1:${chosen}`, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  const base = `http://127.0.0.1:${chosen}`;
  await waitForHttp(`${base}/health`, child);
  return {
    base,
    mcpUrl: `${base}/mcp`,
    port: chosen,
    child,
    output: () => ({ stdout, stderr }),
    async close() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      return { stdout, stderr };
    },
  };
}

// A loopback proxy that forwards every request to `target` with the given Authorization header
// added, streaming answers through as they come (event streams included).
export async function startAuthProxy(target, authorization) {
  const upstream = new URL(target);
  const agent = new http.Agent({ keepAlive: true });
  const server = http.createServer((req, res) => {
    // The Host header goes through as the client sent it: the server's Host check sees it.
    const headers = { ...req.headers, authorization };
    const out = http.request({
      host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers, agent,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => { res.destroy(); });
    res.on('close', () => { if (!res.writableFinished) out.destroy(); });
    req.pipe(out);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async close() {
      server.closeAllConnections();
      server.close();
      agent.destroy();
    },
  };
}

// One raw HTTP exchange through curl, for the cases fetch() normalises away. Resolves with the
// status, the headers (lower-case names, first value) and the body. A request body given as
// `args.stdin` goes through curl's standard input (a 4 MiB body is too long for a command line).
export async function curl(args) {
  const child = spawn('curl', ['-sS', '--max-time', '20', '-D', '-', '-o', '-', ...args],
    { stdio: [args.stdin === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
  if (args.stdin !== undefined) child.stdin.end(args.stdin);
  const chunks = [];
  let stderr = '';
  child.stdout.on('data', (d) => chunks.push(d));
  child.stderr.on('data', (d) => { stderr += d; });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`curl ${args.join(' ')} failed (${code}): ${stderr}`);
  return parseCurl(Buffer.concat(chunks));
}

function parseCurl(buffer) {
  // curl writes the head of every response it saw (an interim 100 too), then the body.
  let text = buffer.toString('latin1');
  let head;
  for (;;) {
    const end = text.indexOf('\r\n\r\n');
    head = text.slice(0, end);
    text = text.slice(end + 4);
    if (!/^HTTP\/\S+ 1\d\d/.test(head)) break;
  }
  const [statusLine, ...lines] = head.split('\r\n');
  const status = Number(statusLine.split(' ')[1]);
  const headers = {};
  const all = [];
  for (const line of lines) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).toLowerCase();
    const value = line.slice(colon + 1).trim();
    all.push([name, value]);
    if (!(name in headers)) headers[name] = value;
  }
  return { status, headers, all, body: Buffer.from(text, 'latin1').toString('utf8'), statusLine };
}

// One HTTP/1.1 exchange written byte for byte on a new connection, for what neither fetch() nor
// curl sends: repeated headers, bytes outside ASCII, controls. `headers` is a list of [name, value]
// pairs (a value may be a Buffer); Host, Content-Length and Connection: close are added unless
// given. Resolves with the status, the headers (lower-case names, first value), the raw head and
// the body (chunked transfer decoded).
export function rawRequest(port, { method = 'POST', path: target = '/mcp', headers = [], body = '' } = {}) {
  const names = new Set(headers.map(([n]) => n.toLowerCase()));
  const all = [...headers];
  if (!names.has('host')) all.push(['Host', `127.0.0.1:${port}`]);
  if (!names.has('content-length')) all.push(['Content-Length', String(Buffer.byteLength(body))]);
  if (!names.has('connection')) all.push(['Connection', 'close']);
  const parts = [Buffer.from(`${method} ${target} HTTP/1.1\r\n`, 'latin1')];
  for (const [name, value] of all) {
    parts.push(Buffer.from(`${name}: `, 'latin1'), Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8'),
      Buffer.from('\r\n', 'latin1'));
  }
  parts.push(Buffer.from('\r\n', 'latin1'), Buffer.from(body, 'utf8'));
  return new Promise((resolve, reject) => {
    // Written without a half-close: the server takes a client that ended its side as gone.
    const socket = net.connect(port, '127.0.0.1', () => socket.write(Buffer.concat(parts)));
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    // A server may cut the connection after its answer while the request is still being written.
    socket.on('error', (e) => { if (chunks.length === 0) reject(e); });
    socket.on('close', () => {
      const data = Buffer.concat(chunks);
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) {
        resolve({ status: 0, headers: {}, head: data.toString('latin1'), body: '' });
        return;
      }
      const head = data.subarray(0, end).toString('latin1');
      let rest = data.subarray(end + 4);
      const [statusLine, ...lines] = head.split('\r\n');
      const headersOut = {};
      for (const line of lines) {
        const colon = line.indexOf(':');
        const name = line.slice(0, colon).toLowerCase();
        if (!(name in headersOut)) headersOut[name] = line.slice(colon + 1).trim();
      }
      if (/chunked/i.test(headersOut['transfer-encoding'] ?? '')) {
        const out = [];
        for (;;) {
          const eol = rest.indexOf('\r\n');
          if (eol < 0) break;
          const size = parseInt(rest.subarray(0, eol).toString('latin1'), 16);
          if (!(size > 0)) break;
          out.push(rest.subarray(eol + 2, eol + 2 + size));
          rest = rest.subarray(eol + 2 + size + 2);
        }
        rest = Buffer.concat(out);
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers: headersOut, head, body: rest.toString('utf8') });
    });
  });
}

// The JSON-RPC message of an MCP answer, whether it came as JSON or as an event stream.
export function mcpAnswer(response) {
  if ((response.headers['content-type'] ?? '').startsWith('application/json')) return JSON.parse(response.body);
  const data = response.body.split('\n').filter((l) => l.startsWith('data: ') && l.length > 6);
  return data.length ? JSON.parse(data.at(-1).slice(6)) : null;
}

// An MCP session opened with raw requests, every one of which carries `auth`: a list of
// [name, value] header pairs (the Authorization headers under test). `call` sends one tools/call
// with the same headers and resolves with the HTTP status and the JSON-RPC answer.
export async function rawMcpSession(port, auth) {
  const base = [...auth, ['Accept', 'application/json, text/event-stream'], ['Content-Type', 'application/json']];
  const init = await rawRequest(port, {
    headers: base,
    body: JSON.stringify({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw-e2e', version: '1' } },
    }),
  });
  if (init.status !== 200) return { status: init.status, body: init.body };
  const session = init.headers['mcp-session-id'];
  const headers = [...base, ['Mcp-Session-Id', session], ['MCP-Protocol-Version', '2025-11-25']];
  const note = await rawRequest(port, {
    headers, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
  });
  if (note.status !== 202) throw new Error(`initialized notification answered ${note.status}`);
  let id = 1;
  return {
    status: 200,
    session,
    async call(name, args = {}, extraHeaders = headers) {
      const r = await rawRequest(port, {
        headers: extraHeaders,
        body: JSON.stringify({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: args } }),
      });
      return { status: r.status, body: r.body, answer: r.status === 200 ? mcpAnswer(r) : null };
    },
  };
}
