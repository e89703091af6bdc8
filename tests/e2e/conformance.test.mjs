// The official MCP conformance suite in server mode against `larch_mcp serve`. The suite cannot
// send an Authorization header, so it talks to a loopback proxy that adds one. Scenarios that
// need tools, prompts or resources this server does not have are listed in the README with the
// reason; every other server scenario must pass.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, it } from 'node:test';

import { repoRoot, startSandbox } from './helpers.mjs';
import { newToken, startAuthProxy, startDynamo, startServe } from './http_helpers.mjs';

export const APPLICABLE = [
  'server-initialize',
  'ping',
  'tools-list',
  'completion-complete',
  'server-sse-polling',
  'server-sse-multiple-streams',
  'dns-rebinding-protection',
];

let sandbox;
let dynamo;
let server;
let proxy;
const token = newToken('conformance');

before(async () => {
  sandbox = await startSandbox();
  dynamo = await startDynamo();
  await dynamo.putToken(token, 'user-conformance');
  server = await startServe({ ...sandbox.env({ TENANT_ID: 'theological-studies' }), ...dynamo.env() });
  proxy = await startAuthProxy(server.base, `Bearer ${token}`);
});

after(async () => {
  await proxy?.close();
  const out = await server?.close();
  await dynamo?.close();
  await sandbox?.close();
  if (out) assert.ok(!out.stderr.includes(token), 'the token was written to the log');
});

async function runScenario(scenario) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'larch-conformance-'));
  const bin = path.join(repoRoot, 'node_modules/.bin/conformance');
  const child = spawn(bin, ['server', '--url', `${proxy.url}/mcp`, '--scenario', scenario,
    '--output-dir', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const [code] = await once(child, 'exit');
  const checks = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.json')) {
        const data = JSON.parse(readFileSync(p, 'utf8'));
        for (const c of Array.isArray(data) ? data : data.checks ?? []) checks.push(c);
      }
    }
  };
  walk(dir);
  rmSync(dir, { recursive: true, force: true });
  return { code, output, checks };
}

for (const scenario of APPLICABLE) {
  it(`passes ${scenario}`, async () => {
    const { code, output, checks } = await runScenario(scenario);
    const failed = checks.filter((c) => c.status === 'FAILURE');
    assert.deepEqual(failed.map((c) => `${c.id}: ${c.errorMessage}`), [], output);
    assert.ok(checks.length > 0, `no checks were recorded:\n${output}`);
    assert.equal(code, 0, output);
  });
}
