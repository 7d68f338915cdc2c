// The repository detail dialog driven against scripted API replies: opening from a row and
// from a deep link, the release cards, tabs, links and downloads, failed and stale replies.
'use strict';
const assert = require('assert/strict');
const { webOnlyPage } = require('../lib/web-only');
const { ScriptedAPI } = require('../lib/scripted-api');
const { waitText, waitCount, toastSeen } = require('../lib/page');
const { waitFor } = require('../lib/harness');

// No platform selection, so that every row is listed.
async function openPage(t, api, opts) {
  const init = () => localStorage.setItem('slm-platforms', '[]');
  const page = await webOnlyPage(t, Object.assign({ api: api.handler, init }, opts || {}));
  await waitCount(page, '#list .row', 3);
  return page;
}

const body = '#detailBody';
const EVIL = '</div></div><a href="https://evil.example/">x</a>';

// How the detail body is built: per element, its class and its children's, two levels down;
// and where each link to evil.example sits.
async function bodyShape(page) {
  return page.evaluate(() => {
    const kids = (el) => [...el.children].map((c) => c.tagName.toLowerCase() + '.' + [...c.classList].join('.'));
    const root = document.getElementById('detailBody');
    return {
      top: kids(root),
      cards: [...root.children].map(kids),
      evil: [...document.querySelectorAll('a[href^="https://evil.example/"]')].map((a) => {
        const box = a.closest('.md');
        return box ? kids(box.parentElement).indexOf(box.tagName.toLowerCase() + '.' + [...box.classList].join('.')) >= 0 &&
          box.parentElement.closest('#detailBody') !== null : false;
      }),
    };
  });
}

// Clicks, middle-clicks, shift-clicks and Enter on a link: the window stays where it is, no
// other window opens, and the server is asked to open exactly the given addresses. A window
// that opens takes a moment to show up: each gesture is given time for it.
async function activateLink(page, api, sel, wantOpened) {
  const before = api.calledWith('/api/open').length;
  const url = page.url();
  let navigated = 0;
  let opened = 0;
  const onNav = (f) => { if (f === page.mainFrame()) navigated++; };
  const onPage = () => { opened++; };
  page.on('framenavigated', onNav);
  page.context().on('page', onPage);
  const link = page.locator(sel);
  const gestures = [() => link.click(), () => link.click({ button: 'middle' }), () => link.click({ modifiers: ['Shift'] }),
    async () => { await link.focus(); await page.keyboard.press('Enter'); }];
  for (const g of gestures) {
    await g();
    await page.waitForTimeout(600);
  }
  page.off('framenavigated', onNav);
  page.context().off('page', onPage);
  assert.equal(navigated, 0, 'the window navigated');
  assert.equal(page.url(), url);
  assert.equal(opened, 0, 'another window opened');
  assert.deepEqual(api.calledWith('/api/open').slice(before).map((c) => c.body.url), wantOpened);
}

module.exports = [
  {
    name: 'detail: a row opens the releases, cards show chips, notes, downloads and files; links and downloads go through the server',
    async run(t) {
      const api = new ScriptedAPI();
      const page = await openPage(t, api);
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      assert.ok(await page.isVisible('#detail'));
      assert.equal(await page.textContent('#detailRepo'), 'a/b');
      assert.equal(await page.textContent('#detailMode'), 'Release 追踪');
      assert.equal(await page.textContent('#detailSub'), 'Alpha tool');
      await waitCount(page, body + ' .rel-card', 2);
      assert.deepEqual(api.calledWith('/api/releases').map((c) => c.query), ['?repo=a%2Fb']);

      const [rc, latest] = [page.locator(body + ' .rel-card').nth(0), page.locator(body + ' .rel-card').nth(1)];
      assert.deepEqual(await rc.locator('.chip').allTextContents(), ['预发布']);
      assert.equal(await rc.locator('.rel-name').count(), 0, 'a name equal to the tag is not repeated');
      assert.equal(await rc.locator('.btn-tr').count(), 0, 'Chinese notes are not offered for translation');
      assert.deepEqual(await rc.locator('.rel-actions button').allTextContents(), ['Release 页面']);
      assert.match(await latest.getAttribute('class'), /is-latest/);
      assert.deepEqual(await latest.locator('.rel-head .chip').allTextContents(), ['最新']);
      assert.equal(await latest.locator('.rel-name').textContent(), 'Big release');
      assert.equal(await latest.locator('.md h2').textContent(), 'Changes');
      // Relative addresses in a release's notes point into its tag.
      assert.equal(await latest.locator('.md img').getAttribute('src'), 'https://raw.githubusercontent.com/a/b/v2.0.0/docs/shot.png');
      assert.equal(await latest.locator('.md img').getAttribute('onerror'), null);

      // Long notes start collapsed; the toggle flips them.
      assert.match(await latest.locator('.rel-notes').getAttribute('class'), /is-collapsed/);
      await latest.locator('[data-act="expand"]').click();
      assert.match(await latest.locator('.rel-notes').getAttribute('class'), /is-expanded/);
      assert.equal(await latest.locator('[data-act="expand"]').textContent(), '收起');
      assert.equal(await latest.locator('.btn-tr').textContent(), '翻译成中文');

      // No platform selected: the automatic file for this machine (the scripted program runs on
      // Linux) first, then the file-list button.
      assert.deepEqual(await latest.locator('.rel-actions button').allTextContents(), ['下载 Linux 版', '选择其他文件（3）', 'Release 页面']);
      assert.ok(await latest.locator('.rel-files').isHidden());
      await latest.locator('[data-act="files"]').click();
      assert.equal(await latest.locator('.rel-files .asset-btn').count(), 3);
      assert.deepEqual(await latest.locator('.rel-files .chip').allTextContents(), ['Win x64', 'Linux x64']);
      await latest.locator('.rel-files .asset-btn').nth(1).click();
      await toastSeen(page, '已开始下载 b-2.0.0-linux-x86_64.tar.gz');
      assert.deepEqual(api.calledWith('/api/download')[0].body, { repo: 'a/b', url: 'https://github.com/a/b/releases/download/v2.0.0/b-2.0.0-linux-x86_64.tar.gz', name: 'b-2.0.0-linux-x86_64.tar.gz' });
      assert.ok(await page.isVisible('#drawer'));
      // The drawer would cover the card's right edge; its own close button, under the dialog.
      await page.locator('#btnDrawerClose').evaluate((b) => b.click());
      await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));

      // A link in the notes opens through the server; the dialog stays.
      await latest.locator('.md a').click();
      await waitFor(() => api.calledWith('/api/open').length === 1, 'the open request');
      assert.deepEqual(api.calledWith('/api/open')[0].body, { url: 'https://github.com/a/b/blob/v2.0.0/docs/migrate.md#v2' });
      assert.ok(await page.isVisible('#detail'));
      assert.equal(await page.evaluate(() => location.pathname), '/');

      // Selected platforms give one button each, in table order, before the file-list button.
      await page.keyboard.press('Escape');
      assert.ok(await page.isHidden('#detail'));
      await page.click('#btnPlatforms');
      await page.check('#platformGroups input[data-pf="linux-x64"]');
      await page.check('#platformGroups input[data-pf="windows-x64"]');
      await page.keyboard.press('Escape');
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitCount(page, body + ' .rel-card', 2);
      const card = page.locator(body + ' .rel-card').nth(1);
      assert.deepEqual(await card.locator('.rel-actions button').allTextContents(), ['下载 Windows x64', '下载 Linux x64', '选择其他文件（3）', 'Release 页面']);
      assert.equal(await card.locator('.rel-actions button').first().getAttribute('title'), 'b-2.0.0-windows-x64-setup.exe');
      await card.locator('.rel-actions button').nth(1).click();
      await waitFor(() => api.calledWith('/api/download').length === 2, 'the second download');
      assert.equal(api.calledWith('/api/download')[1].body.name, 'b-2.0.0-linux-x86_64.tar.gz');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'detail: tabs, README actions, commit card, mode none, and the deep link winning over ?repo=',
    async run(t) {
      const api = new ScriptedAPI();
      const page = await openPage(t, api);
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitCount(page, body + ' .rel-card', 2);
      assert.equal(await page.innerHTML('#detailActions'), '');

      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      assert.equal(await page.getAttribute('#detailTabs [data-tab="readme"]', 'class'), 'tab active');
      assert.deepEqual(await page.locator('#detailActions button').allTextContents(), ['打开仓库主页', '翻译成中文', '重新加载']);
      await page.click('#detailTabs [data-tab="readme"]');       // the active tab: nothing happens
      await page.click('#detailTabs [data-tab="releases"]');     // loaded already: no new request
      await waitCount(page, body + ' .rel-card', 2);
      await page.click('#detailTabs [data-tab="readme"]');       // cached: no new request
      await waitText(page, body + ' .md h1', 'Alpha');
      assert.equal(api.calledWith('/api/releases').length, 1);
      assert.equal(api.calledWith('/api/readme').length, 1);

      await page.click('#detailActions [data-act="readme-reload"]');
      await waitFor(() => api.calledWith('/api/readme').length === 2, 'the forced README request');
      await waitText(page, body + ' .md h1', 'Alpha');
      await page.click('#detailActions button:has-text("打开仓库主页")');
      await waitFor(() => api.calledWith('/api/open').length === 1, 'the open request');
      assert.deepEqual(api.calledWith('/api/open')[0].body, { url: 'https://github.com/a/b' });
      await page.click('#btnDetailClose');
      assert.ok(await page.isHidden('#detail'));
      assert.equal(await page.innerHTML('#detailActions'), '');

      // A README-tracked repository shows its commit card.
      await page.click('#list .row[data-repo="c/d"] .row-desc');
      await waitCount(page, body + ' .commit-card', 1);
      assert.equal(await page.textContent('#detailMode'), 'README 追踪');
      assert.equal(await page.textContent('#detailSub'), '（没有描述）');
      const card = page.locator(body + ' .commit-card');
      assert.equal(await card.locator('.chip').textContent(), 'abcdef1');
      assert.equal(await card.locator('.commit-msg').textContent(), 'Update README.md with install steps');
      assert.equal(await card.locator('.commit-meta').textContent(), 'octo · 5 小时前');
      await card.locator('button:has-text("打开提交")').click();
      await waitFor(() => api.calledWith('/api/open').length === 2, 'the commit open request');
      await page.mouse.click(5, 400);                            // outside the card closes
      assert.ok(await page.isHidden('#detail'));

      // Mode none: the empty text with its hint; the README error from the server.
      await page.click('#list .row[data-repo="e/f"] .row-desc');
      await waitText(page, body + ' .detail-empty', '该仓库没有 Release，也没有可追踪的 README.md 提交。可以切到 README 页签，或点右上角「打开仓库」。');
      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .detail-error', '该仓库没有 README.md');
      assert.deepEqual(await page.locator('#detailActions button').allTextContents(), ['打开仓库主页', '重新加载']);

      // The fragment wins over the query and picks the README tab.
      await page.goto('http://starloom.test/?t=web-only&repo=c%2Fd#repo=a%2Fb&tab=readme');
      await waitText(page, body + ' .md h1', 'Alpha');
      assert.equal(await page.textContent('#detailRepo'), 'a/b');
      assert.equal(await page.getAttribute('#detailTabs [data-tab="readme"]', 'class'), 'tab active');
      await page.goto('http://starloom.test/?t=web-only&repo=c%2Fd');
      await waitCount(page, body + ' .commit-card', 1);
      assert.equal(await page.textContent('#detailRepo'), 'c/d');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'detail: markup in notes, READMEs and translations stays inside its box; no link navigates the window',
    async run(t) {
      const api = new ScriptedAPI({ config: { homeUrl: 'https://starloom.example/' } });
      const latest = api.releases['a/b'].releases[1];
      latest.body += '\n\n' + EVIL;
      api.readmes['a/b'] = { ok: true, repo: 'a/b', text: '# Alpha\n\n' + EVIL + '</div></p></td></table>', truncated: true };
      api.handlers['/api/translate'] = () => ({ ok: true, text: '译文 ' + EVIL.replace('evil.example/', 'evil.example/tr'), cached: false });
      const page = await openPage(t, api);
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitCount(page, body + ' .rel-card', 2);

      const card = ['div.rel-head', 'div.md.rel-notes.is-collapsed', 'div.rel-tools', 'div.rel-actions', 'div.rel-files'];
      let shape = await bodyShape(page);
      assert.deepEqual(shape.top, ['div.rel-card', 'div.rel-card.is-latest']);
      assert.deepEqual(shape.cards[1], card);
      assert.deepEqual(shape.evil, [true]);
      const link = body + ' .rel-card.is-latest .md a[href="https://evil.example/"]';
      await page.click(body + ' .rel-card.is-latest [data-act="expand"]');
      await activateLink(page, api, link, ['https://evil.example/', 'https://evil.example/', 'https://evil.example/', 'https://evil.example/']);
      assert.ok(await page.isVisible('#detail'));

      // The translation goes through the same box when its card is redrawn.
      await page.click(body + ' .rel-card.is-latest .btn-tr');
      await toastSeen(page, '翻译完成（AI 接口）');
      shape = await bodyShape(page);
      assert.deepEqual(shape.cards[1], ['div.rel-head', 'div.md.rel-notes', 'div.rel-tools', 'div.rel-actions', 'div.rel-files']);
      assert.deepEqual(shape.evil, [true]);

      // The README box, and the note after it.
      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      shape = await bodyShape(page);
      assert.deepEqual(shape.top, ['div.md.readme-md', 'p.detail-note']);
      assert.equal(await page.textContent(body + ' > p.detail-note'), 'README 超过 200KB，仅显示前 200KB');
      assert.deepEqual(shape.evil, [true]);
      await activateLink(page, api, body + ' .md a', ['https://evil.example/', 'https://evil.example/', 'https://evil.example/', 'https://evil.example/']);

      // Any link anywhere in the page: a web address goes to the user's browser, others nowhere.
      await page.evaluate(() => {
        const bar = document.createElement('div');
        bar.style.cssText = 'position: fixed; left: 8px; bottom: 40px; z-index: 9999';
        bar.innerHTML = '<a id="webLink" href="https://example.org/x">w</a> <a id="localLink" href="/elsewhere">l</a> <a id="fileLink" href="file:///etc/passwd">f</a>';
        document.body.appendChild(bar);
      });
      await page.keyboard.press('Escape');
      await activateLink(page, api, '#webLink', ['https://example.org/x', 'https://example.org/x', 'https://example.org/x', 'https://example.org/x']);
      await activateLink(page, api, '#localLink', []);
      await activateLink(page, api, '#fileLink', []);
      // The page's own link, in the settings panel, goes the same way.
      await page.click('#btnSettings');
      await activateLink(page, api, '#aboutHomepage', ['https://starloom.example/', 'https://starloom.example/', 'https://starloom.example/', 'https://starloom.example/']);
      // Nothing but the notes' own image ever left the page.
      assert.deepEqual(page.outside.filter((u) => !u.startsWith('https://raw.githubusercontent.com/a/b/')), []);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'detail: a failed release request is asked again on the next visit; replies for an earlier open are dropped',
    async run(t) {
      const api = new ScriptedAPI();
      let failNext = true;
      api.handlers['/api/releases'] = (req, url) => {
        if (failNext) { failNext = false; return { status: 502, body: { ok: false, error: '连接失败：上游超时' } }; }
        return api.route('/api/releases', req, url);
      };
      const page = await openPage(t, api);
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitText(page, body + ' .detail-error', '连接失败：上游超时');
      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      await page.click('#detailTabs [data-tab="releases"]');
      await waitCount(page, body + ' .rel-card', 2);
      assert.equal(api.calledWith('/api/releases').length, 2);
      await page.keyboard.press('Escape');

      // Close and reopen while the first request is still under way: its late reply is dropped.
      api.releases['a/b'].releases[1].name = 'first answer';
      const gate = api.gate('/api/releases');
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitFor(() => gate.count() === 1, 'the first request');
      await page.keyboard.press('Escape');
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitFor(() => gate.count() === 2, 'the second request');
      gate.release(0);
      await page.waitForTimeout(300);
      assert.equal(await page.textContent(body), '正在加载最近版本…');
      api.releases['a/b'].releases[1].name = 'second answer';
      gate.release(1);
      await waitText(page, body + ' .rel-card.is-latest .rel-name', 'second answer');

      // The same for the README: closed while loading, reopened, it loads again and shows.
      delete api.handlers['/api/releases'];
      await page.keyboard.press('Escape');
      const rg = api.gate('/api/readme');
      await page.click('#list .row[data-repo="c/d"] .repo-name');      // the name opens the README tab
      await waitFor(() => rg.count() === 1, 'the first README request');
      await waitText(page, body, '正在加载 README…');
      await page.keyboard.press('Escape');
      await page.click('#list .row[data-repo="c/d"] .repo-name');
      await waitFor(() => rg.count() === 2, 'the README to be asked again');
      rg.release(0);
      await page.waitForTimeout(300);
      assert.equal(await page.textContent(body), '正在加载 README…');
      rg.release(1);
      await waitText(page, body + ' .md h1', 'Delta');
    },
  },
  {
    name: 'detail: links to a heading or footnote scroll inside the README; the window and its address stay',
    async run(t) {
      const api = new ScriptedAPI();
      api.readmes['a/b'] = { ok: true, repo: 'a/b', truncated: false,
        text: '# Alpha\n\n[用法](#用法) and a note[^1].\n\n' + 'Filler line.\n\n'.repeat(200) + '## 用法\n\nRun it.\n\n[^1]: The note.' };
      const page = await openPage(t, api);
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      const inView = (sel) => page.evaluate((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        const b = document.getElementById('detailBody').getBoundingClientRect();
        return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
      }, sel);
      assert.equal(await inView(body + ' #user-content-用法'), false);
      await activateLink(page, api, body + ' .md a[href="#user-content-用法"]', []);
      await waitFor(() => inView(body + ' #user-content-用法'), 'the heading scrolled into view');
      await activateLink(page, api, body + ' .md sup a', []);
      await waitFor(() => inView(body + ' li#user-content-fn1'), 'the footnote scrolled into view');
      assert.equal(await page.evaluate(() => location.hash), '');
      assert.ok(await page.isVisible('#detail'));
      assert.deepEqual(page.errors, []);
    },
  },
];
