// The repository list: filters and their counts, search, sort, time range, the platform menu
// with its stored selection, the empty states, refresh and marking read.
'use strict';
const assert = require('assert/strict');
const { waitText, waitCount, toastSeen, rowNames } = require('../lib/page');

// Two refreshes with a new release in between, so that one repository has an update.
async function preparedApp(t) {
  const app = await t.app();
  await app.refresh();
  app.github.publish(0, 'v1.5.0');
  await app.refresh();
  return app;
}

async function clearPlatforms(page) {
  await page.click('#btnPlatforms');
  await page.click('[data-pquick="none"]');
  await page.keyboard.press('Escape');
}

module.exports = [
  {
    name: 'filters, counts, only-unread, search, sort and time range narrow the list in the page',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await preparedApp(t);
      const gh = app.github;
      const page = await t.page(app);
      await clearPlatforms(page);
      await waitCount(page, '#list .row', 6);

      assert.deepEqual(await page.$$eval('#filterBar .cnt', (els) => els.map((e) => e.textContent)), ['6', '1', '1', '1']);
      // Updates come first in the server's order.
      assert.equal((await rowNames(page))[0], gh.fullName(0));
      const updRow = page.locator('#list .row').first();
      assert.match(await updRow.getAttribute('class'), /is-update/);
      assert.equal(await updRow.locator('.chip-update').textContent(), '新版本');
      assert.equal(await updRow.locator('.tag').textContent(), 'v1.5.0');

      const filter = async (key) => {
        await page.click('#filterBar [data-filter="' + key + '"]');
        assert.equal(await page.locator('#filterBar .seg-btn.active').getAttribute('data-filter'), key);
        return rowNames(page);
      };
      assert.deepEqual(await filter('update'), [gh.fullName(0)]);
      assert.deepEqual(await filter('readme'), [gh.fullName(2)]);
      const readmeRow = page.locator('#list .row').first();
      assert.match(await readmeRow.locator('.tag').textContent(), /^[0-9a-f]{7}$/);
      assert.equal(await readmeRow.locator('.meta-msg .ellipsis').textContent(), 'Update README.md with install steps');
      assert.deepEqual(await filter('error'), [gh.fullName(4)]);
      assert.equal(await page.locator('#list .row .meta-err').textContent(), '检查失败');
      assert.ok(await page.locator('#list .row .meta-err').getAttribute('title'));
      // The counts are the server's and do not follow the page's narrowing.
      assert.deepEqual(await page.$$eval('#filterBar .cnt', (els) => els.map((e) => e.textContent)), ['6', '1', '1', '1']);
      assert.equal((await filter('all')).length, 6);

      await page.check('#onlyUnread');
      assert.deepEqual(await rowNames(page), [gh.fullName(0)]);
      await page.uncheck('#onlyUnread');

      await page.fill('#search', '  SOCKET ');
      assert.deepEqual(await rowNames(page), [gh.fullName(1)]);
      await page.fill('#search', 'with install steps'); // the README commit message is searched too
      assert.deepEqual(await rowNames(page), [gh.fullName(2)]);
      await page.fill('#search', 'no-such-thing-anywhere');
      await waitText(page, '#list .empty-title', '没有符合筛选条件的仓库');
      assert.equal(await page.textContent('#list .empty-text'), '换一个筛选条件、放宽时间范围，或清空搜索关键词再试。');
      await page.fill('#search', '');

      await page.selectOption('#sortSel', 'stars');
      assert.deepEqual(await rowNames(page), [3, 0, 5, 1, 2, 4].map((i) => gh.fullName(i)));
      await page.selectOption('#sortSel', 'name');
      const byName = [0, 1, 2, 3, 4, 5].map((i) => gh.fullName(i)).sort((a, b) => a.localeCompare(b));
      assert.deepEqual(await rowNames(page), byName);
      await page.selectOption('#sortSel', 'updated');

      // 7 days: the fresh release and the README commit of 5 days ago; never-dated rows drop out.
      await page.selectOption('#rangeSel', '7');
      assert.deepEqual((await rowNames(page)).sort(), [gh.fullName(0), gh.fullName(2)].sort());
      await page.selectOption('#rangeSel', '30');
      assert.deepEqual((await rowNames(page)).sort(), [gh.fullName(0), gh.fullName(1), gh.fullName(2)].sort());
      await page.selectOption('#rangeSel', '0');
      assert.equal((await rowNames(page)).length, 6);

      // "/" puts the focus into the search box.
      await page.click('#statusText');
      await page.keyboard.press('/');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'platform menu: default from the program, changes stored across reloads, rows show per-platform buttons',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await preparedApp(t);
      const gh = app.github;
      const page = await t.page(app);
      const hint = (await app.api('/api/state')).data.platformHint;
      await waitText(page, '#statusText', /^共 6 个仓库/);
      const stored = () => page.evaluate(() => localStorage.getItem('slm-platforms'));
      const expected = await page.evaluate(async (h) => ((await import('/tables.js')).platformIds().includes(h) ? h : 'windows-x64'), hint);
      assert.equal(await stored(), JSON.stringify([expected]));
      assert.equal(await page.textContent('#platformCount'), '1');

      await page.click('#btnPlatforms');
      await page.click('[data-pquick="none"]');
      await page.check('#platformGroups input[data-pf="linux-x64"]');
      await page.check('#platformGroups input[data-pf="windows-x64"]');
      assert.equal(await stored(), '["windows-x64","linux-x64"]');
      assert.equal(await page.textContent('#platformCount'), '2');
      assert.equal(await page.getAttribute('#btnPlatforms', 'title'), '下载平台：Windows x64 / Linux x64');
      // A click outside closes the menu.
      await page.click('#statusText');
      assert.equal(await page.locator('#platformMenu').isVisible(), false);

      // README, no-files and failed repositories are hidden; the status bar says how many.
      assert.deepEqual((await rowNames(page)).sort(), [0, 1, 5].map((i) => gh.fullName(i)).sort());
      await waitText(page, '#statusText', '共 6 个仓库，1 个有新版本 · 平台过滤隐藏 3 个仓库');
      const first = page.locator('#list .row[data-repo="' + gh.fullName(0) + '"] .dl-btn');
      assert.deepEqual(await first.allTextContents(), ['Win x64', 'Linux x64']);
      assert.equal(await first.first().getAttribute('title'), '下载 notifier-1.5.0-windows-x64-setup.exe · 3.0 MB');
      // Only Linux and macOS files: one button, for Linux.
      assert.deepEqual(await page.locator('#list .row[data-repo="' + gh.fullName(1) + '"] .dl-btn').allTextContents(), ['Linux x64']);

      await page.goto(app.pageUrl);
      await waitCount(page, '#list .row', 3);
      assert.equal(await stored(), '["windows-x64","linux-x64"]');
      assert.equal(await page.textContent('#platformCount'), '2');
      assert.equal(await page.isChecked('#platformGroups input[data-pf="windows-x64"]'), true);

      // A platform nobody ships for hides everything, with its own empty state.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="none"]');
      await page.check('#platformGroups input[data-pf="android-x86"]');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#platformMenu').isVisible(), false);
      await waitText(page, '#list .empty-title', '所选平台没有匹配的仓库');
      assert.equal(await page.textContent('#list .empty-text'), '平台过滤隐藏了 6 个仓库。可以调整「平台」选择，或点「清空」关闭平台过滤。');

      // An empty selection switches the filter off and stays off after a reload.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="all"]');
      assert.equal(await page.textContent('#platformCount'), '17');
      await page.click('[data-pquick="none"]');
      await page.goto(app.pageUrl);
      await waitCount(page, '#list .row', 6);
      assert.equal(await stored(), '[]');
      assert.equal(await page.locator('#platformCount').isVisible(), false);
      assert.equal(await page.getAttribute('#btnPlatforms', 'title'), '未选择平台（不过滤），点击选择');
      // Without a selection a row with files offers the automatic download.
      assert.equal(await page.locator('#list .row[data-repo="' + gh.fullName(0) + '"] [data-act="auto"]').getAttribute('title'), '下载（自动匹配本机版本）');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'marking read clears the update; refresh with Shift forces, a second click during a run only warns',
    needs: ['core', '/api/state', '/api/refresh', '/api/read'],
    async run(t) {
      const app = await preparedApp(t);
      const gh = app.github;
      const page = await t.page(app);
      await clearPlatforms(page);
      await page.click('#filterBar [data-filter="update"]');
      await waitCount(page, '#list .row', 1);
      await page.click('#list .row [data-act="read"]');
      await toastSeen(page, '已标记为已读');
      await waitText(page, '#cntUpdate', '0');
      await waitText(page, '#list .empty-title', '没有符合筛选条件的仓库');
      const st = (await app.api('/api/state')).data;
      assert.equal(st.repos.find((r) => r.fullName === gh.fullName(0)).hasUpdate, false);

      await page.click('#filterBar [data-filter="all"]');
      app.github.delayMs = 150;
      const mark = gh.requests.length;
      assert.ok(gh.requests.some((r) => /\/releases\?/.test(r.path) && r.inm), 'a normal refresh sends the stored entity tags');
      const req = page.waitForRequest((r) => r.url().endsWith('/api/refresh'));
      await page.click('#btnRefresh', { modifiers: ['Shift'] });
      assert.deepEqual((await req).postDataJSON(), { force: true });
      await waitText(page, '#btnRefreshText', '刷新中');
      // The button is disabled during the run; the shortcut path through doRefresh only warns.
      await page.evaluate(async () => (await import('/shell.js')).doRefresh(false));
      await toastSeen(page, '正在刷新中');
      await toastSeen(page, '刷新完成：6 个仓库，0 个有新版本，1 个失败', 30000);
      // A forced refresh asks for every release list in full, without the stored entity tag.
      const forced = gh.requests.slice(mark).filter((r) => /\/releases\?/.test(r.path));
      assert.equal(forced.length, 6);
      assert.ok(forced.every((r) => !r.inm));
      assert.deepEqual(page.errors, []);
    },
  },
];
