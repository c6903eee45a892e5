// The page on large histories in Chromium; run by bench/page.sh, which starts the service on a
// temp tree in a namespace. Prints one line per case and a table against the targets.
import fs from 'node:fs';
import http from 'node:http';
import { BASE, USER, launch, live, open, put, snap } from '../tests/web/lib.mjs';

const MB = 1024 * 1024;
const VIEWPORT = { width: 1280, height: 900 };
// A log of 20,000 lines of 50 bytes (just under the 1 MiB diff limit), every line rewritten in
// each version: each diff has about 40,000 rows.
const logLine = (i, v) => `${String(i).padStart(6, '0')} v${v} log line, rewritten each time`.padEnd(49, '.') + '\n';
const log = (v) => Array.from({ length: 20000 }, (_, i) => logLine(i, v)).join('');
// A 2 KB file of 40 lines, one of them changed in each version.
const small = (v) => Array.from({ length: 40 }, (_, i) =>
  (i === v % 40 ? `line ${i} changed in version ${v}` : `line ${i} as it always was`).padEnd(49, ' ') + '\n').join('');

const CASES = {
  log10: { file: 'log10.txt', versions: 10, content: log },
  log30: { file: 'log30.txt', versions: 30, content: log },
  log100: { file: 'log100.txt', versions: 100, content: log },
  small2000: { file: 'small.txt', versions: 2000, content: small },
};

// n versions: n - 1 snapshot copies and a live file that differs from the last.
function makeTree({ file, versions, content }) {
  const t0 = Date.UTC(2026, 0, 1);
  for (let v = 1; v < versions; v++) {
    put(snap(`u1.${String(v).padStart(4, '0')}`, file), content(v), t0 + v * 3600e3);
  }
  put(live(file), content(versions), t0 + versions * 3600e3);
}

function fetchHistory(file) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    http.get(`${BASE}/api/history?file=${file}`, { headers: { 'X-QZ-User-ID': USER } }, (res) => {
      const firstByte = performance.now() - start;
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; });
      res.on('end', () => resolve({ bytes, firstByte, ms: performance.now() - start }));
    }).on('error', reject);
  });
}

// Samples the renderers' memory (from /proc) and the page's JS heap every 100 ms until stopped and
// keeps the peaks, in MB: rss with the browser's code and other file pages every renderer shares,
// anon without them (the renderer's own memory), heap the V8 heap in use.
function sampler(browser, cdp) {
  const peak = { rss: 0, anon: 0, heap: 0 };
  let running = true;
  const done = (async () => {
    const bcdp = await browser.newBrowserCDPSession();
    while (running) {
      const { processInfo } = await bcdp.send('SystemInfo.getProcessInfo');
      for (const p of processInfo.filter((p) => p.type === 'renderer')) {
        let status;
        try {
          status = fs.readFileSync(`/proc/${p.id}/status`, 'utf8');
        } catch {
          continue;
        }
        const kb = (field) => Number(new RegExp(field + ':\\s+(\\d+)').exec(status)[1]) / 1024;
        peak.rss = Math.max(peak.rss, kb('VmHWM'));
        peak.anon = Math.max(peak.anon, kb('RssAnon'));
      }
      peak.heap = Math.max(peak.heap, (await cdp.send('Runtime.getHeapUsage')).usedSize / MB);
      await new Promise((r) => setTimeout(r, 100));
    }
    await bcdp.detach();
  })();
  return { peak, stop: async () => { running = false; await done; } };
}

// Records when the first entry is seen, relative to the start of navigation.
const FIRST_ENTRY = `
  window.benchFirst = 0;
  new MutationObserver(() => {
    if (!window.benchFirst && document.querySelector('#content:not([hidden]) .timeline-item h3')) {
      window.benchFirst = performance.now();
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
`;

// A step that gets no answer in time fails the run with its name instead of hanging it.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));

// Scrolls half a viewport per frame from where the page stands to the bottom of the element
// `selector` names (from the top to the document's end when none): the longest frame, how many
// took over 50 ms, main-thread tasks over 50 ms (to tell the page's own work from a starved or
// busy raster) and the most elements seen at once. Bounded: a page whose height keeps moving ends
// the case with where it stood.
function scrollThrough(page, selector = null) {
  return page.evaluate((sel) => new Promise((resolve) => {
    const area = sel ? document.querySelector(sel) : null;
    if (!area) window.scrollTo(0, 0);
    const fixedEnd = area ? area.getBoundingClientRect().bottom + window.scrollY : null;
    const end = () => fixedEnd ?? document.documentElement.scrollHeight - 1;
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    let last = 0;
    let longest = 0;
    let most = 0;
    let slow = 0;
    let frames = 0;
    const finish = (extra) => {
      observer.disconnect();
      resolve({ longest, most, slow, frames, height: document.documentElement.scrollHeight,
        longTasks: tasks.length, longestTask: Math.max(0, ...tasks), ...extra });
    };
    const frame = (t) => {
      if (last) {
        longest = Math.max(longest, t - last);
        if (t - last > 50) slow++;
        frames++;
      }
      last = t;
      most = Math.max(most, document.getElementsByTagName('*').length);
      if (window.scrollY + window.innerHeight >= end()) return finish({});
      if (frames > 5000) return finish({ stuck: { scrollY: window.scrollY, end: end() } });
      window.scrollBy(0, window.innerHeight / 2);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }), selector);
}

async function runCase(name) {
  const c = CASES[name];
  makeTree(c);
  const reply = await fetchHistory(c.file);
  const browser = await launch();
  const { page, context } = await open(browser, '/?file=' + c.file, { viewport: VIEWPORT, init: FIRST_ENTRY });
  const cdp = await context.newCDPSession(page);
  const memory = sampler(browser, cdp);
  await page.waitForFunction(() => window.benchFirst > 0, null, { timeout: 120000 });
  const first = await page.evaluate(() => window.benchFirst);
  await page.waitForFunction(() => performance.getEntriesByType('resource')
    .some((e) => e.name.includes('/api/history')), null, { timeout: 600000, polling: 200 });
  await nextFrame(page);
  const loaded = await page.evaluate(() => ({
    ms: performance.getEntriesByType('resource').find((e) => e.name.includes('/api/history')).responseEnd,
    firstByte: performance.getEntriesByType('resource').find((e) => e.name.includes('/api/history')).responseStart,
    // When the page sent the request: the first byte less this is the service's part.
    requested: performance.getEntriesByType('resource').find((e) => e.name.includes('/api/history')).requestStart,
    entries: document.querySelectorAll('.timeline-item').length,
    elements: document.getElementsByTagName('*').length,
  }));
  const loadedPeak = { ...memory.peak };
  const scroll = await within(300000, 'scrolling to the bottom', scrollThrough(page));
  const atBottom = await page.evaluate(() => document.getElementsByTagName('*').length);

  // The first entry's diff expanded: from the click to the frame that shows it.
  await page.evaluate(() => window.scrollTo(0, 0));
  await nextFrame(page);
  const expand = await page.evaluate(() => new Promise((resolve) => {
    const bar = document.querySelector('.expand-bar');
    if (!bar) return resolve(null);
    const rows = bar.textContent;
    const t0 = performance.now();
    bar.click();
    requestAnimationFrame(() => setTimeout(() => resolve({ ms: performance.now() - t0, rows,
      elements: document.getElementsByTagName('*').length })));
  }));
  let expandScroll = null;
  if (expand) {
    expandScroll = await within(300000, 'scrolling the expanded diff', scrollThrough(page, '.diff-container'));
  }
  await memory.stop();
  await cdp.send('HeapProfiler.collectGarbage');
  const heapLive = (await cdp.send('Runtime.getHeapUsage')).usedSize / MB;
  await browser.close();
  return { name, versions: c.versions, replyMB: reply.bytes / MB, serviceMs: reply.ms, serviceFirstByteMs: reply.firstByte, first,
    loaded, loadedPeak, peak: memory.peak, heapLive, scroll, atBottom, expand, expandScroll };
}

const names = process.argv.slice(2);
const results = [];
for (const name of names) {
  if (!CASES[name]) throw new Error(`no case ${name}; cases: ${Object.keys(CASES).join(' ')}`);
  const r = await runCase(name);
  console.log(JSON.stringify(r));
  results.push(r);
}

const f = (x, d = 0) => (x === null || x === undefined ? '-' : x.toFixed(d));
console.log('\n| case | reply MB | request sent ms | first byte ms | first entry ms | reply read ms | elements before expand | ' +
  'JS heap peak MB (live) | renderer own MB peak, loaded / all | renderer RSS MB peak | limit MB | ' +
  'longest scroll frame ms (frames > 50 ms; main-thread tasks > 50 ms) | elements at bottom | expand ms (rows) | ' +
  'elements expanded, most while scrolling it | longest frame scrolling it ms (frames > 50 ms) |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of results) {
  console.log(`| ${r.name} | ${f(r.replyMB, 1)} | ${f(r.loaded.requested)} | ${f(r.loaded.firstByte)} | ${f(r.first)} | ${f(r.loaded.ms)} | ` +
    `${r.loaded.elements} | ${f(r.peak.heap)} (${f(r.heapLive)}) | ${f(r.loadedPeak.anon)} / ${f(r.peak.anon)} | ` +
    `${f(r.peak.rss)} | ${f(3 * r.replyMB + 200)} | ${f(r.scroll.longest)} (${r.scroll.slow} of ${r.scroll.frames}; ${r.scroll.longTasks}) | ` +
    `${r.atBottom} | ${r.expand ? `${f(r.expand.ms)} (${/\d+/.exec(r.expand.rows)[0]})` : '-'} | ` +
    `${r.expand ? `${r.expand.elements}, ${r.expandScroll.most}` : '-'} | ${r.expandScroll ? `${f(r.expandScroll.longest)} (${r.expandScroll.slow} of ${r.expandScroll.frames})` : '-'} |`);
}
