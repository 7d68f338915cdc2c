// The page shell: the missing-token page, the theme, and the live stream going away.
'use strict';
const assert = require('assert/strict');
const { waitText } = require('../lib/page');
const { waitFor } = require('../lib/harness');

module.exports = [
  {
    name: 'a page address without the session token shows only the restart line and sends nothing',
    needs: ['core'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app, { goto: false });
      const apiCalls = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiCalls.push(r.url()); });
      await page.goto(app.base + '/');
      assert.equal((await page.locator('body').innerText()).trim(), '缺少会话令牌，请从程序图标重新启动 Starloom。');
      await page.waitForTimeout(3500); // longer than one heartbeat period
      assert.deepEqual(apiCalls, []);
    },
  },
  {
    name: 'theme: button and shortcut store the mode, ?theme=dark lasts one load, auto follows the system',
    needs: ['core'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('slm-theme')]);
      assert.deepEqual(await theme(), ['light', null]);

      await page.click('#btnTheme');
      assert.deepEqual(await theme(), ['dark', 'dark']);
      assert.equal(await page.getAttribute('#btnTheme', 'title'), '主题：深色 · 点击切换 (Ctrl+Shift+L)');
      assert.ok(await page.locator('#btnTheme .ic-sun').isVisible());

      await page.keyboard.press('Control+Shift+L');
      assert.deepEqual(await theme(), ['light', 'light']);

      // The query value wins for this load only and is never stored.
      await page.goto(app.url({ theme: 'dark' }));
      assert.deepEqual(await theme(), ['dark', 'light']);
      await page.goto(app.pageUrl);
      assert.deepEqual(await theme(), ['light', 'light']);

      // "Follow the system" re-resolves on a scheme change without storing anything new.
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.click('#btnSettings');
      await page.click('#themeBar [data-theme-set="auto"]');
      assert.deepEqual(await theme(), ['dark', 'auto']);
      assert.equal(await page.getAttribute('#btnTheme', 'title'), '主题：跟随系统（当前深色） · 点击切换 (Ctrl+Shift+L)');
      assert.ok(await page.locator('#themeBar [data-theme-set="auto"].active').count());
      await page.emulateMedia({ colorScheme: 'light' });
      await waitFor(async () => (await theme())[0] === 'light', 'the theme to follow the system');
      assert.equal((await theme())[1], 'auto');
      // The page keeps its token in memory only and takes it out of the address, so a reload
      // comes back without it: load the page address again instead.
      await page.goto(app.pageUrl);
      assert.deepEqual(await theme(), ['light', 'auto']);
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.goto(app.pageUrl);
      assert.deepEqual(await theme(), ['dark', 'auto']);
      // The button leaves "auto" for an explicit mode.
      await page.click('#btnTheme');
      assert.deepEqual(await theme(), ['light', 'light']);
    },
  },
  {
    name: 'quitting from the settings ends the program and the page shows the reconnecting status',
    needs: ['core'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app, { goto: false });
      const stream = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/events');
      await page.goto(app.pageUrl);
      await stream;
      await page.click('#btnSettings');
      page.once('dialog', (d) => {
        assert.equal(d.message(), '确定退出 Starloom？');
        d.accept();
      });
      await page.click('#btnQuit');
      await waitFor(() => app.exited, 'the program to exit', 10000);
      await waitText(page, '#statusText', '与本地服务的连接中断，正在重连…');
      assert.match(await page.getAttribute('#statusDot', 'class'), /\berr\b/);
    },
  },
];
