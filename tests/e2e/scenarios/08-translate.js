// Page-side translation: the engine rules in the page, release-note and README translation
// through the AI engine (scripted server replies), the readiness checks that send the user to
// the settings, and the browser engine both missing and present (a stand-in translator).
'use strict';
const assert = require('assert/strict');
const { webOnlyPage } = require('../lib/web-only');
const { ScriptedAPI } = require('../lib/scripted-api');
const { waitText, waitCount, toastSeen } = require('../lib/page');
const { waitFor } = require('../lib/harness');

const body = '#detailBody';

async function openRepo(t, api, repo, tab, init) {
  const page = await webOnlyPage(t, {
    api: api.handler,
    init: '(' + String(init || (() => {})) + ')(); localStorage.setItem("slm-platforms", "[]");',
  });
  await waitCount(page, '#list .row', 3);
  await page.click('#list .row[data-repo="' + repo + '"] ' + (tab === 'readme' ? '.repo-name' : '.row-desc'));
  return page;
}

async function toasts(page) { return page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent)); }

module.exports = [
  {
    name: 'translation rules: worth translating, browser pieces, error texts, progress toasts, engine before the configuration',
    async run(t) {
      const page = await webOnlyPage(t, { api: () => new Promise(() => {}) });   // the configuration never arrives
      const r = await page.evaluate(async () => {
        const { currentEngine, isMostlyNonChinese, splitForBrowser, browserErrText } = await import('/translate.js');
        const L = (n) => 'abcdefghij'.repeat(Math.ceil(n / 10)).slice(0, n);
        const C = (n) => '中'.repeat(n);
        return {
          engine: currentEngine(),
          worth: [isMostlyNonChinese(L(23)), isMostlyNonChinese(L(100) + C(20)), isMostlyNonChinese(L(100) + C(30)), isMostlyNonChinese(L(24))],
          pieces: [
            splitForBrowser(L(3000)).map((p) => p.length),
            splitForBrowser(L(600) + '\n\n' + L(599)).map((p) => p.length),
            splitForBrowser(L(599) + '\r\n\r\n\r\n' + L(599)).map((p) => p.length),
            splitForBrowser('a\n\nb\nc').map((p) => p),
          ],
          errs: ['Requires a User Gesture to download', 'Unable to create translator for the given source and target language',
            'NotFoundError', 'The model is unavailable', 'Network error while downloading', 'boom', ''].map((m) => browserErrText(new Error(m))),
        };
      });
      assert.equal(r.engine, 'ai');
      assert.deepEqual(r.worth, [false, true, false, true]);
      assert.deepEqual(r.pieces, [[1200, 1200, 600], [600, 599], [1200], ['a\n\nb\nc']]);
      assert.deepEqual(r.errs, [
        '首次使用需要在点击翻译时下载语言包，请再点一次「翻译成中文」',
        '浏览器还没准备好中英翻译模型（多见于模型未下载或被策略禁用），可在设置里点「检测」查看状态，或切回 AI 引擎',
        '浏览器未提供中英翻译模型，可在设置中切回 AI 引擎',
        '浏览器未提供中英翻译模型，可在设置中切回 AI 引擎',
        '语言包下载失败，请检查网络后重试（也可在设置中切回 AI 引擎）',
        '内置翻译失败：boom（可在设置中切回 AI 引擎）',
        '内置翻译失败：未知错误（可在设置中切回 AI 引擎）',
      ]);
      await page.evaluate(async () => {
        const rep = (await import('/translate.js')).makeProgressReporter();
        rep(10); rep(11); rep(100); rep(100);
      });
      assert.deepEqual(await toasts(page), ['正在下载翻译语言包 10%', '语言包下载完成']);
    },
  },
  {
    name: 'AI engine: a release note translates with one request, flips back and forth; a long README sends 8,000 units with the note',
    async run(t) {
      const api = new ScriptedAPI();
      const page = await openRepo(t, api, 'a/b');
      await waitCount(page, body + ' .rel-card', 2);
      const card = () => page.locator(body + ' .rel-card.is-latest');
      const gate = api.gate('/api/translate');
      await card().locator('.btn-tr').click();
      await waitFor(() => gate.count() === 1, 'the translation request');
      assert.equal(await card().locator('.btn-tr').textContent(), '翻译中');
      assert.ok(await card().locator('.btn-tr').isDisabled());
      gate.release(0);
      await toastSeen(page, '翻译完成（AI 接口）');
      await waitText(page, body + ' .rel-card.is-latest .btn-tr', '显示原文');
      assert.match(await card().locator('.md').textContent(), /^译文：Release v2\.0\.0 brings/);
      assert.equal(api.calledWith('/api/translate')[0].body.text, api.releases['a/b'].releases[1].body);
      await card().locator('.btn-tr').click();
      await waitText(page, body + ' .rel-card.is-latest .btn-tr', '显示译文');
      assert.match(await card().locator('.md').textContent(), /^Release v2\.0\.0 brings/);
      await card().locator('.btn-tr').click();
      await waitText(page, body + ' .rel-card.is-latest .btn-tr', '显示原文');
      assert.equal(api.calledWith('/api/translate').length, 1);

      // Reopening shows the translation again without asking; a cached server answer says so.
      await page.keyboard.press('Escape');
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitText(page, body + ' .rel-card.is-latest .btn-tr', '显示原文');
      assert.equal(api.calledWith('/api/translate').length, 1);

      // The README: tags become spaces, only the first 8,000 units go out, the note says so.
      delete api.handlers['/api/translate'];
      api.handlers['/api/translate'] = (req, url, b) => ({ ok: true, text: '# 阿尔法\n\n译文共 ' + b.text.length + ' 字', cached: true });
      api.readmes['a/b'].text = '# Alpha\n\n<p align="center"><b>Bold</b></p>\n\n' + 'Sync\t\tall  the files. '.repeat(1000);
      await page.click('#detailTabs [data-tab="readme"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      await page.click('#detailActions [data-act="readme-tr"]');
      await toastSeen(page, '已从缓存读取译文');
      const sent = api.calledWith('/api/translate')[1].body.text;
      assert.equal(sent.length, 8000);
      assert.ok(sent.startsWith('# Alpha\n\n Bold \n\nSync all the files. Sync all'), JSON.stringify(sent.slice(0, 60)));
      await waitText(page, body + ' .detail-warn', 'README 较长，仅翻译了前 8000 字');
      assert.equal(await page.textContent(body + ' .md h1'), '阿尔法');
      assert.equal(await page.textContent('#detailActions [data-act="readme-tr"]'), '显示原文');
      await page.click('#detailActions [data-act="readme-tr"]');
      await waitText(page, body + ' .md h1', 'Alpha');
      assert.equal(await page.locator(body + ' .detail-warn').count(), 0);

      // A failed translation leaves the original and says why.
      api.handlers['/api/translate'] = () => ({ ok: false, error: '翻译 Key 无效或无权限（401），请在设置中更换' });
      await page.click('#detailTabs [data-tab="releases"]');
      await waitCount(page, body + ' .rel-card', 2);
      // The first release, now with English notes, after opening the dialog again.
      api.releases['a/b'].releases[0].body = 'Fixed a crash when opening large files, and improved rendering.';
      await page.keyboard.press('Escape');
      await page.click('#list .row[data-repo="a/b"] .row-desc');
      await waitCount(page, body + ' .rel-card', 2);
      await page.locator(body + ' .rel-card').first().locator('.btn-tr').click();
      await toastSeen(page, '翻译 Key 无效或无权限（401），请在设置中更换');
      assert.equal(await page.locator(body + ' .rel-card').first().locator('.btn-tr').textContent(), '翻译成中文');
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'readiness: without an AI key or model, or without the browser translator, translate opens the settings at the missing field',
    async run(t) {
      const api = new ScriptedAPI({ config: { hasAIKey: false } });
      const page = await openRepo(t, api, 'a/b');
      await waitCount(page, body + ' .rel-card', 2);
      await page.locator(body + ' .rel-card.is-latest .btn-tr').click();
      await toastSeen(page, '请先在「设置 → 内容翻译」中填写 API Key');
      assert.ok(await page.locator('#settings.open').count(), 'the settings panel is open');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cfgAIKey', 'at the missing key');
      assert.equal(api.calledWith('/api/translate').length, 0);

      // No model is assumed: nothing is sent until one is chosen.
      const noModel = new ScriptedAPI({ config: { aiModel: '' } });
      const pm = await openRepo(t, noModel, 'a/b');
      await waitCount(pm, body + ' .rel-card', 2);
      assert.equal(await pm.inputValue('#cfgAIModel'), '');
      await pm.locator(body + ' .rel-card.is-latest .btn-tr').click();
      await toastSeen(pm, '请先在「设置 → 内容翻译」中填写模型名称（可点「获取模型」选择）');
      assert.ok(await pm.locator('#settings.open').count(), 'the settings panel is open');
      assert.equal(await pm.evaluate(() => document.activeElement.id), 'cfgAIModel', 'at the missing model');
      assert.equal(noModel.calledWith('/api/translate').length, 0);
      // The program's own refusal leads to the same field.
      await pm.click('#btnSettingsClose');
      noModel.config.aiModel = 'gone-model';
      noModel.handlers['/api/translate'] = () => ({ ok: false, error: '还没有选择翻译模型：请在「设置 → 内容翻译」中填写模型名称，或点「获取模型」从服务商的列表中选择', fix: 'aiModel' });
      await pm.evaluate(async () => (await import('/settings.js')).applyConfig(Object.assign({}, (await import('/settings.js')).config(), { aiModel: 'gone-model' })));
      await pm.locator(body + ' .rel-card.is-latest .btn-tr').click();
      await toastSeen(pm, '还没有选择翻译模型：请在「设置 → 内容翻译」中填写模型名称，或点「获取模型」从服务商的列表中选择');
      await pm.waitForFunction(() => document.getElementById('settings').classList.contains('open') && document.activeElement.id === 'cfgAIModel');

      // Headless Chromium may offer the on-device translator; this browser has none.
      const api2 = new ScriptedAPI({ config: { translateEngine: 'browser', hasAIKey: false } });
      const page2 = await openRepo(t, api2, 'a/b', 'readme', () => { delete window.Translator; delete window.translation; });
      await waitText(page2, body + ' .md h1', 'Alpha');
      await page2.click('#detailActions [data-act="readme-tr"]');
      await toastSeen(page2, '当前浏览器不支持内置翻译，请在设置中切回 AI 引擎');
      assert.ok(await page2.locator('#settings.open').count(), 'the settings panel is open');
      assert.equal(await page2.evaluate(() => document.activeElement.closest('#engineBar') !== null), true, 'at the engine choice');
      await waitText(page2, '#engineStatus', '不支持：当前浏览器未提供内置翻译 API（需要 Edge / Chrome 138 及以上）');
      assert.equal(await page2.evaluate(async () => (await (await import('/translate.js')).translateText('hello')).error), '内置翻译失败：当前浏览器不支持内置翻译（可在设置中切回 AI 引擎）');
      assert.equal(api2.calledWith('/api/translate').length, 0);
    },
  },
  {
    name: 'browser engine: pieces of at most 1,200 units in order, chunk progress on the toggle, language-pack toasts, one translator',
    async run(t) {
      const api = new ScriptedAPI({ config: { translateEngine: 'browser', hasAIKey: false } });
      api.readmes['a/b'].text = '# T\n\n' + 'word '.repeat(600).trim();
      // A stand-in for the current interface generation that lets the test step each piece.
      const init = () => {
        window.__pieces = [];
        window.__creates = 0;
        window.__next = [];
        window.Translator = {
          availability: async () => 'downloadable',
          create: async (o) => {
            window.__creates++;
            const m = new EventTarget();
            if (o.monitor) o.monitor(m);
            for (const loaded of [0.1, 0.11, 1]) {
              const e = new Event('downloadprogress');
              e.loaded = loaded; e.total = 1;
              m.dispatchEvent(e);
            }
            return { translate: (s) => new Promise((resolve) => { window.__pieces.push(s.length); window.__next.push(() => resolve('[' + s.length + ']')); }) };
          },
        };
      };
      const page = await openRepo(t, api, 'a/b', 'readme', init);
      await waitText(page, body + ' .md h1', 'T');
      await page.click('#detailActions [data-act="readme-tr"]');
      const step = async (want) => {
        await page.waitForFunction((n) => window.__next.length === n, want);
        await page.evaluate(() => window.__next[window.__next.length - 1]());
      };
      await step(1);
      await waitText(page, '#detailActions [data-act="readme-tr"]', '翻译中 1/4');
      await step(2);
      await waitText(page, '#detailActions [data-act="readme-tr"]', '翻译中 2/4');
      await step(3);
      await step(4);
      await toastSeen(page, '翻译完成（浏览器内置）');
      assert.deepEqual(await page.evaluate(() => window.__pieces), [3, 1200, 1200, 599]);
      assert.equal(await page.textContent(body + ' .md'), '[3]\n[1200]\n[1200]\n[599]');
      const shown = await toasts(page);
      assert.ok(shown.includes('正在下载翻译语言包 10%') && shown.includes('语言包下载完成'), JSON.stringify(shown));
      assert.ok(!shown.includes('正在下载翻译语言包 11%'));
      assert.equal(await page.locator(body + ' .detail-warn').count(), 0, 'the browser engine translates the whole text');
      // The translator is kept for the page.
      const again = page.evaluate(async () => (await import('/translate.js')).translateText('one\n\ntwo'));
      await step(5);
      assert.deepEqual(await again, { ok: true, engine: 'browser', text: '[8]', truncated: false });
      assert.equal(await page.evaluate(() => window.__creates), 1);
      assert.equal(api.calledWith('/api/translate').length, 0);
    },
  },
  {
    name: 'browser engine: the older interface generation, and a failed creation that is tried again',
    async run(t) {
      const api = new ScriptedAPI({ config: { translateEngine: 'browser' } });
      const init = () => {
        delete window.Translator;
        window.__fails = 1;
        window.translation = {
          canTranslate: async () => 'readily',
          createTranslator: async () => {
            if (window.__fails-- > 0) throw new Error('Unable to create translator for the given source and target language.');
            return { translate: async (s) => s.toUpperCase() };
          },
        };
      };
      const page = await openRepo(t, api, 'a/b', 'readme', init);
      const r = await page.evaluate(async () => {
        const { browserEngineKind, translateText } = await import('/translate.js');
        return [browserEngineKind(), await translateText('abc'), await translateText('abc')];
      });
      assert.equal(r[0], 'legacy');
      assert.deepEqual(r[1], { ok: false, engine: 'browser', error: '浏览器还没准备好中英翻译模型（多见于模型未下载或被策略禁用），可在设置里点「检测」查看状态，或切回 AI 引擎' });
      assert.deepEqual(r[2], { ok: true, engine: 'browser', text: 'ABC', truncated: false });
    },
  },
];

// The same paths against the program itself, its fake GitHub and fake chat-completions service.
module.exports.push({
  name: 'detail against the program: releases and README from GitHub, a release note translated by the service with one request',
  needs: ['core', '/api/state', '/api/refresh', '/api/config', '/api/releases', '/api/readme', '/api/translate'],
  async run(t) {
    const { AI_KEY } = require('../lib/harness');
    const { TRANSLATION } = require('../lib/fake-ai');
    const app = await t.app({ config: (a) => ({ aiKey: AI_KEY, aiBaseUrl: a.ai.base() }) });
    await app.refresh();
    const page = await t.page(app);
    const sent = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/translate') sent.push(r.postDataJSON()); });
    await page.click('#btnPlatforms');
    await page.click('[data-pquick="none"]');
    await page.keyboard.press('Escape');
    const name = app.github.fullName(0);
    await page.click('#list .row[data-repo="' + name + '"] .row-desc');
    await waitCount(page, body + ' .rel-card', 1);
    const card = page.locator(body + ' .rel-card');
    assert.equal(await card.locator('.rel-tag').textContent(), 'v1.4.0');
    assert.deepEqual(await card.locator('.rel-head .chip').allTextContents(), ['最新']);
    assert.match(await card.locator('.md').textContent(), /Fixed a crash when opening large files/);
    await card.locator('.btn-tr').click();
    await toastSeen(page, '翻译完成（AI 接口）');
    assert.match(await card.locator('.md').textContent(), new RegExp(TRANSLATION));
    await card.locator('.btn-tr').click();
    await waitText(page, body + ' .rel-card .btn-tr', '显示译文');
    await card.locator('.btn-tr').click();
    await waitText(page, body + ' .rel-card .btn-tr', '显示原文');
    assert.equal(sent.length, 1);
    assert.ok(app.ai.requests.some((r) => r.path === '/v1/chat/completions'));

    await page.click('#detailTabs [data-tab="readme"]');
    await waitText(page, body + ' .md h1', name.split('/')[1]);
    assert.deepEqual(page.errors, []);
  },
});
