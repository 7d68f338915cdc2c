// The window's way in: the program opens an owner-only launch page (file://) that sends the
// browser on to the page with the session token in the fragment, and the page keeps the token
// in memory only. A second start wakes the first, which puts the launch page down afresh.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { BINARY, waitFor } = require('../lib/harness');
const { waitText } = require('../lib/page');

module.exports = [
  {
    name: 'the launch page opens a working page without the token in its address, also after a second start',
    needs: ['core'],
    async run(t) {
      const app = await t.app();
      const launchFile = new URL(app.launchUrl);
      assert.equal(launchFile.protocol, 'file:');
      assert.equal(fs.statSync(launchFile).mode & 0o777, 0o600);
      assert.equal(fs.statSync(app.configDir).mode & 0o777, 0o700);
      assert.ok(!fs.readFileSync(app.browserArgs, 'utf8').includes(app.token), 'no token on the command line');

      // A second start hands over to this one and leaves; the woken window opens the launch
      // page again.
      fs.unlinkSync(app.browserArgs);
      const second = spawn(BINARY, [], { env: app.env(), stdio: 'ignore' });
      const code = await new Promise((resolve) => second.on('exit', resolve));
      assert.equal(code, 0);
      await waitFor(() => fs.existsSync(app.browserArgs), 'the woken instance to reopen its window');
      const args = fs.readFileSync(app.browserArgs, 'utf8').split('\n');
      assert.equal(args.find((a) => a.startsWith('--app=')), '--app=' + app.launchUrl);
      const log = fs.readFileSync(path.join(app.configDir, 'app.log'), 'utf8');
      assert.ok(log.includes('收到唤起请求，重新打开窗口'), log);

      const page = await t.page(app, { goto: false });
      const apiStatuses = [];
      page.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiStatuses.push(r.status()); });
      await page.goto(app.launchUrl, { waitUntil: 'commit' });
      await page.waitForURL((u) => u.origin === app.base);
      // Working: the page reached the guarded API with the token from the fragment.
      await waitText(page, '#tokenHint', '已连接 GitHub');
      const href = await page.evaluate(() => location.href);
      assert.equal(href, app.base + '/');
      assert.ok(!page.url().includes(app.token));
      assert.ok(apiStatuses.length > 0 && apiStatuses.every((s) => s === 200), 'API replies ' + apiStatuses);
      assert.deepEqual(page.errors, []);
    },
  },
];
