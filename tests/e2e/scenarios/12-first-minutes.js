// What a new user meets in the first minutes and every day after: a list that hides nothing
// by default, a sign-in that checks the token, failures that stay until fixed and lead to the
// fix, settings that refuse values that cannot work, a reload that keeps the session, and
// toasts that stay out of the way.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { waitText, waitCount, toastSeen, rowNames } = require('../lib/page');
const { TOKEN, waitFor } = require('../lib/harness');

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

module.exports = [
  {
    name: 'first start: every platform shown; a platform filter never hides README repositories or news, and says what it hides',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await t.app();
      const gh = app.github;
      await app.refresh();
      gh.publish(5, 'v2.1.0');  // its only Linux file is an AppImage
      await app.refresh();
      const page = await t.page(app);

      // No platform stored: nothing is hidden.
      await waitCount(page, '#list .row', 6);
      assert.equal(await page.isHidden('#btnShowAll'), true);

      // Only Windows on ARM: the release repositories without such a file drop out, while the
      // README repository and the one with news stay.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="none"]');
      await page.check('#platformGroups input[data-pf="windows-arm64"]');
      await page.keyboard.press('Escape');
      const names = await rowNames(page);
      assert.ok(names.includes(gh.fullName(2)), 'README repository kept: ' + names);
      assert.ok(names.includes(gh.fullName(5)), 'repository with news kept: ' + names);
      assert.ok(!names.includes(gh.fullName(1)), 'a release without a matching file is narrowed away: ' + names);
      const hidden = 6 - names.length;
      assert.ok(hidden > 0);
      await waitText(page, '#filterHiddenText', '筛选隐藏了 ' + hidden + ' 个仓库');

      // The news row tells the step from the version seen to the new one.
      const news = page.locator('#list .row[data-repo="' + gh.fullName(5) + '"] .tag');
      assert.equal((await news.textContent()).replace(/\s+/g, ' '), 'v2.0.0 → v2.1.0');
      // The name says what a click on it does.
      assert.equal(await page.locator('#list .row .repo-name').first().getAttribute('title'), '查看 README');

      // Other controls count as well, and one click shows everything again.
      await page.fill('#search', 'socket');
      await waitText(page, '#filterHiddenText', '筛选隐藏了 6 个仓库');
      await page.click('#btnShowAll');
      await waitCount(page, '#list .row', 6);
      assert.equal(await page.inputValue('#search'), '');
      assert.equal(await page.isHidden('#btnShowAll'), true);
      assert.equal(await page.isHidden('#filterHiddenText'), true);

      // Muted repositories have a filter of their own.
      await app.api('/api/mute', { repo: gh.fullName(1), muted: true });
      await waitText(page, '#cntMuted', '1');
      await page.click('#filterBar [data-filter="muted"]');
      assert.deepEqual(await rowNames(page), [gh.fullName(1)]);

      // Everything read at once asks first, and can be undone.
      await page.click('#filterBar [data-filter="all"]');
      await waitText(page, '#cntUpdate', '1');
      page.once('dialog', (d) => d.dismiss());
      await page.click('#btnReadAll');
      await page.waitForTimeout(300);
      assert.equal(await page.textContent('#cntUpdate'), '1', 'nothing changes when the question is declined');
      page.once('dialog', (d) => { assert.match(d.message(), /1 个有更新的仓库/); d.accept(); });
      await page.click('#btnReadAll');
      await waitText(page, '#cntUpdate', '0');
      assert.equal(await page.isHidden('#btnReadAll'), true);
      await page.click('#toasts .toast-action');
      await waitText(page, '#cntUpdate', '1');
      assert.equal((await page.textContent('#list .row[data-repo="' + gh.fullName(5) + '"] .tag')).replace(/\s+/g, ' '), 'v2.0.0 → v2.1.0');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'sign-in checks the token before saving; a failed refresh stays red with the reason and leads to the fix',
    needs: ['core', '/api/state', '/api/config', '/api/test', '/api/refresh'],
    async run(t) {
      const app = await t.app({ token: false });
      const page = await t.page(app);
      await page.waitForSelector('#onboarding', { state: 'visible' });

      await page.fill('#obToken', 'ghp_wrongwrongwrong');
      await page.click('#btnObStart');
      await waitText(page, '#obError', 'Token 未保存：Token 无效或已过期（401）');
      const saved = fs.existsSync(path.join(app.configDir, 'config.json')) ? app.readConfig().token : '';
      assert.equal(saved, '', 'a token GitHub refused is not saved');
      assert.equal(await page.isVisible('#onboarding'), true);
      await waitText(page, '#userChipText', '未连接');
      // A fine-grained token without the Starring permission, and GitHub itself failing: each
      // says why, and nothing is saved.
      await page.fill('#obToken', 'github_pat_e2eNoStarring0123456789');
      await page.click('#btnObStart');
      await waitText(page, '#obError', 'Token 未保存：Token 没有读取星标的权限：请在 GitHub 的 Token 设置里为它加上“Starring”（只读）权限');
      app.github.failApi = 503;
      await page.fill('#obToken', TOKEN);
      await page.click('#btnObStart');
      await waitText(page, '#obError', 'Token 未保存：GitHub 暂时出现故障（503），请稍后再试');
      app.github.failApi = 0;
      assert.equal(fs.existsSync(path.join(app.configDir, 'config.json')) ? app.readConfig().token : '', '');

      // A token that worked once and was revoked later: the refresh fails and says so.
      await page.fill('#obToken', TOKEN);
      await page.click('#btnObStart');
      await page.waitForSelector('#onboarding', { state: 'hidden' });
      assert.equal(app.readConfig().token, TOKEN);
      await waitText(page, '#tokenHint', '已连接 GitHub', 30000);
      await waitFor(async () => !(await page.evaluate(() => document.getElementById('btnRefresh').disabled)), 'first refresh ends', 30000);
      assert.ok(!(await page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent))).includes('正在刷新中'),
        'no warning about the program\'s own first refresh');

      app.github.revoke = true;
      await page.click('#btnRefresh');
      await waitText(page, '#statusText', '刷新失败：Token 无效或已过期（401）', 20000);
      assert.match(await page.getAttribute('#statusDot', 'class'), /\berr\b/);
      await waitText(page, '#userChipText', '未连接');
      assert.notEqual(await page.textContent('#tokenHint'), '已连接 GitHub');
      assert.match(await page.textContent('#lastRefreshText'), /^上次刷新失败/);
      // Still there after the toasts are gone.
      await page.waitForTimeout(4500);
      await waitText(page, '#statusText', '刷新失败：Token 无效或已过期（401）');
      await page.click('#btnStatusDetail');
      assert.match(await page.textContent('#statusDetail'), /401/);
      await waitText(page, '#btnStatusFix', '去设置 GitHub Token');
      await page.click('#btnStatusFix');
      await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'cfgToken');

      // A reload shows the same lasting state; a good run clears it.
      await page.reload();
      await waitText(page, '#statusText', '刷新失败：Token 无效或已过期（401）');
      app.github.revoke = false;
      // A permission taken away: the same words as the sign-in's, and the same way to the fix.
      app.github.withdraw = 'starring';
      await page.click('#btnRefresh');
      await waitText(page, '#statusText', '刷新失败：Token 没有读取星标的权限：请在 GitHub 的 Token 设置里为它加上“Starring”（只读）权限', 20000);
      await waitText(page, '#btnStatusFix', '去设置 GitHub Token');
      // A classic token without scopes works, with a note that private repositories stay unseen.
      await page.click('#btnStatusFix');
      await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
      await page.fill('#cfgToken', 'ghp_e2eClassicNoScopes0123456789ab');
      await page.click('#btnTest');
      await waitText(page, '#testResult', /^连接正常 · @.* · 这个 Token 没有 repo 权限范围：只能看到公开仓库，私有仓库不会显示$/);
      await page.fill('#cfgToken', '');
      await page.keyboard.press('Escape');
      app.github.withdraw = '';
      await page.click('#btnRefresh');
      await waitText(page, '#statusText', /^共 6 个仓库/, 20000);
      assert.equal(await page.isHidden('#btnStatusFix'), true);
      await waitText(page, '#userChipText', /^@/);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'settings refuse a mistyped proxy and a folder that cannot be written, beside the field, keeping the saved values',
    needs: ['core', '/api/config'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      const before = app.readConfig();
      await page.click('#btnSettings');
      await page.click('#proxyModeBar [data-mode="custom"]');
      await page.fill('#cfgProxyUrl', 'htp:/127.0.0.1:7890');
      await page.click('#btnSaveConfig');
      await waitText(page, '#errProxyUrl', '代理地址格式不对，应为 协议://主机:端口，如 http://127.0.0.1:7890');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cfgProxyUrl');
      assert.equal(await page.inputValue('#cfgProxyUrl'), 'htp:/127.0.0.1:7890', 'the typed value stays to be corrected');
      assert.deepEqual(app.readConfig(), before);

      // A folder below a plain file can never be made, whoever runs the program.
      const file = path.join(app.dir, 'a-file');
      fs.writeFileSync(file, 'x');
      await page.click('#proxyModeBar [data-mode="none"]');
      await page.fill('#cfgDownloadDir', path.join(file, 'downloads'));
      await page.click('#btnSaveConfig');
      await waitText(page, '#errDownloadDir', '无法创建下载目录，请选择其他文件夹');
      assert.equal(await page.isHidden('#errProxyUrl'), true);
      assert.deepEqual(app.readConfig(), before);

      // A good value saves, and the error goes.
      const good = path.join(app.dir, 'new downloads');
      await page.fill('#cfgDownloadDir', good);
      await page.click('#btnSaveConfig');
      await toastSeen(page, '设置已保存');
      assert.equal(app.readConfig().downloadDir, good);
      assert.ok(fs.statSync(good).isDirectory());
      assert.deepEqual(fs.readdirSync(good), [], 'the probe file is gone');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'a reload of the tab keeps the session; the token is never in the address or local storage, and a new tab needs the launch page',
    needs: ['core', '/api/state'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      await page.waitForSelector('#filterBar');
      await waitText(page, '#tokenHint', /GitHub/);
      assert.ok(!page.url().includes(app.token));
      await page.reload();
      await waitText(page, '#tokenHint', /GitHub/);
      assert.equal(await page.locator('.missing-token').count(), 0);
      assert.ok(!page.url().includes(app.token));
      const local = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
      assert.ok(!local.includes(app.token), 'not in local storage: ' + local);

      const other = await page.context().newPage();
      await other.goto(app.base + '/');
      await waitText(other, '.missing-token', '缺少会话令牌，请从程序图标重新启动 Starloom。');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'toasts stay in a corner that covers no control, at most three at once',
    needs: ['core', '/api/state'],
    async run(t) {
      const app = await t.app();
      await app.refresh();
      const page = await t.page(app);
      await waitCount(page, '#list .row', 6);
      await page.evaluate(async () => {
        const { toast } = await import('/ui.js');
        for (let i = 1; i <= 5; i++) toast('第 ' + i + ' 条消息，长度足以换行的一段说明文字', i % 2 ? 'err' : 'ok');
      });
      assert.equal(await page.locator('#toasts .toast').count(), 3);
      const boxes = await page.$$eval('#toasts .toast', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      const controls = await page.$$eval('.topbar, .toolbar, .statusbar', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      for (const b of boxes) for (const c of controls) assert.ok(!overlaps(b, c), 'toast ' + JSON.stringify(b) + ' covers ' + JSON.stringify(c));
      // Whatever lies below a toast still takes the click.
      const b = boxes[0];
      const hit = await page.evaluate(([x, y]) => {
        const el = document.elementFromPoint(x, y);
        return el ? !el.closest('#toasts') : true;
      }, [b.x + b.width / 2, b.y + b.height / 2]);
      assert.ok(hit, 'the toast takes no clicks');

      // With the downloads drawer open, the toasts keep clear of it.
      await page.click('#btnDownloads');
      await page.waitForFunction(() => document.getElementById('drawer').classList.contains('open'));
      await page.evaluate(async () => { (await import('/ui.js')).toast('抽屉打开时的消息', 'warn'); });
      const drawer = await page.$eval('#drawer', (e) => e.getBoundingClientRect().toJSON());
      const last = await page.$eval('#toasts .toast:last-child', (e) => e.getBoundingClientRect().toJSON());
      assert.ok(!overlaps(last, drawer), 'toast over the drawer');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'the list is one Tab stop: arrow keys move between rows, Enter opens, ? lists the keys; dialogs dim the page',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await t.app();
      await app.refresh();
      const page = await t.page(app);
      await waitCount(page, '#list .row', 6);
      const order = await rowNames(page);
      const active = () => page.evaluate(() => {
        const a = document.activeElement;
        const row = a && a.closest('#list .row');
        return { id: a && a.id, row: row ? row.dataset.repo : null, onRow: !!row && a === row, act: (a && a.dataset && a.dataset.act) || '' };
      });

      // From the control before the list, one Tab enters it and the next leaves it.
      await page.focus('#sortSel');
      await page.keyboard.press('Tab');
      assert.deepEqual(await active(), { id: '', row: order[0], onRow: true, act: '' });
      await page.keyboard.press('Tab');
      assert.equal((await active()).row, null, 'a second Tab leaves the list');

      await page.focus('#sortSel');
      await page.keyboard.press('Tab');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal((await active()).row, order[2]);
      await page.keyboard.press('ArrowUp');
      assert.equal((await active()).row, order[1]);
      // Leaving and coming back returns to the row the keyboard was on.
      await page.focus('#sortSel');
      await page.keyboard.press('Tab');
      assert.equal((await active()).row, order[1]);
      await page.keyboard.press('End');
      assert.equal((await active()).row, order[5]);
      await page.keyboard.press('Home');
      assert.equal((await active()).row, order[0]);

      // Into the row's buttons and back.
      await page.keyboard.press('ArrowRight');
      const inside = await active();
      assert.equal(inside.row, order[0]);
      assert.equal(inside.act, 'name');
      await page.keyboard.press('ArrowLeft');
      assert.equal((await active()).onRow, true);

      // Enter opens the detail over a dimmed page.
      await page.keyboard.press('Enter');
      await waitText(page, '#detailRepo', order[0]);
      const dim = await page.$eval('#detail', (e) => getComputedStyle(e).backgroundColor);
      assert.notEqual(dim, 'rgba(0, 0, 0, 0)', 'the detail dialog has a backdrop');
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#detail'), true);

      await page.keyboard.press('?');
      await page.waitForSelector('#shortcuts', { state: 'visible' });
      assert.match(await page.textContent('#shortcuts'), /在仓库之间移动/);
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#shortcuts'), true);
      assert.deepEqual(page.errors, []);
    },
  },
];
