// A history read as it arrives and drawn lazily: entries before the reply ends, a reply that breaks
// off, the reply split anywhere, a long diff expanded and scrolled through, entries far below the
// viewport, a long history scrolled through and back, and a copy of a version whose rows were never
// built.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { BASE, USER, launch, live, open, put, snap } from './lib.mjs';

const STUB = 'http://127.0.0.1:8082';
const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i + 1}\n`).join('');
// Versions whose every line changes: each diff has two pieces per line.
const LONG_LINES = 1500;
const MANY = 40;
// A long history: versions changing 1 to 40 lines each, so some diffs are collapsed.
const LONG_HISTORY = 300;
const varied = (v) => Array.from({ length: 60 }, (_, i) => (i < 1 + (v * 7) % 40 ? `v${v}` : 'same') + ` ${i}\n`).join('');

let browser;
before(async () => {
  browser = await launch();
  put(snap('u1.2026-05-01', 'three.txt'), 'one\n', '2026-05-01T10:00:00Z');
  put(snap('u1.2026-05-02', 'three.txt'), 'one\ntwo\n', '2026-05-02T10:00:00Z');
  put(live('three.txt'), 'one\ntwo\nthree\n', '2026-05-03T10:00:00Z');
  put(snap('u1.2026-05-01', 'long.txt'), lines(LONG_LINES, 'old'), '2026-05-01T10:00:00Z');
  put(live('long.txt'), lines(LONG_LINES, 'new <&>'), '2026-05-02T10:00:00Z');
  for (let i = 0; i < MANY; i++) {
    const day = String(i + 1).padStart(2, '0');
    put(snap(`u1.2026-06-${day}`, 'many.txt'), lines(60, `v${i}`), Date.UTC(2026, 5, i + 1, 10));
  }
  for (let v = 1; v < LONG_HISTORY; v++) {
    put(snap(`u1.h${String(v).padStart(4, '0')}`, 'history.txt'), varied(v), Date.UTC(2026, 6, 1, 0, v));
  }
  put(live('history.txt'), varied(LONG_HISTORY), Date.UTC(2026, 6, 2));
});
after(() => browser?.close());

// The service's history reply for a file, as bytes.
function history(file) {
  return new Promise((resolve, reject) => {
    http.get(`${BASE}/api/history?file=${encodeURIComponent(file)}`, { headers: { 'X-QZ-User-ID': USER } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(Buffer.concat(chunks)));
      }).on('error', reject);
  });
}

// A stand-in for the service on STUB: the history request goes to serveHistory(req, res),
// everything else to the service with the user header.
let serveHistory;
async function startStub() {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/api/history')) return serveHistory(req, res);
    const upstream = http.request(BASE + req.url, { method: req.method,
      headers: { ...req.headers, 'x-qz-user-id': USER } }, (reply) => {
      res.writeHead(reply.statusCode, reply.rawHeaders);
      reply.pipe(res);
    });
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(new URL(STUB).port, '127.0.0.1', resolve));
  server.unref();
}
before(startStub);

const shown = (page) => page.evaluate(() => ({
  loading: !document.getElementById('loading').hidden,
  content: !document.getElementById('content').hidden,
  titles: [...document.querySelectorAll('.timeline-item h3')].map((h) => h.textContent),
  error: document.getElementById('load-error').hidden ? null
    : document.getElementById('load-error').textContent,
}));

test('entries are drawn before the reply ends; a reply that breaks off keeps them', async () => {
  const versions = JSON.parse(await history('three.txt'));
  const reply = '[' + versions.map((v) => JSON.stringify(v)).join(',') + ']\n';
  const head = reply.slice(0, JSON.stringify(versions[0]).length + 40);
  const titles = ['当前版本 (实时)实时', 'u1.2026-05-02', 'u1.2026-05-01初始版本'];
  let release;
  const cases = [
    // [name, what the stub does after the head, what the page ends with]
    ['the rest follows', (res) => { res.end(reply.slice(head.length)); },
      { loading: false, content: true, titles, error: null }],
    ['the connection breaks', (res) => { res.destroy(); },
      { loading: false, content: true, titles: titles.slice(0, 1), error: 'Error: network error' }],
    ['the body ends early', (res) => { res.end(); },
      { loading: false, content: true, titles: titles.slice(0, 1),
        error: /^Error: (Unterminated string|Expected|Unexpected end)/ }],
  ];
  for (const [name, rest, want] of cases) {
    serveHistory = (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write(head);
      new Promise((resolve) => { release = resolve; }).then(() => rest(res));
    };
    const { page, context } = await open(browser, '/?file=three.txt', { base: STUB, user: null });
    await page.locator('.timeline-item h3').first().waitFor();
    assert.deepEqual(await shown(page), { loading: false, content: true, titles: titles.slice(0, 1),
      error: null }, name);
    release();
    if (want.error) {
      await page.locator('#load-error').waitFor();
      const got = await shown(page);
      assert.match(got.error, want.error instanceof RegExp ? want.error : new RegExp(`^${want.error}$`), name);
      assert.deepEqual({ ...got, error: null }, { ...want, error: null }, name);
    } else {
      await page.waitForFunction((n) => document.querySelectorAll('.timeline-item h3').length === n,
        titles.length);
      assert.deepEqual(await shown(page), want, name);
    }
    await context.close();
  }
});

test('a reply that breaks off before any entry shows the error where the loading text stood', async () => {
  serveHistory = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('[{"snapshot":"u1.x","diff":"-a');
    setTimeout(() => res.destroy(), 50);
  };
  const { page, context } = await open(browser, '/?file=three.txt', { base: STUB, user: null });
  await page.waitForFunction(() => document.getElementById('loading').textContent.startsWith('Error: '));
  assert.deepEqual(await shown(page), { loading: true, content: false, titles: [], error: null });
  assert.equal(await page.textContent('#loading'), 'Error: network error');
  await context.close();
});

test('a malformed entry ends the reading: the entries before it stay and the request is dropped', async () => {
  const [first] = JSON.parse(await history('three.txt'));
  let closed;
  const gone = new Promise((resolve) => { closed = resolve; });
  serveHistory = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    // The reply stays open: only the page can end it.
    res.write('[' + JSON.stringify(first) + ',{"snapshot":}');
    res.on('close', closed);
  };
  const { page, context } = await open(browser, '/?file=three.txt', { base: STUB, user: null });
  await page.locator('#load-error').waitFor();
  const got = await shown(page);
  assert.deepEqual({ ...got, error: null },
    { loading: false, content: true, titles: ['当前版本 (实时)实时'], error: null });
  assert.match(got.error, /^Error: Unexpected token/);
  const waited = await Promise.race([gone.then(() => 'dropped'),
    new Promise((resolve) => setTimeout(resolve, 10000, 'still open after 10 s'))]);
  assert.equal(waited, 'dropped');
  await context.close();
});

test('the reply split anywhere reads as the whole', async () => {
  const { page, context } = await open(browser, '/');
  // Escapes, a backslash before a quote, braces and brackets inside strings, CJK and an emoji, and
  // elements that are not objects.
  const text = '[{"snapshot":"u1.a\\"}{[","diff":"\\\\\\"\\u003cb\\u003e 报告 📦\\n,]"},' +
    ' {"n":[1,{"x":"]"}]} ,null,12.5,"s\\\\",true]\n';
  const got = await page.evaluate(async (text) => {
    const bytes = new TextEncoder().encode(text);
    const read = async (cuts) => {
      const chunks = [];
      let last = 0;
      for (const c of [...cuts, bytes.length]) {
        chunks.push(bytes.slice(last, c));
        last = c;
      }
      const body = new ReadableStream({ pull(ctl) {
        if (chunks.length) ctl.enqueue(chunks.shift());
        else ctl.close();
      } });
      const seen = [];
      await readHistory(new Response(body), (v) => seen.push(v));
      return JSON.stringify(seen);
    };
    const results = new Set();
    for (let c = 1; c < bytes.length; c++) results.add(await read([c]));
    results.add(await read(Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)));
    return [...results];
  }, text);
  assert.deepEqual(got, [JSON.stringify(JSON.parse(text))]);
  await context.close();
});

test('an expanded long diff shows every row with its number as it is scrolled through', async () => {
  const [entry] = JSON.parse(await history('long.txt'));
  // What each piece of the diff text draws: the file header's "---" and "+++" draw nothing.
  const pieces = entry.diff.split('\n');
  const firstHunk = pieces.findIndex((p) => p.startsWith('@@'));
  const want = [];
  pieces.forEach((p, i) => {
    if (i < firstHunk && (p.startsWith('---') || p.startsWith('+++'))) return;
    const cls = p.startsWith('+') ? ' add' : p.startsWith('-') ? ' del' : p.startsWith('@@') ? ' meta' : '';
    want.push(['diff-row' + cls, String(i + 1), p]);
  });

  const { page, context } = await open(browser, '/?file=long.txt', { viewport: { width: 1280, height: 900 } });
  await page.locator('#content').waitFor();
  const rowsNow = () => page.locator('.diff-container').first().locator('.diff-row').evaluateAll((rs) => rs.map((r) =>
    [r.className, r.querySelector('.ln').textContent, r.querySelector('.code-txt').textContent]));
  // Collapsed: only the rows that fill the area.
  const collapsed = await rowsNow();
  assert.ok(collapsed.length <= 48, `${collapsed.length} rows built while collapsed`);
  assert.deepEqual(collapsed, want.slice(0, collapsed.length));
  assert.equal(await page.textContent('.expand-bar'), `展开全部 (${pieces.length} 行)`);

  await page.click('.expand-bar');
  const seen = new Map();
  let most = 0;
  // The first entry's; the next entry's card may be built too by now.
  const { height } = await page.locator('.diff-container').first().boundingBox();
  assert.ok(height > want.length * 19, `expanded area ${height}px high`);
  for (let y = 0; y < height; y += 700) {
    await page.evaluate((y) => {
      window.scrollTo(0, document.querySelector('.diff-container').getBoundingClientRect().top +
        window.scrollY + y);
    }, y);
    // Two frames: the observers build what came near.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const rows = await rowsNow();
    most = Math.max(most, rows.length);
    for (const r of rows) seen.set(r[1], r);
  }
  assert.deepEqual([...seen.values()].sort((a, b) => a[1] - b[1]), want);
  assert.ok(most < 800, `at most ${most} of ${want.length} rows built at once`);
  await context.close();
});

test('entries far below wait as placeholders; a copy of a version never built', async () => {
  const versions = JSON.parse(await history('many.txt'));
  assert.equal(versions.length, MANY);
  const { page, context } = await open(browser, '/?file=many.txt', { viewport: { width: 1280, height: 900 } });
  await page.locator('#content').waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('.timeline-item').length === n, MANY);
  const built = () => page.$$eval('.timeline-item', (items) => items.map((i) => !!i.querySelector('.card')));
  const first = await built();
  assert.ok(first.filter(Boolean).length <= 6, `${first.filter(Boolean).length} entries built`);
  assert.deepEqual(first.slice(0, 2), [true, true]);
  assert.equal(first.at(-1), false);
  // Placeholders keep the timeline as long as it will be.
  const docHeight = await page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(docHeight > MANY * 600, `document ${docHeight}px high`);

  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const oldest = page.locator('.timeline-item.initial');
  await oldest.locator('.card').waitFor();
  assert.deepEqual((await built()).slice(0, 2), [false, false]);
  assert.equal(await oldest.locator('h3').textContent(), 'u1.2026-06-01初始版本');
  // The collapsed diff built only its first rows; the copy is the whole version all the same.
  assert.ok(await oldest.locator('.diff-row').count() < 62);
  await oldest.getByText('复制').click();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines(60, 'v0'));
  await context.close();
});

// Scrolls a long history top to bottom and back, half a viewport a frame, and after each step
// counts the boxes the timeline lays out and notes which titles are built. The steps are bounded
// by the document's height, so a page whose height keeps moving fails instead of hanging.
test('a long history scrolled to the bottom and back lays out a few boxes and settles', async () => {
  const { page, context } = await open(browser, '/?file=history.txt', { viewport: { width: 1280, height: 900 } });
  await page.locator('#content').waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('.timeline-item').length === n, LONG_HISTORY);
  const titles = await page.evaluate(async () => {
    const laidOut = () => [...document.getElementById('timeline').children].filter((c) => c.getClientRects().length);
    // Frames until the timeline has not changed for five in a row; -1 if it does not within 60.
    const settle = () => new Promise((resolve) => {
      let quiet = 0;
      let frames = 0;
      const observer = new MutationObserver(() => { quiet = -1; });
      observer.observe(document.getElementById('timeline'), { subtree: true, childList: true, attributes: true });
      const frame = () => {
        quiet++;
        frames++;
        if (quiet >= 5 || frames > 60) {
          observer.disconnect();
          resolve(quiet >= 5 ? frames : -1);
        } else {
          requestAnimationFrame(frame);
        }
      };
      requestAnimationFrame(frame);
    });
    const nextFrame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = new Set();
    let most = 0;
    const look = () => {
      most = Math.max(most, laidOut().length);
      for (const h of document.querySelectorAll('.timeline-item h3')) seen.add(h.textContent);
    };
    const step = window.innerHeight / 2;
    const bound = () => Math.ceil(document.documentElement.scrollHeight / step) + 20;
    const bottom = () => document.documentElement.scrollHeight - window.innerHeight;
    const down = [];
    for (let i = 0; i < bound() && window.scrollY < bottom() - 1; i++) {
      window.scrollBy(0, step);
      await nextFrame();
      look();
    }
    down.push(window.scrollY >= bottom() - 1, await settle());
    const oldest = document.querySelector('.timeline-item.initial h3')?.textContent ?? null;
    // Every entry has been measured: the way back up must not move the page's height.
    const height = document.documentElement.scrollHeight;
    let heights = new Set();
    for (let i = 0; i < bound() && window.scrollY > 0; i++) {
      window.scrollBy(0, -step);
      await nextFrame();
      look();
      heights.add(document.documentElement.scrollHeight);
    }
    const up = [window.scrollY === 0, await settle()];
    const first = document.querySelector('.timeline-item h3')?.textContent ?? null;
    return { down, up, oldest, first, most, seen: seen.size, height, heights: [...heights] };
  });
  assert.equal(titles.down[0], true, 'reached the bottom');
  assert.ok(titles.down[1] > 0, 'settled at the bottom');
  assert.equal(titles.oldest, 'u1.h0001初始版本');
  assert.equal(titles.up[0], true, 'back at the top');
  assert.ok(titles.up[1] > 0, 'settled at the top');
  assert.equal(titles.first, '当前版本 (实时)实时');
  assert.deepEqual(titles.heights, [titles.height]);
  assert.equal(titles.seen, LONG_HISTORY, 'every entry was built on the way');
  assert.ok(titles.most <= 30, `${titles.most} boxes laid out at once`);
  await context.close();
});
