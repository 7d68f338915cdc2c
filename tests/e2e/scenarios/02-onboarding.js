// First start: onboarding asks for the token, saving it starts a refresh whose progress is
// shown live (a countdown while GitHub asks to slow down), and the list fills.
'use strict';
const assert = require('assert/strict');
const { waitText, waitCount, toastSeen, isVisible } = require('../lib/page');
const { TOKEN } = require('../lib/harness');

module.exports = [
  {
    name: 'first start: onboarding, saving the token starts a refresh with live progress and a countdown when GitHub asks to slow down, the list fills',
    needs: ['core', '/api/state', '/api/config', '/api/refresh'],
    async run(t) {
      const app = await t.app({ token: false });
      app.github.delayMs = 120; // slow enough to watch the checking phase
      // The third release list is refused for pace: the run waits as told, then goes on.
      app.github.refuseForPace({ path: /\/releases$/, after: 2, status: 429, retryAfter: 3 });
      const page = await t.page(app);

      await page.waitForSelector('#onboarding', { state: 'visible' });
      assert.equal(await page.inputValue('#obToken'), '');
      assert.equal(await page.inputValue('#obProxy'), '');
      await waitText(page, '#tokenHint', '未配置 Token');
      // The first state: nothing synchronised yet.
      await waitText(page, '#list .empty-title', '还没有同步星标仓库');

      const sent = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/config') && r.method() === 'POST') sent.push(r.postDataJSON()); });
      await page.click('#btnObStart');
      await waitText(page, '#obError', '请填写 Token');
      assert.equal(sent.length, 0);

      // Record every status line and progress-line state the page goes through.
      await page.evaluate(() => {
        window.__seen = [];
        const note = () => window.__seen.push([document.getElementById('statusText').textContent,
          document.getElementById('progressTop').classList.contains('on'), document.getElementById('btnRefreshText').textContent]);
        new MutationObserver(note).observe(document.getElementById('statusText'), { childList: true, characterData: true, subtree: true });
      });

      await page.fill('#obToken', '  ' + TOKEN + '  ');
      await page.click('#btnObStart');
      await page.waitForSelector('#onboarding', { state: 'hidden' });
      await toastSeen(page, '配置已保存，开始拉取星标仓库');
      assert.deepEqual(sent[0], { token: TOKEN });

      await toastSeen(page, '刷新完成：6 个仓库，0 个有新版本，1 个失败', 30000);
      const seen = await page.evaluate(() => window.__seen);
      assert.ok(seen.some(([s, on, btn]) => /^正在检查 \d+\/6( · .+)?$/.test(s) && on && btn === '刷新中'),
        'checking progress was shown: ' + JSON.stringify(seen));
      assert.ok(seen.some(([s, on]) => /^GitHub 要求放慢请求，[1-3] 秒后继续（已检查 [0-5]\/6）$/.test(s) && on),
        'the countdown was shown: ' + JSON.stringify(seen));
      assert.equal(app.github.pace, null, 'the refusal was met');
      assert.deepEqual(app.github.insideWait, [], 'nothing was sent while told to wait');
      await waitText(page, '#btnRefreshText', '刷新');
      assert.equal(await page.locator('#btnRefresh').isDisabled(), false);
      assert.equal(await page.evaluate(() => document.getElementById('progressTop').classList.contains('on')), false);

      // The default platform selection is the program's own platform, so clear it to see all.
      await page.click('#btnPlatforms');
      await page.click('[data-pquick="none"]');
      await waitCount(page, '#list .row', 6);
      await waitText(page, '#cntAll', '6');
      await waitText(page, '#tokenHint', '已连接 GitHub');
      await waitText(page, '#lastRefreshText', '上次刷新 刚刚');
      await waitText(page, '#statusText', '共 6 个仓库，0 个有新版本');
      await waitText(page, '#brandSub', /6 个星标仓库$/);
      assert.match(await page.textContent('#quotaText'), /^\d+\/5000$/);

      const cfg = app.readConfig();
      assert.equal(cfg.token, TOKEN);
      assert.equal(cfg.proxyMode, 'system');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'onboarding with a proxy checks the token through it and saves nothing while the proxy fails',
    needs: ['core', '/api/config', '/api/test'],
    async run(t) {
      const app = await t.app({ token: false });
      const page = await t.page(app);
      await page.waitForSelector('#onboarding', { state: 'visible' });
      const saves = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/config') && r.method() === 'POST') saves.push(r.postDataJSON()); });
      const req = page.waitForRequest((r) => r.url().endsWith('/api/test') && r.method() === 'POST');
      await page.fill('#obToken', TOKEN);
      await page.fill('#obProxy', ' http://127.0.0.1:9 ');
      await page.click('#btnObStart');
      assert.deepEqual((await req).postDataJSON(), { token: TOKEN, proxyMode: 'custom', proxyUrl: 'http://127.0.0.1:9' });
      await waitText(page, '#obError', 'Token 未保存：无法连接 GitHub，请检查网络连接或代理设置');
      assert.deepEqual(saves, []);
      assert.equal(await isVisible(page, '#onboarding'), true);
      assert.equal(await page.inputValue('#obProxy'), ' http://127.0.0.1:9 ', 'the typed proxy stays to be corrected');
    },
  },
];
