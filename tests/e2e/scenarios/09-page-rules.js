// Rules of the page shell checked against scripted API replies (lib/web-only): formatting,
// the call wrapper, toasts, the quota looks, each live event's reaction, the stored platform
// selection and the drawer's card for an unknown size.
'use strict';
const assert = require('assert/strict');
const { webOnlyPage, ORIGIN } = require('../lib/web-only');
const { ScriptedAPI } = require('../lib/scripted-api');
const { waitText, waitCount, toastSeen } = require('../lib/page');
const { waitFor, sleep } = require('../lib/harness');

module.exports = [
  {
    name: 'rules: formatting functions',
    async run(t) {
      const api = new ScriptedAPI();
      const page = await webOnlyPage(t, { api: api.handler });
      const got = await page.evaluate(async () => {
        const { fmtStars, fmtSize, fmtSpeed, pct, relTime, esc } = await import('/format.js');
        const { platformLabel, platformShort, tablesLoaded } = await import('/tables.js');
        await tablesLoaded();
        const ago = (ms) => new Date(Date.now() - ms).toISOString();
        const MIN = 60e3, DAY = 86400e3;
        return {
          stars: [12345, 10000, 1000, 9999, 999, 0, undefined].map(fmtStars),
          size: [0, -5, NaN, 1023, 1024, 1536, 1048576, 5 * 1024 ** 4].map(fmtSize),
          speed: [0, -1, undefined, 2048].map(fmtSpeed),
          pct: [[0, 0], [1, 3], [5, 4], [-1, 4]].map(([d, t]) => pct(d, t)),
          rel: ['', 'not a date', ago(30e3), ago(59 * MIN), ago(61 * MIN), ago(25 * 3600e3), ago(45 * DAY), ago(400 * DAY), ago(-DAY)].map(relTime),
          esc: esc('<a href="x">\'&\'</a>') + '|' + esc(null) + '|' + esc(undefined),
          labels: [platformLabel('macos-arm64'), platformShort('macos-arm64'), platformLabel('plan9-x64'), platformShort('generic')],
        };
      });
      assert.deepEqual(got.stars, ['12.3k', '10k', '1.0k', '10.0k', '999', '0', '0']);
      assert.deepEqual(got.size, ['未知大小', '未知大小', '未知大小', '1023 B', '1.0 KB', '1.5 KB', '1.0 MB', '5120.0 GB']);
      assert.deepEqual(got.speed, ['', '', '', '2.0 KB/s']);
      assert.deepEqual(got.pct, [0, 33, 100, 0]);
      assert.deepEqual(got.rel, ['—', '—', '刚刚', '59 分钟前', '1 小时前', '1 天前', '1 个月前', '1 年前', '刚刚']);
      assert.equal(got.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;||');
      assert.deepEqual(got.labels, ['macOS ARM64', 'macOS ARM', 'plan9-x64', '通用']);
    },
  },
  {
    name: 'rules: the call wrapper, toasts and the quota looks',
    async run(t) {
      const api = new ScriptedAPI();
      const looks = { '34': 'q-warn', '9': 'q-danger', '35': 'q-ok' };
      let remaining = 34;
      const state = api.route.bind(api);
      api.handlers['/api/state'] = (req, url, body) => Object.assign(state('/api/state', req, url, body), { rate: { limit: 100, remaining, reset: '' } });
      const page = await webOnlyPage(t, { api: api.handler });
      await page.context().route('**/api/notjson*', (r) => r.fulfill({ status: Number(new URL(r.request().url()).searchParams.get('s')), body: 'plain text' }));

      const calls = await page.evaluate(async () => {
        const { api } = await import('/api.js');
        const out = [];
        for (const s of [200, 500]) {
          try { out.push(['ok', JSON.stringify(await api('/api/notjson?s=' + s))]); } catch (e) { out.push(['err', e.message]); }
        }
        out.push(['soft', JSON.stringify(await api('/api/notjson?s=500', null, true))]);
        return out;
      });
      assert.deepEqual(calls, [['ok', '{}'], ['err', '请求失败 500'], ['soft', '{}']]);
      // Without a body a call is a GET; with one a POST of its JSON, both with the token.
      assert.equal(api.calledWith('/api/state')[0].method, 'GET');
      assert.equal(api.calledWith('/api/heartbeat')[0].method, 'POST');
      assert.deepEqual(api.calledWith('/api/heartbeat')[0].body, {});

      await page.evaluate(async () => {
        const { toast } = await import('/ui.js');
        toast('一'); toast('二', 'ok'); toast('三', 'warn'); toast('<b>四</b>', 'err');
      });
      assert.deepEqual(await page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent)), ['二', '三', '<b>四</b>']);
      assert.equal(await page.locator('#toasts b').count(), 0, 'toast text is escaped');

      for (const r of [34, 9, 35]) {
        remaining = r;
        await page.evaluate(async () => (await import('/state.js')).loadState());
        await waitText(page, '#quotaText', r + '/100');
        const cls = await page.getAttribute('#quota', 'class');
        for (const [k, v] of Object.entries(looks)) assert.equal(cls.includes(v), k === String(r), r + ' → ' + cls);
      }
      assert.equal(await page.getAttribute('#quota', 'title'), '剩余 35 / 100');
    },
  },
  {
    name: 'rules: live events — bursts coalesce, refresh-done words, downloads mark read once, errors',
    async run(t) {
      const api = new ScriptedAPI();
      api.handlers['/api/read'] = () => ({ ok: true });
      const page = await webOnlyPage(t, { api: api.handler, init: () => localStorage.setItem('slm-platforms', '[]') });
      await waitCount(page, '#list .row', 3);
      const states = () => api.calledWith('/api/state').length;

      const before = states();
      // Two events 100 ms apart, timed inside the page.
      // Live events as the stream would deliver them, through the page's own dispatch.
      await page.evaluate(async () => { window.onEvent = (await import('/app.js')).onEvent; });
      await page.evaluate(async () => {
        onEvent('state-changed');
        await new Promise((r) => setTimeout(r, 100));
        onEvent('state-changed');
      });
      await waitFor(() => states() === before + 1, 'one state reload');
      await sleep(400);
      assert.equal(states(), before + 1);

      await page.evaluate(() => onEvent('progress', { phase: 'checking', done: 2, total: 8, current: 'a/b' }));
      await waitText(page, '#statusText', '正在检查 2/8 · a/b');
      assert.equal(await page.textContent('#btnRefreshText'), '刷新中');
      assert.equal(await page.evaluate(() => document.getElementById('progressTop').style.width), '25%');
      await page.evaluate(() => onEvent('progress', { phase: 'starred', total: 100 }));
      await waitText(page, '#statusText', '正在拉取星标列表…（已获取 100 个）');
      assert.equal(await page.evaluate(() => document.getElementById('progressTop').style.width), '4%');

      await page.evaluate(() => onEvent('refresh-done', { summary: { aborted: true, message: '' } }));
      await toastSeen(page, '刷新已中止');
      assert.equal(await page.textContent('#btnRefreshText'), '刷新');
      await page.evaluate(() => onEvent('refresh-done', { summary: { total: 9, updated: 2, failed: 1 } }));
      await toastSeen(page, '刷新完成：9 个仓库，2 个有新版本，1 个失败');
      assert.equal(await page.locator('#toasts .toast-warn').last().textContent(), '刷新完成：9 个仓库，2 个有新版本，1 个失败');
      await page.evaluate(() => onEvent('refresh-done', { summary: { total: 9, updated: 0, failed: 0 } }));
      await toastSeen(page, '刷新完成：9 个仓库，0 个有新版本');

      // Each refresh-done reloads the task list; let those replies land before adding tasks.
      await waitFor(() => api.calledWith('/api/downloads').length >= 4, 'the task list reloads');
      await sleep(300);
      await page.evaluate(() => {
        onEvent('download', { repo: 'a/b', name: 'no-id.bin', status: 'done' }); // ignored: no id
        onEvent('download', { id: 'x1', repo: 'a/b', name: 'one.exe', status: 'done', downloaded: 5, total: 5 });
        onEvent('download', { id: 'x2', repo: 'a/b', name: 'two.exe', status: 'done', downloaded: 5, total: 5 });
      });
      await toastSeen(page, '下载完成：one.exe');
      await toastSeen(page, '下载完成：two.exe');
      await waitFor(() => api.calledWith('/api/read').length === 1, 'one read mark');
      await sleep(300);
      assert.deepEqual(api.calledWith('/api/read').map((c) => c.body), [{ repo: 'a/b' }]);
      assert.deepEqual(await page.$$eval('#downloadList .task-name', (e) => e.map((x) => x.textContent)), ['two.exe', 'one.exe']);

      await page.evaluate(() => onEvent('download', { id: 'x3', repo: 'c/d', name: 'three.zip', status: 'failed', error: '' }));
      await toastSeen(page, '下载失败：three.zip');

      // A task list asked for before a task's last event and answered after it, and the reply
      // to the task's start arriving after its events, leave the event's news in place.
      const four = { id: 'x4', repo: 'a/b', name: 'four.zip', downloaded: 0, total: 5 };
      api.handlers['/api/downloads'] = () => ({ ok: true, tasks: [Object.assign({}, four, { status: 'downloading' })], dir: '/tmp/dl' });
      const lists = api.gate('/api/downloads');
      await page.evaluate(async () => { window.listing = (await import('/drawer.js')).loadDownloads(); });
      await waitFor(() => lists.count() === 1, 'the task list asked for');
      // (The program's words for a file that did not match its digest, its own text beside them.)
      await page.evaluate((t) => onEvent('download', Object.assign({}, t, { status: 'failed', failKind: 'digest',
        error: '下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。', errorDetail: '文件校验失败：SHA-256 不一致' })), four);
      lists.release(0);
      await page.evaluate(() => window.listing);
      await page.evaluate(async (t) => (await import('/drawer.js')).downloadStarted(Object.assign({}, t, { status: 'queued' })), four);
      const fourCard = page.locator('#downloadList .task[data-id="x4"]');
      assert.equal(await fourCard.locator('.task-chip').textContent(), '失败');
      assert.equal(await fourCard.locator('.task-err').textContent(), '下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。');
      await page.evaluate(() => onEvent('error', {}));
      await toastSeen(page, '刷新失败');
      await page.evaluate(() => onEvent('config-changed', { hasToken: false, user: '' }));
      await page.waitForSelector('#onboarding', { state: 'visible' });
      await page.evaluate(() => onEvent('no-such-event', {}));
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'rules: platform selection from storage and from the program hint; hidden rows counted under any filter',
    async run(t) {
      const cases = [
        // Without a usable stored selection every platform is shown, whatever the machine.
        { name: 'absent, hint linux-arm64', stored: null, hint: 'linux-arm64', want: '[]' },
        { name: 'absent, unknown hint', stored: null, hint: 'plan9-x64', want: '[]' },
        { name: 'not JSON', stored: '{oops', hint: 'linux-x64', want: '[]' },
        { name: 'not an array', stored: '{"a":1}', hint: 'linux-x64', want: '[]' },
        { name: 'empty array stays empty', stored: '[]', hint: 'linux-x64', want: '[]' },
        { name: 'cleaned', stored: '["generic","windows-x64","bogus","generic"]', hint: 'linux-x64', want: '["windows-x64","generic"]' },
      ];
      const api = new ScriptedAPI();
      const page = await webOnlyPage(t, { api: api.handler });
      // The first load stores its default.
      const loaded = async () => {
        await page.evaluate(async () => { window.stateNow = (await import('/state.js')).state; });
        await page.waitForFunction(() => window.stateNow() !== null);
      };
      await loaded();
      for (const c of cases) {
        api.platformHint = c.hint;
        await page.evaluate((v) => (v === null ? localStorage.removeItem('slm-platforms') : localStorage.setItem('slm-platforms', v)), c.stored);
        await page.goto(ORIGIN + '/?t=web-only');
        await loaded();
        assert.equal(await page.evaluate(async () => JSON.stringify((await import('/list.js')).platformSelection())), c.want, c.name);
        // Loading only reads the storage; only the user's choice writes it.
        assert.equal(await page.evaluate(() => localStorage.getItem('slm-platforms')), c.stored, c.name);
      }

      // With windows-x64 selected only the Linux-only release hides (README and untracked
      // rows stay); the status bar counts every row the controls hide, whatever the filter.
      api.platformHint = 'linux-x64';
      api.repos.push({ fullName: 'g/h', trackMode: 'release', mode: 'release', updateAt: '', latestTag: 'v1', stars: 1, lastError: '检查失败了',
        downloads: [{ platform: 'linux-x64', name: 'h.tar.gz', url: 'https://github.com/g/h/releases/download/v1/h.tar.gz' }] });
      await page.evaluate(() => localStorage.setItem('slm-platforms', '["windows-x64"]'));
      await page.goto(ORIGIN + '/?t=web-only');
      await waitCount(page, '#list .row', 3);
      await page.click('#filterBar [data-filter="error"]');
      await waitText(page, '#list .empty-title', '所选平台没有匹配的仓库');
      // (Here the event stream has no server and reports itself broken; draw the status again.)
      await page.evaluate(async () => (await import('/shell.js')).renderStatus());
      assert.equal(await page.textContent('#filterHiddenText'), '筛选隐藏了 4 个仓库');
      assert.equal(await page.isVisible('#btnShowAll'), true);
    },
  },
  {
    name: 'rules: a task of unknown size shows a full bar and 未知大小; the drawer is empty at first',
    async run(t) {
      const api = new ScriptedAPI();
      const page = await webOnlyPage(t, { api: api.handler });
      await page.click('#btnDownloads');
      await waitText(page, '#downloadList .empty-title', '暂无下载任务');
      // The machine the program runs on (here the scripted Linux one) names the automatic choice.
      await waitText(page, '#downloadList .empty-text', '在仓库行点下载按钮即可开始，默认自动匹配 Linux 版本。');
      await waitText(page, '#drawerDir', '/tmp/dl');
      await page.evaluate(async () => { window.upsertDownload = (await import('/drawer.js')).upsertDownload; });
      await page.evaluate(() => upsertDownload({ id: 'z', repo: 'a/b', name: 'x.bin', status: 'queued', downloaded: 0, total: 0 }));
      assert.equal(await page.textContent('#downloadList .task-size'), '未知大小');
      assert.equal(await page.locator('#downloadList .bar-fill').evaluate((e) => e.style.width), '100%');
      assert.equal(await page.textContent('#downloadList .task-chip'), '排队中');
      assert.equal(await page.textContent('#dlBadge'), '1');
      await page.evaluate(() => upsertDownload({ id: 'z', repo: 'a/b', name: 'x.bin', status: 'downloading', downloaded: 1024, total: 4096, speed: 512 }));
      assert.equal(await page.textContent('#downloadList .task-size'), '1.0 KB / 4.0 KB · 512 B/s · 剩余 6 秒');
      assert.equal(await page.locator('#downloadList .bar-fill').evaluate((e) => e.style.width), '25%');
      await page.evaluate(() => upsertDownload({ id: 'z', repo: 'a/b', name: 'x.bin', status: 'unheard-of', downloaded: 1024, total: 4096 }));
      assert.equal(await page.textContent('#downloadList .task-chip'), 'unheard-of');
      assert.equal(await page.locator('#downloadList [data-task-act]').count(), 0);
    },
  },
];

// The constants scripted replies stand in for are the program's own, and the program's rows
// carry the track mode and update time the page shows.
module.exports.push({
  name: 'rules against the program: the page tables and the rows\' mode and update time come from the program',
  needs: ['core', '/api/config', '/api/state', '/api/refresh'],
  async run(t) {
    const { PAGE_TABLES } = require('../lib/page-tables');
    const app = await t.app();
    assert.deepEqual((await app.api('/api/config')).data.tables, PAGE_TABLES);
    await app.refresh();
    const repos = (await app.api('/api/state')).data.repos;
    assert.ok(repos.length > 0);
    for (const r of repos) {
      const want = r.mode === 'readme' ? r.readmeAt : r.mode === 'none' ? '' : r.publishedAt;
      assert.ok(['release', 'readme', 'none'].includes(r.mode), r.fullName + ' ' + r.mode);
      assert.equal(r.updateAt, want, r.fullName);
    }
    const page = await t.page(app);
    await waitCount(page, '#platformGroups .pf-item', PAGE_TABLES.platforms.length);
    assert.deepEqual(await page.$$eval('#platformGroups .pf-group-title', (els) => els.map((e) => e.textContent)), PAGE_TABLES.platformGroups);
    assert.deepEqual(page.errors, []);
  },
});
