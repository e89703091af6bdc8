// The DynamoDB proxy the metered-call tests act through: signed requests pass unchanged, a hook
// runs between the table's answer and the client, a hook can answer in the table's place, a
// dropped or unreachable request cuts the connection, and the table can come back on the port it
// left, empty or with what it held.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDynamoProxy } from '../support/dynamo_proxy.mjs';
import { TABLES } from '../support/tables.mjs';
import { dynamoCall, startDynamo } from './http_helpers.mjs';

describe('the DynamoDB proxy', () => {
  let dynamo;
  let proxy;
  before(async () => {
    dynamo = await startDynamo();
    proxy = await startDynamoProxy(dynamo.url);
  });
  after(async () => {
    await proxy.close();
    await dynamo.close();
  });

  const key = { facebook_id: { S: 'proxy-row' } };
  const get = (url) => dynamoCall(url, 'GetItem', { TableName: TABLES.subscriptions, Key: key });
  const put = (url, tier) => dynamoCall(url, 'PutItem', {
    TableName: TABLES.subscriptions, Item: { ...key, tier: { S: tier } },
  });

  it('passes signed requests through and runs a hook after the answer, before the client has it', async () => {
    await put(proxy.url, 'free');
    assert.equal(proxy.seen.at(-1).target, 'PutItem');
    assert.equal(proxy.seen.at(-1).table, TABLES.subscriptions);

    const order = [];
    proxy.arm({
      match: (r) => r.target === 'GetItem',
      before: () => { order.push('before'); },
      after: async (r, answer) => {
        order.push(`after ${answer.status}`);
        await put(dynamo.url, 'patron');
      },
    });
    // The client gets the answer read before the hook changed the row; the next read sees it.
    assert.equal((await get(proxy.url)).Item.tier.S, 'free');
    assert.deepEqual(order, ['before', 'after 200']);
    assert.equal((await get(proxy.url)).Item.tier.S, 'patron');
    assert.deepEqual(order, ['before', 'after 200'], 'a hook ran twice');
  });

  it('cuts the connection of a dropped request, and of every request while the table is away', async () => {
    const disarm = proxy.arm({ match: (r) => r.target === 'GetItem', before: () => 'drop' });
    await assert.rejects(get(proxy.url), /fetch failed|socket|ECONNRESET/i);
    disarm();

    const { port } = dynamo;
    await dynamo.close();
    await assert.rejects(get(proxy.url), /fetch failed|socket|ECONNRESET/i);
    dynamo = await startDynamo({ port });
    assert.equal(dynamo.port, port);
    // Back empty, on the same port, behind the same proxy.
    assert.deepEqual(await get(proxy.url), {});
    await put(proxy.url, 'free');
    assert.equal((await get(proxy.url)).Item.tier.S, 'free');
  });

  it('answers with a canned error in the table\'s place, leaving the table untouched', async () => {
    await put(proxy.url, 'free');
    const throttled = {
      status: 400,
      body: { __type: 'com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException', message: 'slow down' },
    };
    const cases = [
      { name: 'throttled write', call: () => put(proxy.url, 'gold'), target: 'PutItem', answer: throttled, text: /400.*ProvisionedThroughputExceeded/ },
      { name: 'failing read', call: () => get(proxy.url), target: 'GetItem', answer: { status: 500, body: { __type: 'InternalServerError' } }, text: /500.*InternalServerError/ },
    ];
    for (const c of cases) {
      const before = proxy.seen.length;
      proxy.arm({ match: (r) => r.target === c.target, respond: () => c.answer });
      await assert.rejects(c.call(), c.text, c.name);
      assert.equal(proxy.seen.length, before + 1, c.name);
      // The hook was used up: the same request now reaches the table.
      await c.call();
    }
    assert.equal((await get(dynamo.url)).Item.tier.S, 'gold');
  });
});

describe('dynalite kept on disk', () => {
  it('starts again on the same port with the rows it held', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'larch-dynalite-'));
    try {
      let tables = await startDynamo({ dir });
      const { port } = tables;
      const key = { facebook_id: { S: 'kept-row' } };
      await tables.call('PutItem', { TableName: TABLES.subscriptions, Item: { ...key, tier: { S: 'patron' } } });
      await tables.close();
      tables = await startDynamo({ port, dir });
      try {
        assert.equal(tables.port, port);
        assert.equal((await tables.subscription('kept-row')).tier.S, 'patron');
      } finally {
        await tables.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
