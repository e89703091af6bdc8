// Shared pieces of the black-box tests: where the executable is, the environment it needs, and
// a raw line-oriented connection for the cases the official clients never produce.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const larchMcp = process.env.LARCH_MCP_BIN ?? path.join(repoRoot, 'build/bin/larch_mcp');
if (!existsSync(larchMcp)) {
  throw new Error(`${larchMcp} does not exist: build it first (scripts/build)`);
}

// The tenant service seed the tests sign with; the sandbox is started with the same one.
export const seedHex = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';

export function serverEnv(extra = {}) {
  return { ...process.env, LARCH_TENANT_SERVICE_SIGNING_KEY: seedHex, ...extra };
}

// larch_mcp stdio driven line by line. Every stdout line is parsed; a line that is not JSON
// fails the test that reads it.
export class RawServer {
  constructor(env = serverEnv()) {
    this.child = spawn(larchMcp, ['stdio'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.lines = [];
    this.waiters = [];
    this.closed = false;
    const rl = createInterface({ input: this.child.stdout });
    rl.on('line', (line) => {
      this.lines.push(line);
      this.waiters.shift()?.();
    });
    rl.on('close', () => {
      this.closed = true;
      for (const w of this.waiters.splice(0)) w();
    });
    this.exited = once(this.child, 'exit');
  }

  send(text) {
    this.child.stdin.write(text + '\n');
  }

  // The next message on stdout, parsed; null at the end of the output.
  async next() {
    while (this.lines.length === 0) {
      if (this.closed) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    const line = this.lines.shift();
    try {
      return JSON.parse(line);
    } catch {
      throw new Error(`stdout carried a line that is not JSON: ${line.slice(0, 200)}`);
    }
  }

  async request(id, method, params) {
    this.send(JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) }));
    return this.next();
  }

  async initialize(protocolVersion = '2025-11-25') {
    const answer = await this.request(0, 'initialize', {
      protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '1' },
    });
    this.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    return answer;
  }

  // Closes stdin and resolves with [exit code, signal].
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

// The whole King James corpus, built by the test scripts; the sandbox serves its small excerpt
// unless asked for this one.
export const fullCorpus = path.join(repoRoot, '.cache/sandbox/corpus.json');

// The sandbox backend as its own process on a free loopback port, trusting `seedHex`. `tenant`
// may list several tenants; `corpus` names another corpus file.
export async function startSandbox(tenant = 'theological-studies', { corpus } = {}) {
  const args = [path.join(repoRoot, 'sandbox/server.mjs'), '--seed-hex', seedHex];
  for (const t of [tenant].flat()) args.push('--tenant', t);
  if (corpus) args.push('--corpus', corpus);
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const rl = createInterface({ input: child.stdout });
  const [first] = await once(rl, 'line');
  const match = /^listening on (http:\/\/\S+)$/.exec(first);
  if (!match) throw new Error(`sandbox did not start: ${first}`);
  const url = match[1];
  return {
    url,
    env: (extra = {}) => serverEnv({ LARCH_API_URL: url, GRANARY_API_URL: url, ...extra }),
    // What the backend received on a path, oldest first.
    async log(pathName) {
      const res = await fetch(`${url}/__sandbox/log?path=${encodeURIComponent(pathName)}`);
      return (await res.json()).entries;
    },
    async clearLog() {
      await fetch(`${url}/__sandbox/log`, { method: 'DELETE' });
    },
    async faults(spec) {
      const res = await fetch(`${url}/__sandbox/faults`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(spec),
      });
      if (!res.ok) throw new Error(`faults: ${res.status}`);
    },
    async clearFaults() {
      await fetch(`${url}/__sandbox/faults`, { method: 'DELETE' });
    },
    async close() {
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}
