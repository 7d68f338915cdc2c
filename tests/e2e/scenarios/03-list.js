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
    name: 'filters, counts, search, sort and time range narrow the list in the page',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await preparedApp(t);
      const gh = app.github;
      const page = await t.page(app);
      await clearPlatforms(page);
      await waitCount(page, '#list .row', 6);

      assert.deepEqual(await page.$$eval('#filterBar .cnt', (els) => els.map((e) => e.textContent)), ['6', '1', '1', '1', '0']);
      // Updates come first in the server's order.
      assert.equal((await rowNames(page))[0], gh.fullName(0));
      const updRow = page.locator('#list .row').first();
      assert.match(await updRow.getAttribute('class'), /is-update/);
      assert.equal(await updRow.locator('.chip-update').textContent(), '新版本');
      // The step from the version seen to the new one.
      assert.equal(await updRow.locator('.tag').textContent(), 'v1.4.0 → v1.5.0');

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
      assert.deepEqual(await page.$$eval('#filterBar .cnt', (els) => els.map((e) => e.textContent)), ['6', '1', '1', '1', '0']);
      assert.equal((await filter('all')).length, 6);

      // One filter for news: no second control that narrows to the same rows.
      assert.equal(await page.locator('#onlyUnread').count(), 0);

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
      // The newest star first, as GitHub lists the stars.
      await page.selectOption('#sortSel', 'starred');
      assert.deepEqual(await rowNames(page), [0, 1, 2, 3, 4, 5].map((i) => gh.fullName(i)));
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
    name: 'platform menu: every platform at first, changes stored across reloads, rows show per-platform buttons',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await preparedApp(t);
      const gh = app.github;
      const page = await t.page(app);
      await waitText(page, '#statusText', /^共 6 个仓库/);
      const stored = () => page.evaluate(() => localStorage.getItem('slm-platforms'));
      // Nothing picked, nothing stored, nothing hidden.
      assert.equal(await stored(), null);
      assert.equal(await page.locator('#platformCount').isVisible(), false);
      await waitCount(page, '#list .row', 6);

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

      // Only the release repository without files drops out (the one whose check failed); README
      // and untracked repositories stay. The status bar says how many rows are hidden.
      assert.deepEqual((await rowNames(page)).sort(), [0, 1, 2, 3, 5].map((i) => gh.fullName(i)).sort());
      await waitText(page, '#statusText', '共 6 个仓库，1 个有新版本');
      await waitText(page, '#filterHiddenText', '筛选隐藏了 1 个仓库');
      const first = page.locator('#list .row[data-repo="' + gh.fullName(0) + '"] .dl-btn');
      assert.deepEqual(await first.allTextContents(), ['Win x64', 'Linux x64']);
      assert.equal(await first.first().getAttribute('title'), '下载 notifier-1.5.0-windows-x64-setup.exe · 3.0 MB');
      // Only Linux and macOS files: one button, for Linux.
      assert.deepEqual(await page.locator('#list .row[data-repo="' + gh.fullName(1) + '"] .dl-btn').allTextContents(), ['Linux x64']);

      await page.goto(app.pageUrl);
      await waitCount(page, '#list .row', 5);
      assert.equal(await stored(), '["windows-x64","linux-x64"]');
      assert.equal(await page.textContent('#platformCount'), '2');
      assert.equal(await page.isChecked('#platformGroups input[data-pf="windows-x64"]'), true);

      // A platform nobody ships for hides every release without news, and nothing else.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="none"]');
      await page.check('#platformGroups input[data-pf="android-x86"]');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#platformMenu').isVisible(), false);
      assert.deepEqual((await rowNames(page)).sort(), [0, 2, 3].map((i) => gh.fullName(i)).sort());
      await waitText(page, '#filterHiddenText', '筛选隐藏了 3 个仓库');
      // The news row offers the automatic download, since it has no file for the platform.
      assert.equal(await page.locator('#list .row[data-repo="' + gh.fullName(0) + '"] .dl-btn').count(), 0);

      // An empty selection switches the filter off and stays off after a reload.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="all"]');
      assert.equal(await page.textContent('#platformCount'), '17');
      await page.click('[data-pquick="none"]');
      await page.goto(app.pageUrl);
      await waitCount(page, '#list .row', 6);
      assert.equal(await stored(), '[]');
      assert.equal(await page.locator('#platformCount').isVisible(), false);
      assert.equal(await page.getAttribute('#btnPlatforms', 'title'), '全部平台（不过滤），点击选择');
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
  {
    name: 'a long list draws only the rows in view; scrolling and the keyboard reach every row, narrowing gives the rows of the whole-list rules, changes arrive as deltas',
    needs: ['core', '/api/state', '/api/refresh', '/api/read'],
    async run(t) {
      // Three refreshes of the whole list stay within GitHub's 900 requests a minute.
      const COUNT = 250;
      const app = await t.app({ github: { count: COUNT }, config: { concurrency: 8 } });
      await app.refresh();
      const gh = app.github;
      for (const i of [40, 150, 249]) gh.publish(i, 'v9.0.0');
      await app.refresh();
      const page = await t.page(app);
      await clearPlatforms(page);
      await waitText(page, '#statusText', /^共 250 个仓库，3 个有新版本/);
      const st = (await app.api('/api/state')).data;
      const order = st.repos.map((r) => r.fullName);
      assert.equal(order.length, COUNT);

      // Few rows are in the page, whatever the length of the list.
      const drawn = await page.locator('#list .row').count();
      assert.ok(drawn > 5 && drawn < 60, 'rows drawn: ' + drawn);
      assert.ok(await page.evaluate(() => document.getElementsByTagName('*').length) < 3000);

      // Scrolling down in steps meets every row once, in the order of the state.
      const seen = await page.evaluate(async () => {
        const list = document.getElementById('list');
        const names = [];
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        list.scrollTop = 0;
        await frame();
        for (;;) {
          for (const row of list.querySelectorAll('.row')) {
            if (!names.includes(row.dataset.repo)) names.push(row.dataset.repo);
          }
          if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
          list.scrollTop += list.clientHeight / 2;
          await frame();
        }
        return names;
      });
      assert.deepEqual(seen, order);
      // At the end: the last row is drawn at the bottom, and its actions work.
      const last = page.locator('#list .row[data-repo="' + order[order.length - 1] + '"]');
      assert.ok(await last.isVisible());
      await last.click({ position: { x: 200, y: 20 } });
      await waitText(page, '#detailRepo', order[order.length - 1]);
      await page.keyboard.press('Escape');

      // The arrow keys walk from row to row past the rows first drawn; the focus follows into view.
      await page.evaluate(() => { document.getElementById('list').scrollTop = 0; });
      await page.locator('#list .row').first().focus();
      for (let i = 0; i < 150; i++) await page.keyboard.press('ArrowDown');
      const focused = await page.evaluate(() => {
        const row = document.activeElement && document.activeElement.closest('#list .row');
        return row ? row.dataset.repo : null;
      });
      const dbg = await page.evaluate(() => { const a = document.activeElement; return a ? a.outerHTML.slice(0, 200) + ' | ' + (a.parentElement && a.parentElement.className) : 'none'; });
      assert.ok(focused && order.indexOf(focused) >= drawn, 'focus after 150 arrow keys: ' + focused + ' ' + dbg);

      // Every control narrows to the rows the rules of the whole list give.
      const rule = (o) => {
        let rows = st.repos.slice();
        if (o.filter === 'update') rows = rows.filter((r) => r.hasUpdate);
        if (o.q) rows = rows.filter((r) => [r.fullName, r.description, r.language, r.readmeMessage].map((v) => v || '').join(' ').toLowerCase().includes(o.q));
        if (o.days) rows = rows.filter((r) => r.updateAt && Date.parse(r.updateAt) >= Date.now() - o.days * 86400e3);
        if (o.sort === 'stars') rows.sort((a, b) => (Number(b.stars) || 0) - (Number(a.stars) || 0));
        if (o.sort === 'name') rows.sort((a, b) => String(a.fullName).localeCompare(String(b.fullName)));
        if (o.sort === 'starred') {
          assert.ok(rows.every((r) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(r.starredAt)), 'every record knows its star time');
          rows.sort((a, b) => Date.parse(b.starredAt) - Date.parse(a.starredAt));
        }
        return rows.map((r) => r.fullName);
      };
      const shown = () => page.evaluate(async () => (await import('/list.js')).shownRepos().map((r) => r.fullName));
      const cases = [
        { name: 'search', q: 'project-1', act: () => page.fill('#search', 'Project-1') },
        { name: 'search and stars', q: 'rust', sort: 'stars', act: () => page.fill('#search', 'rust').then(() => page.selectOption('#sortSel', 'stars')) },
        { name: 'name order', sort: 'name', act: () => page.fill('#search', '').then(() => page.selectOption('#sortSel', 'name')) },
        { name: 'star time', sort: 'starred', act: () => page.selectOption('#sortSel', 'starred') },
        { name: 'updates', filter: 'update', act: () => page.selectOption('#sortSel', 'updated').then(() => page.click('#filterBar [data-filter="update"]')) },
        { name: 'time range', days: 30, act: () => page.click('#filterBar [data-filter="all"]').then(() => page.selectOption('#rangeSel', '30')) },
      ];
      for (const c of cases) {
        await c.act();
        assert.deepEqual(await shown(), rule(c), c.name);
      }
      await page.selectOption('#rangeSel', '0');

      // A changes reply applied to the state held equals the whole state: a read mark, new
      // releases and a repository no longer starred.
      const delta = async (change) => page.evaluate(async () => {
        const s = await import('/state.js');
        const { api } = await import('/api.js');
        const held = s.state();
        window.__held = held;
        return held.stateVersion;
      }).then(async (version) => {
        await change();
        return page.evaluate(async (v) => {
          const s = await import('/state.js');
          const { api } = await import('/api.js');
          const reply = await api('/api/state?since=' + v);
          const isDelta = Array.isArray(reply.changed);
          const next = isDelta ? s.applyDelta(window.__held, reply) : reply;
          const whole = await api('/api/state');
          const canon = (o) => JSON.stringify(Object.keys(o).sort().map((k) => [k, o[k]]));
          return { isDelta, bytes: JSON.stringify(reply).length, same: !!next && canon(next) === canon(whole) };
        }, version);
      });
      await page.evaluate(() => {
        window.__when = new Map();
        for (const el of document.querySelectorAll('#list .row')) {
          el.__was = el.dataset.repo;
          window.__when.set(el.dataset.repo, el.querySelector('.row-when').textContent);
        }
      });
      let d = await delta(() => app.api('/api/read', { repo: gh.fullName(150) }));
      assert.deepEqual([d.isDelta, d.same], [true, true]);
      assert.ok(d.bytes < 16384, 'delta bytes ' + d.bytes);
      await waitText(page, '#statusText', /^共 250 个仓库，2 个有新版本/);
      // Only what changed is drawn anew: the read repository's row, the row that took the place
      // it left at the end of the drawn rows, and any whose "how long ago" moved on meanwhile.
      const remade = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#list .row')];
        const when = window.__when;
        return {
          names: rows.filter((el) => el.__was !== el.dataset.repo)
            .filter((el) => !when.has(el.dataset.repo) || when.get(el.dataset.repo) === el.querySelector('.row-when').textContent)
            .map((el) => el.dataset.repo),
          last: rows[rows.length - 1].dataset.repo,
        };
      });
      assert.ok(remade.names.length <= 2 && remade.names.every((n) => n === gh.fullName(150) || n === remade.last),
        'rows drawn anew: ' + remade.names.join(', '));
      // A refresh records a check time in every repository: that may come as the whole state.
      d = await delta(async () => {
        gh.publish(7, 'v9.1.0');
        gh.repos.splice(200, 1);
        await app.refresh();
      });
      assert.equal(d.same, true);
      // The page took the same road: its rows are the program's.
      await waitText(page, '#statusText', /^共 249 个仓库/);
      const now = (await app.api('/api/state')).data.repos.map((r) => r.fullName);
      assert.deepEqual(await page.evaluate(async () => (await import('/state.js')).repos().map((r) => r.fullName)), now);
      assert.deepEqual(page.errors, []);
    },
  },
];
