// Reads a JSON array of requests on standard input and prints, one per line as a JSON array,
// the Authorization header the AWS JavaScript signer computes for each.
import { signWithSmithy, readBody } from './sigv4.mjs';

const cases = JSON.parse(await readBody(process.stdin));
const out = [];
for (const c of cases) {
  const query = {};
  for (const [k, v] of c.query) {
    if (k in query) query[k] = [].concat(query[k], v);
    else query[k] = v;
  }
  const headers = {};
  for (const [k, v] of c.headers) headers[k] = v;
  out.push(await signWithSmithy({
    method: c.method,
    path: c.path,
    query,
    headers,
    body: c.body,
    credentials: { accessKeyId: c.access_key_id, secretAccessKey: c.secret_access_key, sessionToken: c.session_token || undefined },
    region: c.region,
    service: c.service,
    date: new Date(c.unix_secs * 1000),
  }));
}
process.stdout.write(JSON.stringify(out) + '\n');
