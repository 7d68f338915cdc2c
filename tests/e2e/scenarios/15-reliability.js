// What the user set or saw is not lost in silence: a damaged settings file is set aside and
// said once, and a save that keeps failing stays on the page until one succeeds.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { waitText, isVisible } = require('../lib/page');
const { TOKEN, waitFor } = require('../lib/harness');

module.exports = [
  {
    name: 'a damaged settings file is set aside, said once, and the token that still reads is kept',
    needs: ['core', '/api/state'],
    async run(t) {
      let raw = '';
      const app = await t.app({
        rawConfig: (a) => {
          // A wrongly typed number, then the file ends inside the AI key.
          raw = '{"token": "' + TOKEN + '", "proxyMode": "none", "downloadDir": ' + JSON.stringify(a.downloads) +
            ', "autoRefreshHours": 0, "concurrency": "8", "aiKey": "sk-cut-off';
          return raw;
        },
      });
      const page = await t.page(app);
      await waitText(page, '#noticeText', '设置文件已损坏，已备份为 config.json.broken，请检查设置');
      await waitText(page, '#tokenHint', '已连接 GitHub');
      assert.equal(fs.readFileSync(path.join(app.configDir, 'config.json.broken'), 'utf8'), raw);
      assert.equal(app.readConfig().token, TOKEN);
      await page.click('#btnNoticeClose');
      assert.equal(await isVisible(page, '#noticeBar'), false);

      // Said once: a page loaded later does not say it again.
      const again = await t.page(app);
      await waitText(again, '#tokenHint', '已连接 GitHub');
      assert.equal(await isVisible(again, '#noticeBar'), false);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'a failed state save stays on the page until a save succeeds',
    needs: ['core', '/api/state', '/api/refresh'],
    async run(t) {
      const app = await t.app();
      const page = await t.page(app);
      await waitText(page, '#tokenHint', '已连接 GitHub');
      assert.equal(await isVisible(page, '#saveWarn'), false);

      // A folder where the temporary state file goes: every save fails until it is gone.
      const blocker = path.join(app.configDir, 'state.json.tmp');
      fs.mkdirSync(blocker);
      fs.writeFileSync(path.join(blocker, 'keep'), 'x');
      await app.refresh();
      await waitText(page, '#saveWarn', /^状态保存失败：写入状态文件失败: .+（将自动重试）$/);
      // Lasting: still there after the next tries of the save loop.
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal(await isVisible(page, '#saveWarn'), true);

      fs.rmSync(blocker, { recursive: true });
      await waitFor(async () => !(await isVisible(page, '#saveWarn')), 'the warning to go', 10000, 100);
      assert.ok(fs.existsSync(path.join(app.configDir, 'state.json')));
      assert.deepEqual(page.errors, []);
    },
  },
];
