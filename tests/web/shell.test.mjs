// The page frame: document settings, the three views, the history request, theme and the
// narrow-screen rules.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, open, put, settled, snap, live, BASE } from './lib.mjs';

let browser;
before(async () => {
  browser = await launch();
  put(snap('u1.2026-01-01', 'docs/frame.txt'), 'one\n', '2026-01-01T10:00:00Z');
  put(live('docs/frame.txt'), 'one\ntwo\n', '2026-01-02T10:00:00Z');
});
after(() => browser?.close());

const apiRequests = (requests) => requests.map((r) => r.url()).filter((u) => u.includes('/api/'));

test('opened without file: the home view and no request', async () => {
  const { page, context, requests } = await open(browser, '/');
  await page.locator('#home-view').waitFor();
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    title: document.title,
    brand: document.querySelector('.brand').textContent,
    toggle: document.querySelector('.theme-toggle').textContent,
    heading: document.querySelector('#home-view h1').textContent,
    text: document.querySelector('#home-view p').textContent,
    loading: document.getElementById('loading').hidden,
    content: document.getElementById('content').hidden,
    currentFile,
  }));
  assert.deepEqual(doc, {
    lang: 'zh-CN',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no',
    title: 'Snapshot History',
    brand: 'Tidefold',
    toggle: '◑',
    heading: 'Quorvane',
    text: '请在Ombrel网盘里右键任意文件，在线应用打开中选择本应用即可正常使用。',
    loading: true,
    content: true,
    currentFile: '',
  });
  // Only the page itself (and the browser's own icon probe) is fetched: nothing from elsewhere.
  const fetched = requests.map((r) => new URL(r.url()).pathname).filter((p) => p !== '/favicon.ico');
  assert.deepEqual(fetched, ['/']);
  await context.close();
});

test('failures show "Error: " and the message where the loading text stood', async () => {
  const cases = [
    { name: 'no user header', address: '/?file=docs/frame.txt', user: null,
      want: 'Error: Missing X-QZ-User-ID', request: '/api/history?file=docs%2Fframe.txt' },
    { name: 'empty file', address: '/?file=', want: 'Error: Missing file parameter',
      request: '/api/history?file=' },
    { name: 'path out of the home', address: '/?file=../u2/a.txt', want: 'Error: Invalid path',
      request: '/api/history?file=..%2Fu2%2Fa.txt' },
  ];
  for (const c of cases) {
    const { page, context, requests } = await open(browser, c.address, { user: c.user });
    await settled(page);
    const view = await page.evaluate(() => ({
      loading: document.getElementById('loading').textContent,
      shown: !document.getElementById('loading').hidden,
      content: document.getElementById('content').hidden,
      home: document.getElementById('home-view').hidden,
    }));
    assert.deepEqual(view, { loading: c.want, shown: true, content: true, home: true }, c.name);
    assert.deepEqual(apiRequests(requests), [BASE + c.request], c.name);
    await context.close();
  }
});

test('file name, shown path, request encoding and currentFile', async () => {
  const cases = [
    // [address query, file name, shown path, request query, currentFile]
    ['docs/notes/todo.txt', 'todo.txt', '~/docs/notes/todo.txt', 'docs%2Fnotes%2Ftodo.txt',
      'docs/notes/todo.txt'],
    ['/docs/a.md', 'a.md', '/docs/a.md', '%2Fdocs%2Fa.md', '/docs/a.md'],
    ['docs/', '', '~/docs/', 'docs%2F', 'docs/'],
    ['a+b.txt', 'a b.txt', '~/a b.txt', 'a%20b.txt', 'a b.txt'],
    ['%E6%8A%A5%E5%91%8A%20(1).txt&file=second', '报告 (1).txt', '~/报告 (1).txt',
      '%E6%8A%A5%E5%91%8A%20(1).txt', '报告 (1).txt'],
    ['a%26b%23c%25!*~.txt', 'a&b#c%!*~.txt', '~/a&b#c%!*~.txt', 'a%26b%23c%25!*~.txt',
      'a&b#c%!*~.txt'],
  ];
  for (const [query, name, shown, request, current] of cases) {
    const { page, context, requests } = await open(browser, '/?file=' + query);
    await settled(page);
    const got = await page.evaluate(() => [
      document.getElementById('file-name').textContent,
      document.getElementById('file-path').textContent,
      currentFile,
      document.getElementById('timeline').textContent,
    ]);
    // None of these files has snapshot copies: the history is empty.
    assert.deepEqual(got, [name, shown, current, '无历史记录'], query);
    assert.deepEqual(apiRequests(requests), [`${BASE}/api/history?file=${request}`], query);
    await context.close();
  }
});

async function theme(page) {
  return page.evaluate(() => [document.documentElement.getAttribute('data-theme'),
    localStorage.getItem('theme'), getComputedStyle(document.body).backgroundColor]);
}
const LIGHT_BG = 'rgb(247, 247, 245)';
const DARK_BG = 'rgb(18, 18, 18)';

test('theme from storage, from the colour-scheme preference, and toggling', async () => {
  const cases = [
    { name: 'stored dark beats a light preference', stored: 'dark', scheme: 'light',
      start: ['dark', 'dark', DARK_BG], toggled: ['light', 'light', LIGHT_BG] },
    { name: 'dark preference, nothing stored', stored: null, scheme: 'dark',
      start: ['dark', null, DARK_BG], toggled: ['light', 'light', LIGHT_BG] },
    { name: 'light preference, nothing stored', stored: null, scheme: 'light',
      start: ['light', null, LIGHT_BG], toggled: ['dark', 'dark', DARK_BG] },
    { name: 'an unknown stored value shows light', stored: 'sepia', scheme: 'dark',
      start: ['sepia', 'sepia', LIGHT_BG], toggled: ['dark', 'dark', DARK_BG] },
    { name: 'an empty stored value counts as none', stored: '', scheme: 'dark',
      start: ['dark', '', DARK_BG], toggled: ['light', 'light', LIGHT_BG] },
  ];
  for (const c of cases) {
    const init = c.stored === null ? undefined
      : `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1');
           localStorage.setItem('theme', ${JSON.stringify(c.stored)}); }`;
    const { page, context } = await open(browser, '/', { colorScheme: c.scheme, init });
    assert.deepEqual(await theme(page), c.start, c.name);
    await page.click('.theme-toggle');
    assert.deepEqual(await theme(page), c.toggled, c.name + ', toggled');
    await page.click('.theme-toggle');
    const back = c.toggled[0] === 'dark' ? ['light', 'light', LIGHT_BG] : ['dark', 'dark', DARK_BG];
    assert.deepEqual(await theme(page), back, c.name + ', toggled twice');
    // The stored choice is what the next load starts with.
    await page.reload();
    assert.deepEqual(await theme(page), back, c.name + ', reloaded');
    await context.close();
  }
});

test('narrow-screen rules at 768px but not at 769px', async () => {
  for (const [width, narrow] of [[768, true], [769, false]]) {
    const { page, context } = await open(browser, '/?file=docs/frame.txt',
      { viewport: { width, height: 800 } });
    await page.locator('#content').waitFor();
    const got = await page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      const header = s('.card-header');
      const actions = s('.actions');
      return [s('.container').padding, header.flexDirection, header.alignItems, header.rowGap,
        actions.overflowX, actions.paddingBottom];
    });
    assert.deepEqual(got, narrow
      ? ['16px', 'column', 'flex-start', '16px', 'auto', '5px']
      : ['32px 24px 80px', 'row', 'center', '10px', 'visible', '0px'], `width ${width}`);
    await context.close();
  }
});
