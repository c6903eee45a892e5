// Shared helpers of the browser tests: the browser, pages that pass through a stand-in for the
// platform's gateway, and the temp tree the service reads (run.sh mounts it at /pravik/run).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BASE = 'http://127.0.0.1:8080';
export const GATEWAY = 'http://127.0.0.1:8081';
export const USER = 'u1';
const ROOT = process.env.TF_ROOT;
if (!ROOT) throw new Error('TF_ROOT is not set; run the tests through tests/web/run.sh');

// Debian's Chromium only: nothing may fetch a browser build. Playwright gives every launch a
// fresh temporary profile (--user-data-dir).
export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The live file and the snapshot copies of USER, as paths below the tree.
export const live = (rel) => `mnt/home/${USER}/${rel}`;
export const snap = (name, rel) => `data/snapshot/${name}/home/${rel}`;
export const treePath = (rel) => path.join(ROOT, rel);

// put(rel, content, time): writes a file of the tree, parents included, with that mtime.
export function put(rel, content, time) {
  const p = treePath(rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  const t = new Date(time);
  fs.utimesSync(p, t, t);
}

export function remove(rel) {
  fs.rmSync(treePath(rel), { recursive: true, force: true });
}

// A stand-in for the platform's gateway on GATEWAY: it sets the user header on every request and
// passes it on to the service. Chromium sends a download started from a link past request
// interception and without the context's extra headers, so download tests go through this.
export async function startGateway() {
  const gateway = http.createServer((req, res) => {
    const headers = { ...req.headers, 'x-qz-user-id': USER };
    const upstream = http.request(BASE + req.url, { method: req.method, headers }, (reply) => {
      res.writeHead(reply.statusCode, reply.rawHeaders);
      reply.pipe(res);
    });
    upstream.on('error', () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  await new Promise((resolve) => gateway.listen(new URL(GATEWAY).port, '127.0.0.1', resolve));
  // A failing test must not keep the process alive.
  gateway.unref();
  return gateway;
}

// open(browser, address, options): a new context and page at BASE + address, loaded. Every
// request gets the user header as the gateway would set it (none with user: null). Options:
// viewport, colorScheme, init (a script run before the page's own), user, base (default BASE),
// and hold(request, page): awaited before each request goes on to the service.
export async function open(browser, address, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    colorScheme: opts.colorScheme ?? 'light',
  });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r));
  const user = opts.user === undefined ? USER : opts.user;
  // Extra headers reach every request of the context, downloads too (which interception misses).
  if (user !== null) await context.setExtraHTTPHeaders({ 'X-QZ-User-ID': user });
  if (opts.hold) {
    await page.route('**/*', async (route) => {
      await opts.hold(route.request(), page);
      await route.continue();
    });
  }
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto((opts.base ?? BASE) + address);
  return { page, context, requests };
}

// The timeline is drawn, or the failure is shown.
export async function settled(page) {
  await page.waitForFunction(() => !document.getElementById('content').hidden ||
    document.getElementById('loading').textContent.startsWith('Error: '));
}

// What a test reads of each drawn entry.
export function entries(page) {
  return page.$$eval('.timeline-item', (items) => items.map((item) => ({
    cls: item.className,
    title: item.querySelector('h3').textContent,
    badge: item.querySelector('.badge')?.textContent ?? null,
    meta: item.querySelector('.meta-sub').textContent,
    buttons: [...item.querySelectorAll('.actions .btn')].map((b) => b.textContent),
    msg: item.querySelector('.msg-box')?.textContent ?? null,
    rows: [...item.querySelectorAll('.diff-row')].map((r) =>
      [r.className, r.querySelector('.ln').textContent, r.querySelector('.code-txt').textContent]),
    expanded: item.querySelector('.diff-container')?.classList.contains('expanded') ?? null,
    bar: item.querySelector('.expand-bar')?.textContent ?? null,
  })));
}
