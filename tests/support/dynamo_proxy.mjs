// A loopback proxy in front of the DynamoDB peer that lets a test act between two requests of the
// program under test: each request is matched against armed hooks, and a hook may run code
// before the request goes on (or drop its connection instead, or answer it itself without
// forwarding it, as a throttled or failing service would) and after the answer came back but
// before the program sees it. Requests go through byte for byte, Host header included, so the
// peer's signature check still passes. When the peer cannot be reached the program's connection
// is cut, as it would be by an unreachable endpoint.
import { once } from 'node:events';
import http from 'node:http';

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

// What a request asks for: the operation (`Query`, `GetItem`, ...), its table and the payload.
function describe(req, body) {
  const target = String(req.headers['x-amz-target'] ?? '').split('.').pop();
  let payload = null;
  try {
    payload = JSON.parse(body.toString('utf8'));
  } catch {
    // Left null: hooks match on the operation alone.
  }
  return { target, table: payload?.TableName ?? null, payload };
}

export async function startDynamoProxy(upstream) {
  const target = new URL(upstream);
  const hooks = [];
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body;
    try {
      body = await readAll(req);
    } catch {
      res.destroy();
      return;
    }
    const info = describe(req, body);
    seen.push(info);
    const at = hooks.findIndex((h) => h.match(info));
    const hook = at >= 0 ? hooks[at] : null;
    if (hook && hook.once) hooks.splice(at, 1);
    try {
      if (hook?.before && (await hook.before(info)) === 'drop') {
        req.socket.destroy();
        return;
      }
      if (hook?.respond) {
        const canned = await hook.respond(info);
        const text = typeof canned.body === 'string' ? canned.body : JSON.stringify(canned.body ?? {});
        res.writeHead(canned.status, {
          'content-type': 'application/x-amz-json-1.0', 'content-length': Buffer.byteLength(text),
          'x-amzn-requestid': 'canned',
        });
        res.end(text);
        return;
      }
      const answer = await new Promise((resolve, reject) => {
        // No kept connections: the peer may be stopped and started again between two requests.
        const out = http.request({
          host: target.hostname, port: target.port, method: req.method, path: req.url,
          headers: req.headers, agent: false,
        }, (r) => readAll(r).then((b) => resolve({ status: r.statusCode, headers: r.headers, body: b }), reject));
        out.on('error', reject);
        out.end(body);
      });
      if (hook?.after) await hook.after(info, answer);
      const headers = { 'content-length': answer.body.length };
      for (const h of ['content-type', 'x-amz-crc32', 'x-amzn-requestid']) {
        if (answer.headers[h]) headers[h] = answer.headers[h];
      }
      res.writeHead(answer.status, headers);
      res.end(answer.body);
    } catch {
      req.socket.destroy();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    // Every request seen so far, oldest first: { target, table, payload }.
    seen,
    // Arms a hook: { match(info) -> boolean, before?(info), respond?(info) -> { status, body },
    // after?(info, answer), once = true }. The first armed hook that matches a request handles it;
    // one with `respond` answers with what it returns and never reaches the peer.
    arm(hook) {
      const armed = { once: true, ...hook };
      hooks.push(armed);
      return () => {
        const at = hooks.indexOf(armed);
        if (at >= 0) hooks.splice(at, 1);
      };
    },
    disarmAll() {
      hooks.splice(0);
    },
    async close() {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}
