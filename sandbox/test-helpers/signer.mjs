// An envelope signer for tests, written separately from the service's verifier so that
// each checks the other: it assembles the envelope bytes by hand and signs with Node's
// Ed25519.

import crypto from 'node:crypto';

export const DEMO_SEED_HEX = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';

export function keyPairFromSeed(seedHex) {
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seedHex, 'hex')]),
    format: 'der',
    type: 'pkcs8',
  });
  const publicKey = crypto.createPublicKey(privateKey);
  const publicHex = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  return { privateKey, publicKey, publicHex };
}

// JSON string escaping of the envelope: only '"', '\' and control characters
// (U+0000-U+001F, U+007F-U+009F) are escaped, as \u00xx.
export function esc(text) {
  return Array.from(text)
    .map((c) => {
      const n = c.codePointAt(0);
      if (c === '"' || c === '\\') return '\\' + c;
      if (n < 0x20 || (n >= 0x7f && n < 0xa0)) return '\\u' + ('000' + n.toString(16)).slice(-4);
      return c;
    })
    .join('');
}

function cborBytes(bytes) {
  const n = bytes.length;
  let head;
  if (n < 24) head = [0x40 | n];
  else if (n < 256) head = [0x58, n];
  else head = [0x59, (n >> 8) & 0xff, n & 0xff];
  return Buffer.concat([Buffer.from(head), bytes]);
}

// Builds the Authorization value. `tamper` lets a test change one piece at a time:
//   payload(fields) -> text, envelopeJson(text) -> text, cose(buffer) -> buffer,
//   header(text) -> text, protectedHeader (bytes), tbsPrefix (bytes), signWith (private key)
export function sign({ seedHex = DEMO_SEED_HEX, tenant, method, path, body = Buffer.alloc(0), nonce, issuedAt, tamper = {} }) {
  const { privateKey } = keyPairFromSeed(tamper.seedHex || seedHex);
  const digest = crypto.createHash('sha256').update(body).digest('hex');
  const fields = {
    tenant: tenant,
    method,
    path,
    digest: tamper.digest ?? digest,
    issuedAt: issuedAt ?? Math.floor(Date.now() / 1000),
    nonce: nonce ?? crypto.randomBytes(16).toString('hex'),
  };
  let payload =
    '{"body_sha256":"' + esc(fields.digest) + '","issued_at":' + fields.issuedAt +
    ',"method":"' + esc(fields.method) + '","nonce":"' + esc(fields.nonce) +
    '","path":"' + esc(fields.path) + '","tenant_id":"' + esc(fields.tenant) + '","v":1}';
  if (tamper.payload) payload = tamper.payload(payload, fields);
  const protectedHeader = tamper.protectedHeader || Buffer.from([0xa1, 0x01, 0x27]);
  const payloadItem = cborBytes(Buffer.from(payload, 'utf8'));
  const tbs = Buffer.concat([
    Buffer.from([0x6a]), Buffer.from('Signature1'),
    cborBytes(protectedHeader), Buffer.from([0x40]), payloadItem,
  ]);
  const signature = crypto.sign(null, tbs, privateKey);
  let cose = Buffer.concat([Buffer.from([0x84]), cborBytes(protectedHeader), Buffer.from([0xa0]), payloadItem, Buffer.from([0x58, 0x40]), signature]);
  if (tamper.cose) cose = tamper.cose(cose);
  const env = tamper.envelopeFields ? tamper.envelopeFields({ ...fields }) : fields;
  let json =
    '{"envelope":{"v":1,"tenant_id":"' + esc(env.tenant) + '","method":"' + esc(env.method) +
    '","path":"' + esc(env.path) + '","body_sha256":"' + esc(env.digest) + '","issued_at":' + env.issuedAt +
    ',"nonce":"' + esc(env.nonce) + '"},"proof":{"type":"tenant_service","tenant_service_cose":"' +
    cose.toString('base64url') + '"}}';
  if (tamper.envelopeJson) json = tamper.envelopeJson(json);
  let header = 'Larch-Envelope_v1 ' + Buffer.from(json, 'utf8').toString('base64url');
  if (tamper.header) header = tamper.header(header);
  return header;
}
