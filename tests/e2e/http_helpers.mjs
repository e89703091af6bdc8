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

// dynalite in memory with the host's tables, reached through the signature-checking front.
export async function startDynamo() {
  const child = spawn(process.execPath, [path.join(repoRoot, 'tests/support/dynalite.mjs')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const rl = createInterface({ input: child.stdout });
  const [first] = await once(rl, 'line');
  const port = Number(first);
  if (!Number.isInteger(port) || port <= 0) throw new Error(`dynalite did not start: ${first}`);
  const url = `http://127.0.0.1:${port}`;

  const call = (target, payload) => dynamoCall(url, target, payload);

  return {
    url,
    // What larch_mcp needs to reach the tables.
    env: () => ({
      AWS_ENDPOINT_URL_DYNAMODB: url,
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
    async close() {
      child.kill('SIGTERM');
      await once(child, 'exit');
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

// `larch_mcp serve` on a free loopback port. `env` is the whole environment to run it with.
export async function startServe(env, { args = ['serve'], port } = {}) {
  const chosen = port ?? (await freePort());
  const child = spawn(larchMcp, args, {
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
