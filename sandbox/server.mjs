#!/usr/bin/env node
// Stand-in for the Larch and Granary services, for tests and the demo.
//
//   node sandbox/server.mjs [--host 127.0.0.1] [--port 0] --tenant ID ...
//                           (--public-key [TENANT=]HEX | --seed-hex [TENANT=]HEX) ...
//                           [--corpus PATH] [--skew-secs N] [--public-url URL]
//
// The first line on standard output is "listening on http://HOST:PORT".

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Corpus } from './lib/corpus.mjs';
import { Sandbox } from './lib/app.mjs';
import { publicKeyFromHex, publicKeyFromSeedHex, publicKeyHex } from './lib/envelope.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SMALL_CORPUS = path.join(here, 'fixtures', 'corpus-small.json');

const USAGE =
  'usage: node sandbox/server.mjs [--host HOST] [--port PORT] --tenant ID ... ' +
  '(--public-key [TENANT=]HEX | --seed-hex [TENANT=]HEX) ... [--corpus PATH] [--skew-secs N] [--public-url URL]';

function usage(message) {
  process.stderr.write(`sandbox: ${message}\n${USAGE}\n`);
  process.exit(2);
}

// "HEX" applies to every tenant; "TENANT=HEX" binds the key to one tenant.
function keyArg(text, make) {
  const eq = text.lastIndexOf('=');
  const tenant = eq >= 0 ? text.slice(0, eq) : null;
  const hex = eq >= 0 ? text.slice(eq + 1) : text;
  try {
    return { tenant, key: make(hex) };
  } catch (err) {
    usage(err.message);
  }
}

export function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 0, tenants: [], keys: [], corpus: SMALL_CORPUS, skewSecs: 300, publicUrl: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--host': opts.host = value(); break;
      case '--port': {
        const v = value();
        if (!/^\d{1,5}$/.test(v) || Number(v) > 65535) usage('--port must be 0 to 65535');
        opts.port = Number(v);
        break;
      }
      case '--tenant': opts.tenants.push(value()); break;
      case '--public-key': opts.keys.push(keyArg(value(), publicKeyFromHex)); break;
      case '--seed-hex': opts.keys.push(keyArg(value(), publicKeyFromSeedHex)); break;
      case '--corpus': opts.corpus = value(); break;
      case '--skew-secs': {
        const v = value();
        if (!/^\d{1,9}$/.test(v)) usage('--skew-secs must be a whole number of seconds');
        opts.skewSecs = Number(v);
        break;
      }
      case '--public-url': opts.publicUrl = value(); break;
      case '-h':
      case '--help':
        process.stdout.write(`${USAGE}\n`);
        process.exit(0);
        break;
      default:
        usage(`unknown argument ${arg}`);
    }
  }
  if (opts.tenants.length === 0) usage('at least one --tenant is required');
  if (opts.keys.length === 0) usage('at least one --public-key or --seed-hex is required');
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let corpus;
  try {
    corpus = Corpus.load(opts.corpus);
  } catch (err) {
    process.stderr.write(`sandbox: cannot load corpus ${opts.corpus}: ${err.message}\n`);
    process.exit(1);
  }
  const sandbox = new Sandbox({ corpus, tenants: opts.tenants, keys: opts.keys, skewSecs: opts.skewSecs, publicUrl: opts.publicUrl });
  let url;
  try {
    url = await sandbox.listen(opts.port, opts.host);
  } catch (err) {
    process.stderr.write(`sandbox: cannot listen on ${opts.host}:${opts.port}: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening on ${url}\n`);
  process.stderr.write(
    `sandbox: corpus ${corpus.version} (${corpus.works.length} works, ${corpus.blocks.length} blocks); ` +
      `tenants ${opts.tenants.join(', ')}; keys ${opts.keys.map((k) => `${k.tenant ?? '*'}=${publicKeyHex(k.key)}`).join(', ')}\n`,
  );
  const stop = () => sandbox.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
