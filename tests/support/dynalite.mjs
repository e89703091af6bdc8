// Runs dynalite behind a front that checks every request's SigV4 signature, creates the tables
// the stores use, and prints the front's loopback port on the first line of standard output. Runs
// until it is stopped. An optional first argument fixes the front's port (default: one the system
// picks), so that a test can bring the tables back where they were; an optional second one keeps
// the tables in that directory instead of in memory, so that they outlive a stop.
import http from 'node:http';
import dynalite from 'dynalite';
import { verifyRequest, readBody } from './sigv4.mjs';
import { TABLES } from './tables.mjs';

const REGION = 'us-east-1';

const dataDir = process.argv[3];
const inner = dynalite({
  createTableMs: 0, deleteTableMs: 0, updateTableMs: 0, ...(dataDir ? { path: dataDir } : {}),
});
await new Promise((resolve) => inner.listen(0, '127.0.0.1', resolve));
const innerPort = inner.address().port;
const agent = new http.Agent({ keepAlive: true });

function forward(req, body) {
  return new Promise((resolve, reject) => {
    const headers = { ...req.headers };
    delete headers['content-length'];
    headers['content-length'] = Buffer.byteLength(body);
    const out = http.request(
      { host: '127.0.0.1', port: innerPort, method: req.method, path: req.url, headers, agent },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    out.on('error', reject);
    out.end(body);
  });
}

const front = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    const problem = await verifyRequest(req, body, { region: REGION, service: 'dynamodb' });
    if (problem) {
      const answer = JSON.stringify({ __type: 'com.amazon.coral.service#InvalidSignatureException', message: problem });
      res.writeHead(400, { 'content-type': 'application/x-amz-json-1.0', 'content-length': Buffer.byteLength(answer) });
      res.end(answer);
      return;
    }
    const r = await forward(req, body);
    const headers = {};
    for (const h of ['content-type', 'x-amz-crc32', 'x-amzn-requestid']) if (r.headers[h]) headers[h] = r.headers[h];
    headers['content-length'] = r.body.length;
    res.writeHead(r.status, headers);
    res.end(r.body);
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e));
  }
});

async function call(target, payload) {
  const body = JSON.stringify(payload);
  const r = await new Promise((resolve, reject) => {
    const out = http.request({
      host: '127.0.0.1', port: innerPort, method: 'POST', path: '/', agent,
      headers: {
        'content-type': 'application/x-amz-json-1.0',
        'x-amz-target': `DynamoDB_20120810.${target}`,
        // dynalite wants the shape of a signature; the front checks real ones.
        authorization: 'AWS4-HMAC-SHA256 Credential=AKIDLARCHTEST/20200101/us-east-1/dynamodb/aws4_request, SignedHeaders=host, Signature=00',
        'x-amz-date': '20200101T000000Z',
        'content-length': Buffer.byteLength(body),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    out.on('error', reject);
    out.end(body);
  });
  if (r.status !== 200) throw new Error(`${target} failed: ${r.body}`);
  return JSON.parse(r.body);
}

// Tables kept on disk from an earlier run are already there.
const existing = new Set((await call('ListTables', {})).TableNames);
async function createTable(spec) {
  if (!existing.has(spec.TableName)) await call('CreateTable', spec);
}

const S = (name) => ({ AttributeName: name, AttributeType: 'S' });
const hash = (name) => ({ AttributeName: name, KeyType: 'HASH' });
const range = (name) => ({ AttributeName: name, KeyType: 'RANGE' });
const throughput = { ReadCapacityUnits: 100, WriteCapacityUnits: 100 };

await createTable({
  TableName: TABLES.shared,
  AttributeDefinitions: [S('pk'), S('sk'), S('gsi1pk'), S('gsi1sk')],
  KeySchema: [hash('pk'), range('sk')],
  GlobalSecondaryIndexes: [{
    IndexName: 'gsi1', KeySchema: [hash('gsi1pk'), range('gsi1sk')],
    Projection: { ProjectionType: 'ALL' }, ProvisionedThroughput: throughput,
  }],
  ProvisionedThroughput: throughput,
});
await createTable({
  TableName: TABLES.tokens,
  AttributeDefinitions: [S('canonical_id'), S('sk')],
  KeySchema: [hash('canonical_id'), range('sk')],
  GlobalSecondaryIndexes: [{
    IndexName: 'token_hash-index', KeySchema: [hash('sk')],
    Projection: { ProjectionType: 'ALL' }, ProvisionedThroughput: throughput,
  }],
  ProvisionedThroughput: throughput,
});
await createTable({
  TableName: TABLES.subscriptions,
  AttributeDefinitions: [S('facebook_id')],
  KeySchema: [hash('facebook_id')],
  ProvisionedThroughput: throughput,
});
await createTable({
  TableName: TABLES.reconstruction,
  AttributeDefinitions: [S('canonical_id'), S('qid')],
  KeySchema: [hash('canonical_id'), range('qid')],
  ProvisionedThroughput: throughput,
});
for (const name of Object.values(TABLES)) {
  for (;;) {
    const d = await call('DescribeTable', { TableName: name });
    const gsis = d.Table.GlobalSecondaryIndexes || [];
    if (d.Table.TableStatus === 'ACTIVE' && gsis.every((g) => g.IndexStatus === 'ACTIVE')) break;
    await new Promise((r) => setTimeout(r, 10));
  }
}

const frontPort = Number(process.argv[2] ?? 0);
await new Promise((resolve) => front.listen(frontPort, '127.0.0.1', resolve));
process.stdout.write(`${front.address().port}\n`);
