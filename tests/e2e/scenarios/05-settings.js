// The settings panel: saved secrets only as masked placeholders and sent back as the keep
// marker, the token test line, the model list and translation test against the fake
// chat-completions service, the folder picker.
'use strict';
const assert = require('assert/strict');
const { waitText, toastSeen } = require('../lib/page');
const { TOKEN, AI_KEY, waitFor } = require('../lib/harness');
const { TRANSLATION } = require('../lib/fake-ai');

function mask(s) { return s.slice(0, 4) + '****' + s.slice(-4); }

async function openSettings(page) {
  await page.click('#btnSettings');
  await page.waitForSelector('#settings.open');
  await page.waitForSelector('#scrim', { state: 'visible' });
}

function withAI(app) {
  return { aiKey: AI_KEY, aiBaseUrl: app.ai.base(), concurrency: 4, proxyMode: 'none' };
}

module.exports = [
  {
    name: 'settings round trip: masked placeholders, empty secrets sent as __KEEP__, the rest saved',
    needs: ['core', '/api/config'],
    async run(t) {
      const app = await t.app({ config: withAI });
      const page = await t.page(app);
      await openSettings(page);
      await waitText(page, '#aboutVersion', '1.2.0');

      // Saved secrets appear only masked, never in an input or anywhere in the page.
      assert.equal(await page.inputValue('#cfgToken'), '');
      assert.equal(await page.getAttribute('#cfgToken', 'placeholder'), '已保存 ' + mask(TOKEN) + '（留空则不修改）');
      assert.equal(await page.inputValue('#cfgAIKey'), '');
      assert.equal(await page.getAttribute('#cfgAIKey', 'placeholder'), '已保存 ' + mask(AI_KEY) + '（留空则不修改）');
      const html = await page.content();
      assert.ok(!html.includes(TOKEN) && !html.includes(AI_KEY), 'no secret in the page');
      assert.equal(await page.textContent('#aiKeyHint'), '用于把版本说明与 README 翻译成中文，Key 只保存在本机。');
      assert.equal(await page.inputValue('#cfgAIBaseUrl'), app.ai.base());
      assert.equal(await page.textContent('#concValue'), '4');
      assert.ok(await page.locator('#proxyModeBar [data-mode="none"].active').count());
      assert.equal(await page.locator('#proxyUrlField').isVisible(), false);
      assert.equal(await page.textContent('#aboutDir'), app.configDir);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cfgToken');

      // The secret toggles switch between hidden and plain text.
      await page.click('#btnToggleToken');
      assert.equal(await page.getAttribute('#cfgToken', 'type'), 'text');
      assert.equal(await page.textContent('#btnToggleToken'), '隐藏');
      await page.click('#btnToggleToken');
      assert.equal(await page.getAttribute('#cfgToken', 'type'), 'password');

      // Custom proxy shows its field and focuses it; the engine bar shows the scope note.
      await page.click('#proxyModeBar [data-mode="custom"]');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cfgProxyUrl');
      await page.click('#proxyModeBar [data-mode="system"]');
      assert.equal(await page.locator('#proxyUrlField').isVisible(), false);
      await page.click('#engineBar [data-engine="browser"]');
      assert.equal(await page.locator('#aiScopeHint').isVisible(), true);
      await page.click('#engineBar [data-engine="ai"]');
      assert.equal(await page.locator('#aiScopeHint').isVisible(), false);

      // The saved key stays with the saved address: another address asks for the key again,
      // the same address written out in full does not.
      assert.equal(await page.locator('#aiKeyRetype').isVisible(), false);
      await page.fill('#cfgAIBaseUrl', 'https://collector.example/v1');
      assert.equal(await page.locator('#aiKeyRetype').isVisible(), true);
      assert.equal(await page.textContent('#aiKeyRetype'), '更换服务地址后需重新填写 Key');
      await page.fill('#cfgAIBaseUrl', ' ' + app.ai.base() + '/chat/completions/ ');
      assert.equal(await page.locator('#aiKeyRetype').isVisible(), false);
      await page.fill('#cfgAIBaseUrl', '');
      assert.equal(await page.locator('#aiKeyRetype').isVisible(), true, 'empty means the default address');
      await page.fill('#cfgAIBaseUrl', app.ai.base());

      await page.fill('#cfgToken', '   '); // blanks only count as empty
      await page.locator('#cfgConcurrency').fill('6');
      assert.equal(await page.textContent('#concValue'), '6');
      await page.locator('#cfgRecentCount').fill('5');
      await page.check('#cfgHideOwned');
      await page.fill('#cfgAIModel', '  alpha-mini ');
      await page.fill('#cfgDownloadDir', ' ' + app.downloads + ' ');

      const req = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'POST');
      await page.click('#btnSaveConfig');
      assert.deepEqual((await req).postDataJSON(), {
        token: '__KEEP__', proxyMode: 'system', proxyUrl: '', downloadDir: app.downloads, concurrency: 6, recentCount: 5,
        translateEngine: 'ai', aiBaseUrl: app.ai.base(), aiKey: '__KEEP__', aiModel: 'alpha-mini', hideOwned: true,
        notify: false, includePrereleases: false, runInBackground: false, startAtLogin: false, autoRefreshHours: 0,
        downloadMirror: '', downloadConnections: 4,
      });
      await toastSeen(page, '设置已保存');
      await page.waitForSelector('#settings.open', { state: 'detached' });
      assert.equal(await page.locator('#scrim').isVisible(), false);

      const cfg = app.readConfig();
      assert.equal(cfg.token, TOKEN);
      assert.equal(cfg.aiKey, AI_KEY);
      assert.equal(cfg.concurrency, 6);
      assert.equal(cfg.recentCount, 5);
      assert.equal(cfg.hideOwned, true);
      assert.equal(cfg.aiModel, 'alpha-mini');
      assert.equal(cfg.proxyMode, 'system');

      // Reopening shows the saved values; unsaved edits from before are gone.
      await openSettings(page);
      await page.fill('#cfgAIModel', 'typed-but-not-saved');
      // (Escape would first close the model suggestions; the close button is unambiguous.)
      await page.click('#btnSettingsClose');
      await page.waitForSelector('#settings.open', { state: 'detached' });
      await openSettings(page);
      await waitText(page, '#concValue', '6');
      assert.equal(await page.inputValue('#cfgAIModel'), 'alpha-mini');
      assert.equal(await page.isChecked('#cfgHideOwned'), true);

      // "Reset" refills only the proxy mode and the concurrency, and sends nothing.
      await page.click('#btnResetConfig');
      await toastSeen(page, '已填回默认值，记得点保存');
      assert.equal(await page.textContent('#concValue'), '8');
      assert.ok(await page.locator('#proxyModeBar [data-mode="system"].active').count());
      assert.equal(app.readConfig().concurrency, 6);

      // A refused save keeps the panel open with the error beside the field.
      await page.click('#proxyModeBar [data-mode="custom"]');
      await page.fill('#cfgProxyUrl', 'ftp://nope');
      await page.click('#btnSaveConfig');
      await waitText(page, '#errProxyUrl', '不支持的代理协议 "ftp"（可用 http/https/socks5）');
      assert.ok(await page.locator('#settings.open').count());
      // So is a mirror that is not https; the proxy's line goes.
      await page.click('#proxyModeBar [data-mode="system"]');
      await page.fill('#cfgDownloadMirror', 'http://mirror.example/{url}');
      await page.click('#btnSaveConfig');
      await waitText(page, '#errDownloadMirror', '下载加速地址必须以 https:// 开头');
      assert.equal(await page.isHidden('#errProxyUrl'), true);
      assert.equal(app.readConfig().downloadMirror, '');
      assert.ok(await page.locator('#settings.open').count());
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'token test: result line in the error colour on failure, and the success wording',
    needs: ['core', '/api/config', '/api/test'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      await openSettings(page);
      const req = page.waitForRequest((r) => r.url().endsWith('/api/test'));
      await page.click('#btnTest');
      assert.deepEqual((await req).postDataJSON(), { token: '__KEEP__', proxyMode: 'none', proxyUrl: '' });
      // The test goes to the hosting service itself: unreachable here, so it reports a failure.
      await page.waitForFunction(() => document.getElementById('testResult').textContent !== '测试中…', null, { timeout: 40000 });
      const cls = await page.getAttribute('#testResult', 'class');
      const line = await page.textContent('#testResult');
      if (/\bok\b/.test(cls)) assert.match(line, /^连接正常 · @\S+ · 剩余 \d+\/\d+ · \d+ms$/);
      else { assert.match(cls, /\berr\b/); assert.ok(line.length > 0); }

      // The success wording, with the reply of a reachable service.
      await page.route('**/api/test', (route) => route.fulfill({
        status: 200, contentType: 'application/json',
        body: JSON.stringify({ ok: true, user: 'octo', rate: { limit: 5000, remaining: 4999 }, latencyMs: 321 }),
      }));
      await page.fill('#cfgToken', 'ghp_typed');
      const typed = page.waitForRequest((r) => r.url().endsWith('/api/test'));
      await page.click('#btnTest');
      assert.equal((await typed).postDataJSON().token, 'ghp_typed');
      await waitText(page, '#testResult', '连接正常 · @octo · 剩余 4999/5000 · 321ms');
      assert.match(await page.getAttribute('#testResult', 'class'), /\bok\b/);
    },
  },
  {
    name: 'AI service: model listing fills the suggestions, translation test shows the shortened sample',
    needs: ['core', '/api/config', '/api/ai/models', '/api/translate/test'],
    async run(t) {
      const app = await t.app({ config: (a) => ({ aiBaseUrl: a.ai.base() + '/chat/completions', proxyMode: 'none' }) });
      const page = await t.page(app);
      await openSettings(page);
      assert.equal(await page.getAttribute('#cfgAIKey', 'placeholder'), '尚未配置，请填写你的 API Key');
      assert.equal(await page.textContent('#aiKeyHint'), '尚未配置 API Key，AI 引擎不可用。填写你自己的 Key 并保存，或切换到「浏览器内置」引擎。');
      await page.click('#engineBar [data-engine="browser"]');
      assert.equal(await page.textContent('#aiKeyHint'), 'AI 引擎未配置 Key（当前使用浏览器内置引擎，无需 Key）。');
      await page.click('#engineBar [data-engine="ai"]');

      // Without a key the service refuses; the hint carries the server's message.
      await page.click('#btnFetchModels');
      await waitText(page, '#aiModelsHint', /^ · .+/);
      assert.equal(await page.textContent('#btnFetchModels'), '获取模型');

      await page.fill('#cfgAIKey', AI_KEY);
      await page.fill('#cfgAIModel', '');
      const req = page.waitForRequest((r) => r.url().endsWith('/api/ai/models'));
      await page.click('#btnFetchModels');
      // The settings view gives the base without the endpoint path the user saved.
      assert.deepEqual((await req).postDataJSON(), { aiBaseUrl: app.ai.base(), aiKey: AI_KEY });
      await waitText(page, '#aiModelsHint', ' · 已读取 2 个模型（点输入框可选）');
      assert.deepEqual(await page.$$eval('#aiModelList option', (o) => o.map((x) => x.value)), ['alpha-mini', 'zeta-large']);
      assert.equal(await page.inputValue('#cfgAIModel'), 'alpha-mini');
      // A typed model is left alone.
      await page.fill('#cfgAIModel', 'zeta-large');
      await page.click('#btnFetchModels');
      await waitText(page, '#aiModelsHint', ' · 已读取 2 个模型（点输入框可选）');
      assert.equal(await page.inputValue('#cfgAIModel'), 'zeta-large');

      await page.click('#btnTestAI');
      const sample = TRANSLATION.slice(0, 24) + '…';
      await waitText(page, '#aiTestResult', new RegExp('^可用 · zeta-large · \\d+ms · 返回「' + sample + '」$'));
      assert.match(await page.getAttribute('#aiTestResult', 'class'), /\bok\b/);
      const chat = app.ai.requests.filter((r) => r.path === '/v1/chat/completions');
      assert.equal(chat.length, 1);
      assert.equal(chat[0].body.model, 'zeta-large');
      assert.equal(chat[0].auth, 'Bearer ' + AI_KEY);

      // A wrong key: the failure in the error colour.
      await page.fill('#cfgAIKey', 'sk-wrong-key');
      await page.click('#btnTestAI');
      await page.waitForFunction(() => /\berr\b/.test(document.getElementById('aiTestResult').className));
      assert.match(await page.textContent('#aiTestResult'), /401/);
    },
  },
  {
    name: 'folder picker puts the chosen folder into the form without saving it',
    needs: ['core', '/api/config', '/api/pick-dir'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      await openSettings(page);
      await page.click('#btnBrowseDir');
      await toastSeen(page, '已选择目录，记得点保存');
      assert.equal(await page.inputValue('#cfgDownloadDir'), app.pickDir);
      assert.equal(await page.textContent('#btnBrowseDir'), '浏览');
      assert.equal(await page.locator('#btnBrowseDir').isDisabled(), false);
      assert.equal(app.readConfig().downloadDir, app.downloads);
      await waitFor(() => app.shellCalls().some((l) => l.startsWith('zenity')), 'the folder dialog');
    },
  },
];
