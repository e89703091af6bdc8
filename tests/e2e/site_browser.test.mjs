// The three site pages in Debian's Chromium, driven by playwright-core: every page loads its
// style sheet and images without a failed request, the navigation leads where it says, and the
// integrate page shows the Bearer header literally. Screenshots go to build/screenshots/ (or
// LARCH_SCREENSHOTS) for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, it } from 'node:test';

import { chromium } from 'playwright-core';

import { repoRoot, startSandbox } from './helpers.mjs';
import { startServe } from './http_helpers.mjs';

const browserPath = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
const shots = process.env.LARCH_SCREENSHOTS ?? path.join(repoRoot, 'build/screenshots');
let sandbox;
let server;
let browser;

before(async () => {
  sandbox = await startSandbox();
  server = await startServe(sandbox.env({ TENANT_ID: 'theological-studies' }));
  browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
  await sandbox?.close();
});

const pages = [
  { path: '/', file: 'home.png', title: 'KESTREL™ — governed retrieval for agents', h1: 'Mode B MCP for governed corpora' },
  { path: '/integrate', file: 'integrate.png', title: 'Integrate — KESTREL™ MCP', h1: 'Integrate' },
  { path: '/how-it-works', file: 'how-it-works.png', title: 'How it works — KESTREL™', h1: 'How it works' },
];

async function open(url) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const problems = [];
  const loaded = [];
  page.on('requestfailed', (r) => problems.push(`${r.url()} failed: ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    loaded.push(new URL(r.url()).pathname);
    if (r.status() >= 400) problems.push(`${r.url()} answered ${r.status()}`);
  });
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  await page.goto(url, { waitUntil: 'networkidle' });
  return { page, problems, loaded };
}

it('renders each page with its style sheet and images, and nothing fails to load', async () => {
  for (const p of pages) {
    const { page, problems, loaded } = await open(`${server.base}${p.path}`);
    assert.deepEqual(problems, [], p.path);
    assert.equal(await page.title(), p.title);
    assert.equal(await page.locator('main h1').first().textContent(), p.h1);
    for (const asset of ['/static/app.css', '/static/kestrel_icon.png'])
      assert.ok(loaded.includes(asset), `${p.path} did not load ${asset}`);
    // The style sheet applied: the header is a flex row on a white background.
    const header = await page.locator('header.site-header').evaluate((el) => {
      const s = getComputedStyle(el);
      return { display: s.display, background: s.backgroundColor };
    });
    assert.deepEqual(header, { display: 'flex', background: 'rgb(255, 255, 255)' }, p.path);
    const icon = await page.locator('img.brand-icon').evaluate((img) => ({
      complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
    }));
    assert.deepEqual(icon, { complete: true, width: 180, height: 180 }, p.path);
    assert.equal(await page.locator('.release-badge').textContent(), 'Beta 1.0.0');
    await page.screenshot({ path: path.join(shots, p.file), fullPage: true });
    await page.close();
  }
});

it('navigates between the pages through the header links', async () => {
  const { page, problems } = await open(`${server.base}/`);
  const nav = await page.locator('nav.site-nav a').allTextContents();
  assert.deepEqual(nav, ['Home', 'Integrate', 'How it works']);
  await page.click('nav.site-nav >> text=Integrate');
  await page.waitForURL(`${server.base}/integrate`);
  await page.click('nav.site-nav >> text=How it works');
  await page.waitForURL(`${server.base}/how-it-works`);
  await page.click('a.brand');
  await page.waitForURL(`${server.base}/`);
  await page.click('main >> text=Set up an account token and Cursor');
  await page.waitForURL(`${server.base}/integrate`);
  assert.deepEqual(problems, []);
  await page.close();
});

it('shows the Bearer header literally on the integrate page', async () => {
  const { page } = await open(`${server.base}/integrate`);
  const body = await page.locator('main').innerText();
  assert.ok(body.includes('Authorization: Bearer <token>'), body);
  const example = JSON.parse(await page.locator('main pre').innerText());
  assert.deepEqual(example, {
    mcpServers: {
      'lantern-stacks': {
        url: 'http://127.0.0.1:8093/mcp',
        headers: { Authorization: 'Bearer PASTE_ACCOUNT_TOKEN' },
      },
    },
  });
  await page.close();
});
