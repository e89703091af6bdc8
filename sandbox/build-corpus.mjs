#!/usr/bin/env node
// Builds the sandbox corpus JSON from Debian's `bible` program (package bible-kjv).
//
//   node sandbox/build-corpus.mjs [--out PATH] [--bible PROGRAM] [--verses RANGE]... [--input FILE]
//                                 [--save-text FILE]
//
// Without --verses the whole King James Version is read in one `bible` run; with --input
// the text is read from a file holding `bible` output instead of running the program.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseBibleText, buildCorpus, serializeCorpus, WHOLE_BIBLE_RANGE } from './lib/build.mjs';
import { BOOKS } from './lib/families.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_OUT = path.join(here, '..', '.cache', 'sandbox', 'corpus.json');

function usage(message) {
  process.stderr.write(`build-corpus: ${message}\n` +
    'usage: node sandbox/build-corpus.mjs [--out PATH] [--bible PROGRAM] [--verses RANGE]... ' +
    '[--input FILE] [--save-text FILE]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { out: DEFAULT_OUT, bible: 'bible', ranges: [], input: null, saveText: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--out') opts.out = value();
    else if (arg === '--bible') opts.bible = value();
    else if (arg === '--verses') opts.ranges.push(value());
    else if (arg === '--input') opts.input = value();
    else if (arg === '--save-text') opts.saveText = value();
    else usage(`unknown argument ${arg}`);
  }
  return opts;
}

export function readBible(program, ranges) {
  // -l with a huge width keeps each verse on one line.
  return execFileSync(program, ['-l100000', ...ranges], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const started = Date.now();
  const whole = !opts.input && opts.ranges.length === 0;
  let text;
  if (opts.input) {
    text = fs.readFileSync(opts.input, 'utf8');
  } else {
    try {
      text = readBible(opts.bible, whole ? WHOLE_BIBLE_RANGE : opts.ranges);
    } catch (err) {
      process.stderr.write(`build-corpus: cannot run ${opts.bible}: ${err.message}\n` +
        'install the Debian package bible-kjv, or pass --input with saved bible output\n');
      process.exit(1);
    }
  }
  if (opts.saveText) fs.writeFileSync(opts.saveText, text);
  let corpus;
  try {
    corpus = buildCorpus(parseBibleText(text));
  } catch (err) {
    process.stderr.write(`build-corpus: ${err.message}\n`);
    process.exit(1);
  }
  if (whole && corpus.works.length !== BOOKS.length) {
    process.stderr.write(`build-corpus: expected ${BOOKS.length} books, found ${corpus.works.length}\n`);
    process.exit(1);
  }
  fs.mkdirSync(path.dirname(path.resolve(opts.out)), { recursive: true });
  const tmp = `${opts.out}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, serializeCorpus(corpus));
  fs.renameSync(tmp, opts.out);
  process.stderr.write(
    `build-corpus: ${corpus.works.length} works, ${corpus.blocks.length} blocks, ` +
      `${corpus.corpus_version} -> ${opts.out} in ${Date.now() - started} ms\n`,
  );
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
