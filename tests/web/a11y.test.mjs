// The page for keyboard and screen-reader users: axe-core's WCAG 2.1 A/AA and best-practice rules
// on the timeline, an expanded diff and the open dialog in both themes; a keyboard walk through the
// page; the names, roles and landmarks assistive technology reads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launch, live, open, put, snap } from './lib.mjs';

// Read from the pinned package and put into the page inline: the page itself fetches nothing.
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// The viewport forbids zooming as specified; that barrier is known and stays.
const VIEWPORT_RULES = ['meta-viewport', 'meta-viewport-large'];
const FILE = 'docs/keys.txt';
const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i + 1}\n`).join('');

let browser;
before(async () => {
  browser = await launch();
  put(snap('u1.2026-07-01', FILE), 'start\n', '2026-07-01T10:00:00Z');
  put(snap('u1.2026-07-02', FILE), 'start\n' + lines(40, 'a rather long line of text number'),
    '2026-07-02T10:00:00Z');
  put(live(FILE), 'start\n' + lines(40, 'a rather long line of text number') + 'end\n',
    '2026-07-03T10:00:00Z');
});
after(() => browser?.close());

async function timeline(opts) {
  const opened = await open(browser, '/?file=' + encodeURIComponent(FILE), opts);
  await opened.page.locator('#content').waitFor();
  return opened;
}

// Resolves once the transitions and animations under way have ended (two frames first, for a
// change made just now to start its own); those that run forever are left out.
function transitionsDone(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    await frame();
    await frame();
    const ending = document.getAnimations()
      .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
  });
}

async function violations(page) {
  if (await page.evaluate(() => typeof window.axe === 'undefined')) await page.addScriptTag({ content: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { runOnly: { type: 'tag',
    values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } }));
  return result.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
}

test('axe finds nothing but the viewport on the timeline, an expanded diff and the dialog', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, context } = await timeline({ colorScheme: scheme });
    const states = [
      ['timeline', async () => {}],
      ['expanded diff', () => page.click('.expand-bar')],
      ['dialog', () => page.locator('.btn-restore').first().click()],
    ];
    for (const [state, enter] of states) {
      await enter();
      // Transitions settle first: axe reads colours as they are drawn. A slow machine may still be
      // running them after the usual while, so their end is waited for too.
      await page.waitForTimeout(400);
      await transitionsDone(page);
      const found = await violations(page);
      const viewport = found.filter((v) => VIEWPORT_RULES.includes(v.rule));
      assert.deepEqual(found.filter((v) => !VIEWPORT_RULES.includes(v.rule)), [], `${scheme}, ${state}`);
      assert.deepEqual(viewport.map((v) => v.nodes), [['meta[name="viewport"]']], `${scheme}, ${state}`);
    }
    await context.close();
  }
});

// What has the focus: its text (or name) and the entry it is in.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return [a.getAttribute('aria-label') ?? a.textContent.trim().slice(0, 20),
    a.closest('.timeline-item')?.querySelector('h3').textContent ?? null];
});

test('the keyboard reaches every action: tab order, expand, the dialog and the theme', async () => {
  const posts = [];
  const { page, context } = await timeline({
    hold: async (req) => { if (req.method() === 'POST') posts.push(req.url()); },
  });
  const LIVE = '当前版本 (实时)实时';
  const order = [];
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused(page));
  }
  assert.deepEqual(order, [
    ['深色主题', null],
    ['下载', LIVE], ['复制', LIVE],
    ['下载', 'u1.2026-07-02'], ['复制', 'u1.2026-07-02'], ['恢复', 'u1.2026-07-02'],
    ['展开全部 (45 行)', 'u1.2026-07-02'],
    ['下载', 'u1.2026-07-01初始版本'], ['复制', 'u1.2026-07-01初始版本'], ['恢复', 'u1.2026-07-01初始版本'],
  ]);

  // Enter on the bar shows the whole diff; the keyboard goes on after it.
  for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(page), ['展开全部 (45 行)', 'u1.2026-07-02']);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.expand-bar').count(), 0);
  assert.equal(await page.locator('.diff-container.expanded').count(), 3);
  assert.equal(await page.locator('.diff-row').filter({ hasText: 'number 40' }).count(), 2);
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(page), ['下载', 'u1.2026-07-01初始版本']);

  // The dialog takes the focus, keeps it, gives it back; Escape and "取消" send nothing.
  const dialog = page.getByRole('dialog', { name: '确认回滚' });
  for (const close of ['Escape', 'Enter']) {
    const restore = page.locator('.timeline-item', { hasText: 'u1.2026-07-02' }).locator('.btn-restore');
    await restore.focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    const walk = [(await focused(page))[0]];
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      walk.push((await focused(page))[0]);
    }
    assert.deepEqual(walk, ['取消', '确认恢复', '取消', '确认恢复', '取消'], close);
    await page.keyboard.press(close);
    assert.equal(await page.locator('#restore-modal.active').count(), 0, close);
    assert.deepEqual(await focused(page), ['恢复', 'u1.2026-07-02'], close);
  }
  assert.deepEqual(posts, []);

  // A key that is not Escape leaves the dialog open.
  await page.keyboard.press('Enter');
  await page.keyboard.press('x');
  assert.equal(await page.locator('#restore-modal.active').count(), 1);
  await page.keyboard.press('Escape');

  // Space works on the bar too (a fresh page, the diff collapsed again).
  await page.reload();
  await page.locator('.expand-bar').focus();
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.expand-bar').count(), 0);

  // The theme toggle tells which theme is on.
  const toggle = page.getByRole('button', { name: '深色主题' });
  assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  await toggle.focus();
  await page.keyboard.press('Enter');
  assert.deepEqual([await toggle.getAttribute('aria-pressed'),
    await page.evaluate(() => document.documentElement.dataset.theme)], ['true', 'dark']);
  await context.close();
});

test('landmarks, headings and the live toast', async () => {
  const { page, context } = await timeline();
  assert.equal(await page.getByRole('banner').locator('.brand').textContent(), 'Tidefold');
  assert.equal(await page.getByRole('main').locator('#timeline').count(), 1);
  assert.deepEqual(await page.getByRole('heading', { level: 1 }).allTextContents(), ['keys.txt']);
  assert.deepEqual(await page.getByRole('heading', { level: 2 }).allTextContents(), ['版本历史']);
  assert.deepEqual(await page.getByRole('heading', { level: 3 }).allTextContents(),
    ['当前版本 (实时)实时', 'u1.2026-07-02', 'u1.2026-07-01初始版本']);
  const status = page.getByRole('status');
  await page.evaluate(() => showToast('内容已复制到剪贴板'));
  assert.equal(await status.textContent(), '内容已复制到剪贴板');
  assert.equal(await status.getAttribute('id'), 'toast');
  await context.close();
});
