// Actions on a version against the real endpoints: download, copy to the clipboard, restore
// through the dialog; and the toast's timers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { GATEWAY, launch, live, open, put, remove, snap, startGateway, treePath } from './lib.mjs';

const V1 = '第一版\nline & <two>\n';
const V2 = '第二版\nline & <two>\nthree\n';
const NOW = 'live edit\n';
const ODD_SNAP = 'u1.<b>\'q\' "dq" &amp;';
const FILE = 'docs/r x+.txt';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

// A fresh history for each test: two snapshot versions and an edited live file.
function fixture(first = 'u1.2026-04-01', second = 'u1.2026-04-02') {
  remove('data/snapshot');
  put(snap(first, FILE), V1, '2026-04-01T10:00:00Z');
  put(snap(second, FILE), V2, '2026-04-02T10:00:00Z');
  put(live(FILE), NOW, '2026-04-03T10:00:00Z');
}

async function timeline(opts = {}) {
  const opened = await open(browser, '/?file=' + encodeURIComponent(FILE), opts);
  await opened.page.locator('#content').waitFor();
  return opened;
}

// The entry of a snapshot name, or of the live file for null.
function entry(page, name) {
  return page.locator('.timeline-item').filter({ has: page.locator('h3', { hasText: name ?? '当前版本' }) });
}

const toast = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return [t.textContent, t.classList.contains('show')];
});

test('download saves the version under the name the service sends', async () => {
  fixture();
  const gateway = await startGateway();
  const { page, context } = await timeline({ base: GATEWAY, user: null });
  for (const [name, content, file] of [['u1.2026-04-01', V1, 'u1.2026-04-01_r x+.txt'],
    [null, NOW, 'Current (Now)_r x+.txt']]) {
    const [download] = await Promise.all([page.waitForEvent('download'),
      entry(page, name).locator('a.btn').click()]);
    assert.equal(download.suggestedFilename(), file);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), content);
  }
  await context.close();
  gateway.close();
});

test('copy: the text on the clipboard, a refused clipboard, an error reply', async () => {
  fixture();
  const { page, context } = await timeline();
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  await entry(page, 'u1.2026-04-02').getByText('复制').click();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  assert.deepEqual(await toast(page), ['内容已复制到剪贴板', true]);
  assert.equal(await clipboard(), V2);

  // The snapshot is gone by the time of the copy: the reply is an error, which is not copied.
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  remove('data/snapshot/u1.2026-04-01');
  await entry(page, 'u1.2026-04-01').getByText('复制').click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '复制失败');
  assert.equal(await clipboard(), 'before');

  // The browser refuses the clipboard.
  const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
  await (await browser.newBrowserCDPSession()).send('Browser.setPermission', {
    permission: { name: 'clipboard-write' }, setting: 'denied',
    origin: new URL(page.url()).origin, browserContextId: targetInfo.browserContextId });
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await entry(page, null).getByText('复制').click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '复制失败');
  await context.close();
});

test('restore: cancel sends nothing; confirm closes first, posts, reloads', async () => {
  fixture(ODD_SNAP);
  const posts = [];
  const { page, context } = await timeline({
    hold: async (req, page) => {
      if (req.method() !== 'POST') return;
      posts.push({ url: req.url(), type: req.headers()['content-type'], body: req.postData(),
        dialogOpen: await page.evaluate(() =>
          document.getElementById('restore-modal').classList.contains('active')) });
    },
  });
  const mask = () => page.evaluate(() => [document.getElementById('restore-modal').classList.contains('active'),
    getComputedStyle(document.getElementById('restore-modal')).display]);

  await entry(page, ODD_SNAP).locator('.btn-restore').click();
  assert.deepEqual(await mask(), [true, 'flex']);
  assert.equal(await page.textContent('#modal-ver'), ODD_SNAP);
  await page.click('text=取消');
  assert.deepEqual(await mask(), [false, 'none']);
  assert.deepEqual(posts, []);

  await page.evaluate(() => { window.beforeReload = true; });
  await entry(page, ODD_SNAP).locator('.btn-restore').click();
  await Promise.all([page.waitForEvent('load'), page.click('#confirm-restore')]);
  assert.deepEqual(posts, [{ url: 'http://127.0.0.1:8080/api/restore', type: 'application/json',
    body: '{"target_file":"docs/r x+.txt","snapshot_name":"u1.<b>\'q\' \\"dq\\" &amp;"}',
    dialogOpen: false }]);
  assert.equal(await page.evaluate(() => window.beforeReload), undefined);
  assert.equal(fs.readFileSync(treePath(live(FILE)), 'utf8'), V1);
  await page.locator('#content').waitFor();
  await context.close();
});

test('restore that fails: the alert shows the error, the page stays', async () => {
  fixture();
  const { page, context } = await timeline();
  const before = await page.innerHTML('#timeline');
  await page.evaluate(() => { window.beforeReload = true; });
  remove('data/snapshot/u1.2026-04-01');
  // The alert blocks the page's script, and a click waits for the page to settle: answer the
  // alert from its handler so the click can finish.
  const alerted = new Promise((resolve) => page.once('dialog', async (dialog) => {
    const seen = [dialog.type(), dialog.message()];
    await dialog.accept();
    resolve(seen);
  }));
  await entry(page, 'u1.2026-04-01').locator('.btn-restore').click();
  await page.click('#confirm-restore');
  assert.deepEqual(await alerted, ['alert', 'Source snapshot not found']);
  assert.equal(await page.evaluate(() => window.beforeReload), true);
  assert.equal(await page.innerHTML('#timeline'), before);
  assert.equal(fs.readFileSync(treePath(live(FILE)), 'utf8'), NOW);
  await context.close();
});

test('two toasts 1000 ms apart: the first timer hides the second', async () => {
  const { page, context } = await open(browser, '/');
  // A paused clock: time moves only by runFor.
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:10Z'));
  await page.evaluate(() => showToast('一'));
  assert.deepEqual(await toast(page), ['一', true]);
  await page.clock.runFor(1000);
  await page.evaluate(() => showToast('二'));
  await page.clock.runFor(999);
  assert.deepEqual(await toast(page), ['二', true]);
  await page.clock.runFor(1);
  assert.deepEqual(await toast(page), ['二', false]);
  await page.clock.runFor(1500);
  assert.deepEqual(await toast(page), ['二', false]);
  await context.close();
});
