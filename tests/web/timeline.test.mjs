// The timeline drawn from real histories: entries, badges, buttons, messages, diff rows, the
// expand bar, and the screenshots of a real timeline.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { entries, launch, live, open, put, snap } from './lib.mjs';

const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i + 1}\n`).join('');
const NOTES = [
  'Shopping list\n- milk\n- bread\n',
  'Shopping list\n- milk\n- bread\n- eggs\n' + lines(30, 'item'),
  'Shopping list\n- oat milk\n- bread\n- eggs\n' + lines(30, 'item') + 'coffee & <tea>\n',
];
// The size text of a short content.
const bytes = (content) => `${Buffer.byteLength(content)}.0B`;
const MARKUP_SNAP = 'u1.<img src=x onerror="window.pwned=1"> \'q\' & "dq"';
const BIG = 1048577;

let browser;
before(async () => {
  browser = await launch();
  put(snap('u1.2026-03-01', 'docs/notes.txt'), NOTES[0], '2026-03-01T09:00:00Z');
  put(snap('u1.2026-03-08', 'docs/notes.txt'), NOTES[1], '2026-03-08T09:30:00Z');
  put(live('docs/notes.txt'), NOTES[2], '2026-03-16T08:00:05Z');

  put(snap('u1.2026-03-01', 'logo.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1]), '2026-03-01T09:00:00Z');
  put(live('logo.png'), Buffer.alloc(1536, 7), '2026-03-02T09:00:00Z');
  // Above the diff limit: too large wins over binary, and neither offers a copy.
  put(snap('u1.2026-03-01', 'big.png'), Buffer.alloc(BIG, 1), '2026-03-01T09:00:00Z');
  put(snap('u1.2026-03-01', 'big.txt'), Buffer.alloc(BIG, 0x61), '2026-03-01T09:00:00Z');

  put(snap('u1.2026-03-01', 'empty.txt'), '', '2026-03-01T09:00:00Z');
  put(snap('u1.2026-03-01', 'touched.txt'), 'same\n', '2026-03-01T09:00:00Z');
  put(live('touched.txt'), 'same\n', '2026-03-05T09:00:00Z');
  // Oldest versions: a diff from /dev/null has the file's lines plus four pieces.
  put(snap('u1.2026-03-01', 'p30.txt'), lines(26, 'line'), '2026-03-01T09:00:00Z');
  put(snap('u1.2026-03-01', 'p31.txt'), lines(27, 'line'), '2026-03-01T09:00:00Z');
  // Lines whose own text starts with "--" and "++": inside a hunk they are real changes.
  put(snap('u1.2026-03-01', 'sig.txt'), 'hello\n-- old sig\n', '2026-03-01T09:00:00Z');
  put(live('sig.txt'), 'hello\n++ new sig\n', '2026-03-02T09:00:00Z');
  put(snap(MARKUP_SNAP, 'markup.txt'), '<b>bold</b> & co\n', '2026-03-01T09:00:00Z');
});
after(() => browser?.close());

async function timeline(file, opts) {
  const opened = await open(browser, '/?file=' + encodeURIComponent(file), opts);
  await opened.page.locator('#content').waitFor();
  return opened;
}

test('a text file: live first, initial last, badges, buttons, meta lines', async () => {
  const { page, context } = await timeline('docs/notes.txt');
  const got = (await entries(page)).map(({ cls, title, badge, meta, buttons, msg }) =>
    ({ cls, title, badge, meta, buttons, msg }));
  assert.deepEqual(got, [
    { cls: 'timeline-item current', title: '当前版本 (实时)实时', badge: '实时',
      meta: '2026-03-16 08:00:05 · ' + bytes(NOTES[2]), buttons: ['下载', '复制'], msg: null },
    { cls: 'timeline-item', title: 'u1.2026-03-08', badge: null,
      meta: '2026-03-08 09:30:00 · ' + bytes(NOTES[1]), buttons: ['下载', '复制', '恢复'], msg: null },
    { cls: 'timeline-item initial', title: 'u1.2026-03-01初始版本', badge: '初始版本',
      meta: '2026-03-01 09:00:00 · ' + bytes(NOTES[0]), buttons: ['下载', '复制', '恢复'], msg: null },
  ]);
  assert.deepEqual(await page.$$eval('.actions a.btn', (as) => as.map((a) =>
    [a.getAttribute('href'), a.hasAttribute('download')])), [
    ['/api/download?file=docs%2Fnotes.txt&snapshot=Current+%28Now%29', true],
    ['/api/download?file=docs%2Fnotes.txt&snapshot=u1.2026-03-08', true],
    ['/api/download?file=docs%2Fnotes.txt&snapshot=u1.2026-03-01', true],
  ]);
  assert.equal(await page.textContent('#file-name'), 'notes.txt');
  await context.close();
});

test('messages instead of a diff, and which buttons each entry offers', async () => {
  const cases = [
    // [file, [[class, message, buttons] per entry, newest first]]
    ['logo.png', [
      ['timeline-item current', '📦 二进制文件', ['下载']],
      ['timeline-item initial', '📦 二进制文件', ['下载', '恢复']]]],
    ['big.png', [['timeline-item initial', '⚠️ 文件过大，跳过 Diff', ['下载', '恢复']]]],
    ['big.txt', [['timeline-item initial', '⚠️ 文件过大，跳过 Diff', ['下载', '恢复']]]],
    ['empty.txt', [['timeline-item initial', '无内容变更', ['下载', '复制', '恢复']]]],
  ];
  for (const [file, want] of cases) {
    const { page, context } = await timeline(file);
    const got = (await entries(page)).map((e) => [e.cls, e.msg, e.buttons]);
    assert.deepEqual(got, want, file);
    assert.equal(await page.locator('.diff-container').count(), 0, file);
    await context.close();
  }
});

test('diff rows: numbering, classes, the expand bar', async () => {
  const cases = [
    // [file, rows or null, number of the last row, shown in full, bar text]
    // A touched live file: one plain row.
    ['touched.txt', [['diff-row', '1', '[Metadata Update Only]']], '1', true, null],
    ['sig.txt', [
      ['diff-row meta', '3', '@@ -1,2 +1,2 @@'],
      ['diff-row', '4', ' hello'],
      ['diff-row del', '5', '--- old sig'],
      ['diff-row add', '6', '+++ new sig'],
      ['diff-row', '7', '']], '7', true, null],
    ['p30.txt', null, '30', true, null],
    ['p31.txt', null, '31', false, '展开全部 (31 行)'],
  ];
  for (const [file, rows, last, expanded, bar] of cases) {
    const { page, context } = await timeline(file);
    const e = (await entries(page))[0];
    if (rows) assert.deepEqual(e.rows, rows, file);
    assert.deepEqual([e.rows.at(-1)[1], e.expanded, e.bar], [last, expanded, bar], file);
    if (bar) {
      const area = page.locator('.diff-container');
      assert.equal(await area.evaluate((a) => getComputedStyle(a).maxHeight), '600px');
      await page.click('.expand-bar');
      assert.equal(await area.evaluate((a) => a.classList.contains('expanded')), true);
      assert.equal(await page.locator('.expand-bar').count(), 0);
      assert.equal(await area.evaluate((a) => getComputedStyle(a).maxHeight), 'none');
    }
    await context.close();
  }
});

test('markup and quotes in names and diff lines show literally', async () => {
  const { page, context } = await timeline('markup.txt');
  const [e] = await entries(page);
  assert.equal(e.title, MARKUP_SNAP + '初始版本');
  assert.deepEqual(e.rows.map((r) => r[2]).slice(1, 2), ['+<b>bold</b> & co']);
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#timeline img, #timeline b').length,
    window.pwned]), [0, undefined]);
  await page.click('.btn-restore');
  assert.equal(await page.textContent('#modal-ver'), MARKUP_SNAP);
  assert.equal(await page.evaluate(() => restoreTarget), MARKUP_SNAP);
  await context.close();
});

test('parseDiff and formatSize', async () => {
  const { page, context } = await open(browser, '/');
  const rows = (txt) => page.evaluate((t) => {
    const box = document.createElement('div');
    box.innerHTML = parseDiff(t);
    return [...box.children].map((r) => [r.className, r.children[0].textContent, r.children[1].textContent]);
  }, txt);
  assert.deepEqual(await rows('--- a.txt\n+++ b.txt\n@@ -1 +1 @@\n-old\n+new\n'), [
    ['diff-row meta', '3', '@@ -1 +1 @@'], ['diff-row del', '4', '-old'],
    ['diff-row add', '5', '+new'], ['diff-row', '6', '']]);
  // Header lines go only before the first hunk; inside it they are changes.
  assert.deepEqual(await rows('--- a\n+++ b\n@@ -1,2 +1,2 @@\n--- x\n+++ y\n <i>&amp;</i>'), [
    ['diff-row meta', '3', '@@ -1,2 +1,2 @@'], ['diff-row del', '4', '--- x'],
    ['diff-row add', '5', '+++ y'], ['diff-row', '6', ' <i>&amp;</i>']]);
  assert.deepEqual(await rows('[Metadata Update Only]'), [['diff-row', '1', '[Metadata Update Only]']]);

  const sizes = [[0, '0B'], [1, '1.0B'], [1023, '1023.0B'], [1024, '1.0KB'], [1280, '1.3KB'],
    [1536, '1.5KB'], [1048575, '1024.0KB'], [1048576, '1.0MB'], [1024 ** 3 - 1, '1024.0MB'],
    [1024 ** 3, '1.0GB'], [1024 ** 4, '1.0TB']];
  assert.deepEqual(await page.evaluate((s) => s.map(([b]) => [b, formatSize(b)]), sizes), sizes);
  assert.equal(await page.evaluate(() => escapeHtml(`<a href="x">'&'</a>`)),
    `&lt;a href="x"&gt;'&amp;'&lt;/a&gt;`);
  await context.close();
});

test('screenshots of a real timeline', async (t) => {
  const dir = process.env.TIDEFOLD_SHOTS;
  if (!dir) return t.skip('TIDEFOLD_SHOTS is not set');
  fs.mkdirSync(dir, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    for (const width of [1280, 375]) {
      const { page, context } = await timeline('docs/notes.txt',
        { colorScheme: scheme, viewport: { width, height: 900 } });
      await page.screenshot({ path: path.join(dir, `timeline-${scheme}-${width}.png`),
        fullPage: true, animations: 'disabled' });
      await page.click('.btn-restore');
      await page.evaluate(() => showToast('内容已复制到剪贴板'));
      await page.screenshot({ path: path.join(dir, `dialog-${scheme}-${width}.png`),
        animations: 'disabled' });
      await context.close();
    }
  }
});
