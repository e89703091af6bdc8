// The stand-ins' SigV4 check must refuse what AWS refuses; otherwise the C++ suites that rely
// on it would pass with a broken signer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signWithSmithy, verifyRequest } from '../support/sigv4.mjs';

function amzDate(d) {
  return d.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}Z$/, 'Z');
}

async function signedRequest({ body = '{"SecretId":"x"}', date = new Date(), secret = 'larch-test-secret-key', akid = 'AKIDLARCHTEST', token } = {}) {
  const headers = {
    host: '127.0.0.1:9',
    'content-type': 'application/x-amz-json-1.1',
    'x-amz-target': 'secretsmanager.GetSecretValue',
  };
  const authorization = await signWithSmithy({
    method: 'POST', path: '/', query: {}, headers, body,
    credentials: { accessKeyId: akid, secretAccessKey: secret, sessionToken: token },
    region: 'us-east-1', service: 'secretsmanager', date,
  });
  const all = { ...headers, 'x-amz-date': amzDate(date), authorization };
  if (token) all['x-amz-security-token'] = token;
  return { method: 'POST', url: '/', headers: all };
}

const scope = { region: 'us-east-1', service: 'secretsmanager' };

test('a correctly signed request passes', async () => {
  const req = await signedRequest();
  assert.equal(await verifyRequest(req, '{"SecretId":"x"}', scope), undefined);
});

test('temporary credentials need their session token', async () => {
  const req = await signedRequest({ akid: 'ASIALARCHTEMP', secret: 'larch-temporary-secret', token: 'larch-session-token' });
  assert.equal(await verifyRequest(req, '{"SecretId":"x"}', scope), undefined);
  const stripped = { ...req, headers: { ...req.headers } };
  delete stripped.headers['x-amz-security-token'];
  assert.notEqual(await verifyRequest(stripped, '{"SecretId":"x"}', scope), undefined);
});

test('tampering is refused', async () => {
  const req = await signedRequest();
  assert.equal(await verifyRequest(req, '{"SecretId":"y"}', scope), 'signature does not match');
  const target = { ...req, headers: { ...req.headers, 'x-amz-target': 'secretsmanager.DeleteSecret' } };
  assert.equal(await verifyRequest(target, '{"SecretId":"x"}', scope), 'signature does not match');
  assert.equal(await verifyRequest(req, '{"SecretId":"x"}', { region: 'eu-west-1', service: 'secretsmanager' }), 'wrong credential scope');
  const wrongKey = await signedRequest({ secret: 'guess' });
  assert.equal(await verifyRequest(wrongKey, '{"SecretId":"x"}', scope), 'signature does not match');
  const unknown = await signedRequest({ akid: 'AKIDSTRANGER' });
  assert.equal(await verifyRequest(unknown, '{"SecretId":"x"}', scope), 'unknown access key');
  const old = await signedRequest({ date: new Date(Date.now() - 3600 * 1000) });
  assert.equal(await verifyRequest(old, '{"SecretId":"x"}', scope), 'request time too skewed');
});

test('the target header must be signed', async () => {
  const req = await signedRequest();
  const auth = req.headers.authorization.replace('SignedHeaders=content-type;host;x-amz-date;x-amz-target', 'SignedHeaders=content-type;host;x-amz-date');
  assert.equal(await verifyRequest({ ...req, headers: { ...req.headers, authorization: auth } }, '{"SecretId":"x"}', scope), 'header x-amz-target is not signed');
});
