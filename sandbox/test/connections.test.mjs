import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startSandbox, tenantPath } from '../test-helpers/harness.mjs';

let sb;
before(async () => {
  sb = await startSandbox();
});
after(() => sb.close());
beforeEach(() => sb.control('POST', '/__sandbox/reset'));

const counts = async () => (await sb.control('GET', '/__sandbox/connections')).json();

// A GET on a keep-alive agent; resolves with the status and the socket it went over.
function keptAlive(agent, target) {
  const u = new URL(sb.url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: target, agent }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, socket: req.socket }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('connections are counted from the reset, service ones apart from control ones', async () => {
  for (let i = 0; i < 3; i++) assert.equal((await sb.signed('GET', tenantPath('/library'))).status, 200);
  const after3 = await counts();
  assert.equal(after3.service, 3);
  // Each control call before this one came on a connection of its own too.
  assert.ok(after3.accepted >= 4, JSON.stringify(after3));

  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    // Two requests over one kept connection count once.
    const a = await keptAlive(agent, '/v1/tenants/acme/nothing-here');
    const b = await keptAlive(agent, '/v1/tenants/acme/nothing-here');
    assert.equal(a.socket, b.socket);
    assert.equal((await counts()).service, 4);

    const closed = new Promise((resolve) => a.socket.once('close', resolve));
    assert.equal((await sb.control('POST', '/__sandbox/connections/close-idle')).status, 200);
    await closed;
    // The reset's own connection came before the reset; the next call's is the only one after.
    await sb.control('POST', '/__sandbox/reset');
    assert.deepEqual(await counts(), { accepted: 1, service: 0 });
  } finally {
    agent.destroy();
  }
});
