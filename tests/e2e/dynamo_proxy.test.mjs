// The DynamoDB proxy the metered-call tests act through: signed requests pass unchanged, a hook
// runs between the table's answer and the client, a dropped or unreachable request cuts the
// connection, and the table can come back on the port it left.
import assert from 'node:assert/strict';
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
});
