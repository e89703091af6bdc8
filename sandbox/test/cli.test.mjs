import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { signed, tenantPath } from '../test-helpers/harness.mjs';
import { DEMO_SEED_HEX, keyPairFromSeed } from '../test-helpers/signer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, '..', 'server.mjs');

// Starts the server program and resolves with its first stdout line.
function start(args) {
  const child = spawn(process.execPath, [server, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const firstLine = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line; stderr: ${stderr}`)), 10000);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
  });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
  return { child, firstLine, stop };
}

test('the server prints its address first and verifies with a key given as seed or public key', async () => {
  for (const keyArgs of [['--seed-hex', DEMO_SEED_HEX], ['--public-key', keyPairFromSeed(DEMO_SEED_HEX).publicHex]]) {
    const proc = start(['--host', '127.0.0.1', '--port', '0', '--tenant', 'acme', '--tenant', 'demo', ...keyArgs]);
    try {
      const line = await proc.firstLine;
      const m = /^listening on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
      assert.ok(m, line);
      assert.ok(Number(m[2]) > 0);
      for (const tenant of ['acme', 'demo']) {
        const res = await signed(m[1], 'GET', tenantPath('/library', tenant), undefined, { tenant });
        assert.equal(res.status, 200, res.text);
      }
      const unknown = await signed(m[1], 'GET', tenantPath('/library', 'zeta'), undefined, { tenant: 'zeta' });
      assert.equal(unknown.status, 404);
    } finally {
      assert.equal(await proc.stop(), 0);
    }
  }
});

test('a key bound with TENANT=HEX serves that tenant only', async () => {
  const proc = start(['--tenant', 'acme', '--tenant', 'demo', '--seed-hex', `demo=${DEMO_SEED_HEX}`]);
  try {
    const url = (await proc.firstLine).replace('listening on ', '');
    assert.equal((await signed(url, 'GET', tenantPath('/library', 'demo'), undefined, { tenant: 'demo' })).status, 200);
    const refused = await signed(url, 'GET', tenantPath('/library', 'acme'), undefined, { tenant: 'acme' });
    assert.equal(refused.status, 401);
    assert.equal(refused.json().reason, 'bad_signature');
  } finally {
    await proc.stop();
  }
});

test('bad command lines exit 2 with a usage message; a missing corpus exits 1', () => {
  const cases = [
    [['--seed-hex', DEMO_SEED_HEX], /--tenant/],
    [['--tenant', 'acme'], /--public-key or --seed-hex/],
    [['--tenant', 'acme', '--public-key', 'abcd'], /64 hex digits/],
    [['--tenant', 'acme', '--seed-hex', DEMO_SEED_HEX, '--port', 'eighty'], /--port/],
    [['--tenant', 'acme', '--seed-hex', DEMO_SEED_HEX, '--bogus'], /unknown argument/],
    [['--tenant'], /needs a value/],
  ];
  for (const [args, message] of cases) {
    const run = spawnSync(process.execPath, [server, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(run.status, 2, args.join(' '));
    assert.match(run.stderr, message);
    assert.match(run.stderr, /usage:/);
    assert.equal(run.stdout, '');
  }
  const run = spawnSync(process.execPath, [server, '--tenant', 'a', '--seed-hex', DEMO_SEED_HEX, '--corpus', '/nonexistent/corpus.json'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(run.status, 1);
  assert.match(run.stderr, /cannot load corpus/);
});
