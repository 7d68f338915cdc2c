// Watching without being asked: the desktop notification after a refresh that found news while
// the window was in the background, the count in the page title, muting from the row menu, the
// notification setting's permission, and automatic checks in the status bar.
'use strict';
const assert = require('assert/strict');
const { waitText, waitCount, toastSeen, rowNames } = require('../lib/page');

// Keeps every notification the page creates (the real one is still made).
function recordNotifications() {
  const Real = window.Notification;
  window.__notes = [];
  class Recorded extends Real {
    constructor(title, options) {
      super(title, options);
      window.__notes.push({ title, body: (options && options.body) || '', note: this });
    }
  }
  Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
  Recorded.requestPermission = (...a) => (window.__refuse ? Promise.resolve('denied') : Real.requestPermission(...a));
  window.Notification = Recorded;
}

// Opens the settings panel once its fresh copy of the settings has been drawn.
async function openSettings(page) {
  const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'GET');
  await page.click('#btnSettings');
  await page.waitForSelector('#settings.open');
  await loaded;
  await page.waitForTimeout(150);
}

async function watchedPage(t, app, permissions) {
  const page = await t.page(app, { goto: false, context: { permissions: permissions || [] } });
  await page.addInitScript(recordNotifications);
  await page.goto(app.pageUrl);
  await page.click('#btnPlatforms');
  await page.click('[data-pquick="none"]');
  await page.keyboard.press('Escape');
  return page;
}

module.exports = [
  {
    name: 'a refresh with news while the window is in the background shows one notification; its click shows the updates',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await t.app({ config: { notify: true } });
      await app.refresh();
      const gh = app.github;
      const page = await watchedPage(t, app, ['notifications']);
      await waitCount(page, '#list .row', 6);
      assert.equal(await page.title(), 'Starloom');
      assert.equal(await page.evaluate(() => Notification.permission), 'granted');

      // In front: news, but no notification.
      await page.evaluate(() => { document.hasFocus = () => true; });
      gh.publish(0, 'v1.5.0');
      await page.click('#btnRefresh');
      await page.waitForFunction(() => document.title === '(1) Starloom');
      assert.equal(await page.evaluate(() => window.__notes.length), 0);

      // In the background: one notification naming the new ones.
      await page.evaluate(() => { document.hasFocus = () => false; });
      gh.publish(0, 'v1.6.0');
      gh.publish(1, 'v0.9.3');
      await app.refresh();
      await page.waitForFunction(() => window.__notes.length === 1);
      const note = await page.evaluate(() => ({ title: window.__notes[0].title, body: window.__notes[0].body }));
      assert.equal(note.title, 'Starloom');
      const names = [gh.fullName(0), gh.fullName(1)];
      assert.match(note.body, /^2 个仓库有新版本：/);
      for (const n of names) assert.ok(note.body.includes(n), note.body);
      await page.waitForFunction(() => document.title === '(2) Starloom');

      // A refresh that finds nothing new tells nothing.
      await app.refresh();
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__notes.length), 1);

      // The click brings the updates forward.
      await page.evaluate(() => window.__notes[0].note.dispatchEvent(new Event('click')));
      await page.waitForSelector('#filterBar .seg-btn.active[data-filter="update"]');
      assert.deepEqual((await rowNames(page)).sort(), names.sort());

      // Read marks lower the title's count.
      await page.locator('#list .row').first().locator('[data-act="read"]').click();
      await page.waitForFunction(() => document.title === '(1) Starloom');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'muting from the row menu dims the row and leaves it out of the news; unmuting brings it back',
    needs: ['core', '/api/state', '/api/refresh', '/api/mute'],
    async run(t) {
      const app = await t.app();
      await app.refresh();
      const gh = app.github;
      gh.publish(0, 'v1.5.0');
      await app.refresh();
      const page = await watchedPage(t, app);
      await waitText(page, '#cntUpdate', '1');
      await page.waitForFunction(() => document.title === '(1) Starloom');

      const row = () => page.locator('#list .row[data-repo="' + gh.fullName(0) + '"]');
      await row().locator('[data-act="menu"]').click();
      await waitText(page, '#rowMenu [data-mute]', '不再提醒');
      const req = page.waitForRequest((r) => r.url().endsWith('/api/mute'));
      await page.click('#rowMenu [data-mute]');
      assert.deepEqual((await req).postDataJSON(), { repo: gh.fullName(0), muted: true });
      await toastSeen(page, '已静音，不再提醒该仓库的新版本');
      await waitText(page, '#cntUpdate', '0');
      await page.waitForFunction(() => document.title === 'Starloom');
      assert.match(await row().getAttribute('class'), /is-muted/);
      assert.doesNotMatch(await row().getAttribute('class'), /is-update/);
      assert.equal(await row().locator('.chip-mute').textContent(), '已静音');
      assert.equal(await row().locator('.tag').textContent(), 'v1.5.0', 'still checked');
      assert.equal(await page.locator('#rowMenu').isVisible(), false);

      // A newer release of the muted one is still no news.
      gh.publish(0, 'v1.6.0');
      await app.refresh();
      await waitText(page, '#list .row[data-repo="' + gh.fullName(0) + '"] .tag', 'v1.6.0');
      assert.equal(await page.textContent('#cntUpdate'), '0');

      await row().locator('[data-act="menu"]').click();
      await waitText(page, '#rowMenu [data-mute]', '恢复提醒');
      await page.click('#rowMenu [data-mute]');
      await toastSeen(page, '已恢复提醒');
      await waitText(page, '#cntUpdate', '1');
      await page.waitForFunction(() => document.title === '(1) Starloom');
      assert.doesNotMatch(await row().getAttribute('class'), /is-muted/);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'turning notifications on asks the browser; a refusal turns the setting off and says so',
    needs: ['core', '/api/config'],
    async run(t) {
      const app = await t.app();
      const refused = await watchedPage(t, app);
      await refused.evaluate(() => { window.__refuse = true; });
      await openSettings(refused);
      await refused.check('#cfgNotify').catch(() => {});
      await waitText(refused, '#notifyHint', '浏览器拒绝了通知权限，桌面通知已关闭。');
      assert.equal(await refused.isChecked('#cfgNotify'), false);
      // The refusing browser would turn a saved setting off again.
      await refused.context().close();

      const granted = await watchedPage(t, app, ['notifications']);
      await openSettings(granted);
      assert.deepEqual(await granted.$$eval('#cfgAutoRefresh option', (os) => os.map((o) => o.textContent)),
        ['关闭', '每 1 小时', '每 3 小时', '每 6 小时', '每 12 小时', '每 24 小时']);
      await granted.check('#cfgNotify');
      await granted.check('#cfgIncludePrereleases');
      await granted.selectOption('#cfgAutoRefresh', '12');
      await granted.click('#btnSaveConfig');
      await toastSeen(granted, '设置已保存');
      const cfg = app.readConfig();
      assert.equal(cfg.notify, true);
      assert.equal(cfg.includePrereleases, true);
      assert.equal(cfg.autoRefreshHours, 12);
      assert.deepEqual(granted.errors, []);

      // Saved on, but this browser refuses: the setting turns itself off.
      const denied = await watchedPage(t, app);
      if (await denied.evaluate(() => Notification.permission) === 'denied') {
        await waitText(denied, '#notifyHint', '浏览器拒绝了通知权限，桌面通知已关闭。');
        for (let i = 0; i < 50 && app.readConfig().notify; i++) await denied.waitForTimeout(100);
        assert.equal(app.readConfig().notify, false);
        assert.equal(app.readConfig().includePrereleases, true, 'nothing else changed');
      }
    },
  },
  {
    name: 'automatic checks: the next one in the status bar, and a failed one reported there without a toast',
    needs: ['core', '/api/state', '/api/config'],
    async run(t) {
      const app = await t.app({ config: { autoRefreshHours: 6 } });
      const page = await watchedPage(t, app);
      // The first check runs right after start-up; the next is due six hours after it.
      await page.waitForFunction(() => /^上次刷新/.test(document.getElementById('lastRefreshText').textContent));
      await waitText(page, '#nextRefreshText', /^下次自动检查 \d\d:\d\d$/);
      const st = (await app.api('/api/state')).data;
      assert.equal(Date.parse(st.nextRefreshAt) - Date.parse(st.lastRefresh), 6 * 3600e3);
      const shown = await page.textContent('#nextRefreshText');
      const due = new Date(st.nextRefreshAt).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });
      assert.equal(shown, '下次自动检查 ' + due);

      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'a failed automatic check is reported in the status bar, not by a toast',
    needs: ['core', '/api/state', '/api/config'],
    async run(t) {
      // GitHub out of reach from the start; automatic checks off until the page is open.
      const app = await t.app({ config: (a) => { a.github.server.close(); return {}; } });
      const page = await watchedPage(t, app);
      await waitText(page, '#lastRefreshText', '尚未刷新');
      assert.equal(await page.locator('#nextRefreshText').isVisible(), false);
      const r = await app.api('/api/config', { token: '__KEEP__', proxyMode: 'none', autoRefreshHours: 6 });
      assert.equal(r.status, 200, JSON.stringify(r.data));
      await waitText(page, '#statusText', /自动检查失败：/, 20000);
      assert.equal(await page.locator('#toasts .toast-err, #toasts .toast-warn').count(), 0);
      // A refresh the user asks for reports its failure as before.
      await page.click('#btnRefresh');
      await page.waitForSelector('#toasts .toast-err', { timeout: 20000 });
      assert.deepEqual(page.errors, []);
    },
  },
];
