// A stand-in for the AWS endpoints the client talks to besides DynamoDB itself: Secrets
// Manager GetSecretValue (every request's SigV4 signature checked with the AWS JavaScript
// signer), a DynamoDB-shaped endpoint that answers with faults on request, the container
// credentials endpoint, EC2 instance metadata (IMDSv2) and STS AssumeRoleWithWebIdentity.
// Prints its loopback port on the first line of standard output; runs until it is stopped.
import http from 'node:http';
import { verifyRequest, readBody, parseQuery } from './sigv4.mjs';

const REGION = 'us-east-1';

const SECRETS = {
  'larch/signing-string': { SecretString: '{"tenant-service-signing-key":"' + '1f'.repeat(32) + '"}' },
  'larch/signing-binary': { SecretBinary: Buffer.from('2e'.repeat(32), 'utf8').toString('base64') },
  'larch/binary-invalid-utf8': { SecretBinary: Buffer.from([0x61, 0xff, 0x62, 0xc3]).toString('base64') },
  'larch/empty-string-with-binary': { SecretString: '', SecretBinary: Buffer.from('from-binary').toString('base64') },
  'larch/both': { SecretString: 'from-string', SecretBinary: Buffer.from('from-binary').toString('base64') },
  'arn:aws:secretsmanager:us-east-1:123456789012:secret:larch/arn-AbCdEf': { SecretString: 'by-arn' },
};

const hits = new Map();
function hit(key) {
  const n = (hits.get(key) || 0) + 1;
  hits.set(key, n);
  return n;
}

function json(res, status, payload, contentType = 'application/x-amz-json-1.1') {
  const body = JSON.stringify(payload);
  res.writeHead(status, { 'content-type': contentType, 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const CREDENTIALS_DOC = {
  AccessKeyId: 'ASIALARCHTEMP',
  SecretAccessKey: 'larch-temporary-secret',
  Token: 'larch-session-token',
  Expiration: new Date(Date.now() + 3600 * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
};

const IMDS_TOKEN = 'imds-session-token-value';
const CONTAINER_AUTH = 'container-auth-token';

async function secretsManager(req, res, body) {
  const problem = await verifyRequest(req, body, { region: REGION, service: 'secretsmanager' });
  if (problem) return json(res, 400, { __type: 'InvalidSignatureException', message: problem });
  if (req.headers['x-amz-target'] !== 'secretsmanager.GetSecretValue')
    return json(res, 400, { __type: 'UnknownOperationException' });
  if (!(req.headers['content-type'] || '').startsWith('application/x-amz-json-1.1'))
    return json(res, 400, { __type: 'SerializationException', Message: 'wrong content type' });
  const { SecretId: id, ...rest } = JSON.parse(body);
  if (Object.keys(rest).length) return json(res, 400, { __type: 'ValidationException', Message: 'unexpected parameters' });
  const n = hit(id);
  if (id === 'larch/denied')
    return json(res, 400, { __type: 'AccessDeniedException', Message: 'User is not authorized to perform secretsmanager:GetSecretValue' });
  const flaky = /^larch\/flaky-(\d+)$/.exec(id);
  if (flaky && n <= +flaky[1]) return json(res, 500, { __type: 'InternalServiceError', Message: 'try again' });
  const throttled = /^larch\/throttled-(\d+)$/.exec(id);
  if (throttled && n <= +throttled[1]) return json(res, 400, { __type: 'ThrottlingException', Message: 'Rate exceeded' });
  if (id.startsWith('larch/flaky-') || id.startsWith('larch/throttled-')) return json(res, 200, { Name: id, SecretString: `ok after ${n}` });
  const secret = SECRETS[id];
  if (!secret) return json(res, 400, { __type: 'ResourceNotFoundException', Message: "Secrets Manager can't find the specified secret." });
  return json(res, 200, { ARN: 'arn:aws:secretsmanager:us-east-1:123456789012:secret:' + id, Name: id, VersionId: 'v1', ...secret });
}

// Table names choose the fault: "fault-500" always answers 500, "throttle-N" throttles N
// times, "condition" fails its condition, "silent" never answers, "echo" answers {}.
async function dynamoFaults(req, res, body) {
  const problem = await verifyRequest(req, body, { region: REGION, service: 'dynamodb' });
  if (problem) return json(res, 400, { __type: 'com.amazon.coral.service#InvalidSignatureException', message: problem }, 'application/x-amz-json-1.0');
  const table = JSON.parse(body).TableName || '';
  const n = hit(table);
  if (table === 'silent') return; // the client's time-out ends the exchange
  if (table === 'fault-500') return json(res, 500, { __type: 'com.amazonaws.dynamodb.v20120810#InternalServerError', message: 'boom' }, 'application/x-amz-json-1.0');
  const throttle = /^throttle-(\d+)$/.exec(table);
  if (throttle && n <= +throttle[1])
    return json(res, 400, { __type: 'com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException', message: 'slow down' }, 'application/x-amz-json-1.0');
  if (table === 'condition')
    return json(res, 400, { __type: 'com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException', message: 'The conditional request failed' }, 'application/x-amz-json-1.0');
  if (table === 'header-only') {
    res.writeHead(400, { 'x-amzn-errortype': 'ValidationException:http://internal.amazon.com/coral/com.amazon.coral.validate/', 'content-length': 0 });
    return res.end();
  }
  return json(res, 200, {}, 'application/x-amz-json-1.0');
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    const [path, search] = req.url.split('?');
    if (path === '/__hits') return json(res, 200, { hits: hits.get(parseQuery(search).key) || 0 }, 'application/json');
    if (path === '/__reset') { hits.clear(); return json(res, 200, {}, 'application/json'); }
    // Container credentials, as ECS and EKS Pod Identity serve them.
    if (path === '/container/creds') {
      hit('container');
      if (req.headers.authorization !== CONTAINER_AUTH) return json(res, 401, { message: 'bad token' }, 'application/json');
      return json(res, 200, CREDENTIALS_DOC, 'application/json');
    }
    // Instance metadata, version 2 only.
    if (path === '/latest/api/token') {
      hit('imds-token');
      if (req.method !== 'PUT' || !req.headers['x-aws-ec2-metadata-token-ttl-seconds']) return json(res, 400, {}, 'text/plain');
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end(IMDS_TOKEN);
    }
    if (path.startsWith('/latest/meta-data/iam/security-credentials/')) {
      if (req.headers['x-aws-ec2-metadata-token'] !== IMDS_TOKEN) { res.writeHead(401); return res.end(); }
      const role = path.slice('/latest/meta-data/iam/security-credentials/'.length);
      if (role === '') { res.writeHead(200, { 'content-type': 'text/plain' }); return res.end('larch-instance-role\n'); }
      if (role !== 'larch-instance-role') { res.writeHead(404); return res.end(); }
      return json(res, 200, { Code: 'Success', Type: 'AWS-HMAC', ...CREDENTIALS_DOC }, 'text/plain');
    }
    // STS, form-encoded query protocol with XML answers.
    if (path === '/sts/' || path === '/sts') {
      const form = parseQuery(body);
      hit('sts');
      res.setHeader('content-type', 'text/xml');
      if (form.Action !== 'AssumeRoleWithWebIdentity' || form.Version !== '2011-06-15' || form.WebIdentityToken !== 'web-identity-jwt' || form.RoleArn !== 'arn:aws:iam::123456789012:role/larch') {
        res.statusCode = 400;
        return res.end('<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>Token &amp; role refused</Message></Error></ErrorResponse>');
      }
      return res.end(`<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>${CREDENTIALS_DOC.AccessKeyId}</AccessKeyId><SecretAccessKey>${CREDENTIALS_DOC.SecretAccessKey}</SecretAccessKey><SessionToken>${CREDENTIALS_DOC.Token}</SessionToken><Expiration>${CREDENTIALS_DOC.Expiration}</Expiration></Credentials><SubjectFromWebIdentityToken>${form.RoleSessionName}</SubjectFromWebIdentityToken></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>`);
    }
    const target = req.headers['x-amz-target'] || '';
    if (target.startsWith('secretsmanager.')) return await secretsManager(req, res, body);
    if (target.startsWith('DynamoDB_20120810.')) return await dynamoFaults(req, res, body);
    res.writeHead(404);
    res.end();
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e));
  }
});

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
process.stdout.write(`${server.address().port}\n`);
