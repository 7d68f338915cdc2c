// Downloads: a row's platform button starts a download that the drawer follows to the end
// with the file on disk; the automatic choice may ask the user to pick a file.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { waitText, waitCount, toastSeen, selectPlatforms } = require('../lib/page');
const { waitFor } = require('../lib/harness');
const { FILE_SIZE } = require('../lib/fake-github');

// Starts the linux-x64 download of a repository whose file arrives a slice every sliceDelayMs.
async function startSlowDownload(t, sliceDelayMs) {
  const app = await t.app();
  await app.refresh();
  const page = await t.page(app);
  await selectPlatforms(page, ['linux-x64']);
  app.github.sliceDelayMs = sliceDelayMs;
  await page.click('#list .row[data-repo="' + app.github.fullName(5) + '"] .dl-btn');
  return { app, page };
}

module.exports = [
  {
    name: 'a row download shows in the drawer with progress, ends 已完成 with the file on disk and marks the repository read',
    needs: ['core', '/api/state', '/api/refresh', '/api/read', '/api/download', '/api/downloads', '/api/reveal'],
    async run(t) {
      const app = await t.app();
      await app.refresh();
      const repo = app.github.publish(0, 'v1.5.0');
      await app.refresh();
      const page = await t.page(app);
      await selectPlatforms(page, ['windows-x64']);
      await waitText(page, '#cntUpdate', '1');

      // Watch the task card go through its states.
      await page.evaluate(() => {
        window.__task = [];
        new MutationObserver(() => {
          const card = document.querySelector('#downloadList .task');
          if (!card) return;
          const bar = card.querySelector('.bar-fill');
          window.__task.push([card.querySelector('.task-chip').textContent, bar.style.width, card.querySelector('.task-size').textContent]);
        }).observe(document.getElementById('downloadList'), { childList: true, subtree: true });
      });

      const name = 'notifier-1.5.0-windows-x64-setup.exe';
      await page.click('#list .row[data-repo="' + repo + '"] .dl-btn');
      await toastSeen(page, '已开始下载 ' + name);
      assert.ok(await page.locator('#drawer.open').count(), 'the drawer opens');
      await waitText(page, '#downloadList .task .task-chip', '已完成', 20000);
      await toastSeen(page, '下载完成：' + name);

      const states = await page.evaluate(() => window.__task);
      assert.ok(states.some(([s, w]) => s === '下载中' && parseFloat(w) > 0 && parseFloat(w) < 100), 'progress was shown: ' + JSON.stringify(states));
      const card = page.locator('#downloadList .task').first();
      assert.equal(await card.locator('.task-name').textContent(), name);
      assert.equal(await card.locator('.task-repo').textContent(), repo);
      assert.equal(await card.locator('.bar-fill').evaluate((e) => e.style.width), '100%');
      assert.equal(await card.locator('.task-size').textContent(), '3.0 MB / 3.0 MB');
      assert.equal(await page.locator('#dlBadge').isVisible(), false);

      const file = path.join(app.downloads, name);
      assert.equal(fs.statSync(file).size, FILE_SIZE);

      // A finished download marks its repository read, without a toast of its own.
      await waitText(page, '#cntUpdate', '0');
      const st = (await app.api('/api/state')).data;
      assert.equal(st.repos.find((r) => r.fullName === repo).hasUpdate, false);

      // The card's action shows the file in the file manager.
      await card.locator('[data-task-act="reveal"]').click();
      await waitFor(() => app.shellCalls().some((l) => l.includes(name) || l.includes(app.downloads)), 'the file manager to be asked');

      // Escape closes the drawer; the toolbar button opens it again with the folder line.
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#drawer.open').count(), 0);
      await page.click('#btnDownloads');
      await waitText(page, '#drawerDir', app.downloads);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'an automatic download without a file for this machine opens the file choice; choosing a file starts it',
    needs: ['core', '/api/state', '/api/refresh', '/api/download', '/api/downloads'],
    async run(t) {
      const app = await t.app();
      // Files for no machine the program runs on (only macOS ones), so that it asks.
      app.github.replaceRelease(1, 'v0.9.2', ['socketmaster-0.9.2-darwin-arm64.tar.gz', 'socketmaster-0.9.2-darwin-amd64.tar.gz']);
      await app.refresh();
      const page = await t.page(app);
      await selectPlatforms(page, []);
      const repo = app.github.fullName(1);
      await waitCount(page, '#list .row', 6);
      await page.click('#list .row[data-repo="' + repo + '"] [data-act="auto"]');
      await page.waitForSelector('#modal', { state: 'visible' });
      await waitText(page, '#modalTitle', '选择要下载的文件');
      await waitText(page, '#modalSub', repo + ' · 共 2 个附件');
      const buttons = page.locator('#modalAssets .asset-btn');
      assert.equal(await buttons.count(), 2);
      assert.equal(await buttons.first().locator('.chip-ok').textContent(), '推荐');
      assert.equal(await buttons.nth(1).locator('.chip-ok').count(), 0);
      assert.equal(await buttons.first().locator('.asset-size').textContent(), '3.0 MB');

      // Escape closes without a download; open again and choose the second file.
      await page.keyboard.press('Escape');
      await page.waitForSelector('#modal', { state: 'hidden' });
      await page.click('#list .row[data-repo="' + repo + '"] [data-act="auto"]');
      await page.waitForSelector('#modal', { state: 'visible' });
      const chosen = await buttons.nth(1).getAttribute('data-asset');
      await buttons.nth(1).click();
      await page.waitForSelector('#modal', { state: 'hidden' });
      await toastSeen(page, '已开始下载 ' + chosen);
      await waitText(page, '#downloadList .task .task-name', chosen);
      await waitText(page, '#downloadList .task .task-chip', '已完成', 20000);
      assert.equal(fs.statSync(path.join(app.downloads, chosen)).size, FILE_SIZE);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'cancelling a running download',
    needs: ['core', '/api/state', '/api/refresh', '/api/download', '/api/downloads', '/api/cancel'],
    async run(t) {
      const { page } = await startSlowDownload(t, 400); // long enough to cancel in the middle
      await waitText(page, '#downloadList .task .task-chip', /排队中|下载中/);
      await waitText(page, '#dlBadge', '1');
      await page.click('#downloadList .task [data-task-act="cancel"]');
      await toastSeen(page, '已取消');
      await waitText(page, '#downloadList .task .task-chip', '已取消');
      const acts = await page.locator('#downloadList .task [data-task-act]').allTextContents();
      assert.deepEqual(acts, ['重试', '删除'], 'a cancelled task can be tried again or removed');
      assert.equal(await page.locator('#dlBadge').isVisible(), false);
    },
  },
  {
    name: 'a download pauses (已暂停) with its bytes kept and 继续 finishes it; a failed or cancelled one has 重试; 删除 and 清除已完成 empty the list',
    needs: ['core', '/api/state', '/api/refresh', '/api/download', '/api/downloads', '/api/pause', '/api/resume',
      '/api/remove-download', '/api/clear-downloads'],
    async run(t) {
      const { app, page } = await startSlowDownload(t, 300);
      const task = page.locator('#downloadList .task').first();
      await waitText(page, '#downloadList .task .task-chip', '下载中');
      // While it runs: speed and remaining time, and 暂停 beside 取消.
      await page.waitForFunction(() => /剩余 /.test(document.querySelector('#downloadList .task .task-size').textContent), null, { timeout: 20000 });
      assert.deepEqual(await task.locator('[data-task-act]').allTextContents(), ['暂停', '取消']);
      await task.locator('[data-task-act="pause"]').click();
      await toastSeen(page, '已暂停');
      await waitText(page, '#downloadList .task .task-chip', '已暂停');
      assert.deepEqual(await task.locator('[data-task-act]').allTextContents(), ['继续', '删除']);
      const list = (await app.api('/api/downloads')).data;
      assert.equal(list.tasks[0].status, 'paused');
      assert.ok(list.tasks[0].downloaded > 0, 'the bytes are kept: ' + JSON.stringify(list.tasks[0]));
      assert.equal(list.active, 0);
      assert.equal(await page.locator('#dlBadge').isVisible(), false);

      app.github.sliceDelayMs = 0;
      await task.locator('[data-task-act="resume"]').click();
      await waitText(page, '#downloadList .task .task-chip', '已完成', 30000);
      assert.ok(!(await page.locator('#btnClearDone').isHidden()), '清除已完成 shows once something finished');

      // A failed task: 重试 and 删除, and no failure text under a task still running.
      app.github.publish(0, 'v9.9.9');
      await app.refresh();
      await page.keyboard.press('Escape');
      await selectPlatforms(page, ['windows-x64']);
      app.github.failFiles = true;
      await page.click('#list .row[data-repo="' + app.github.fullName(0) + '"] .dl-btn');
      await page.waitForFunction(() => [...document.querySelectorAll('#downloadList .task')].some((c) => {
        const chip = c.querySelector('.task-chip').textContent;
        const err = c.querySelector('.task-err');
        if (chip === '下载中' && err && /文件校验失败/.test(err.textContent)) throw new Error('a failure shown under a running task');
        return chip === '失败';
      }), null, { timeout: 60000 });
      const failed = page.locator('#downloadList .task.task-failed');
      assert.deepEqual(await failed.locator('[data-task-act]').allTextContents(), ['重试', '删除']);
      // Plain words and what to do; the file server's own answer behind 详情.
      assert.equal(await failed.locator('.task-err').textContent(), '文件服务器暂时出现故障（HTTP 503）：请稍后点“重试”');
      assert.equal(await failed.locator('.task-size').textContent(), '共 3.0 MB');
      assert.equal(await failed.locator('.task-detail code').textContent(), '下载失败，HTTP 503');
      // Every button of the drawer stays inside it at this width (1200 px).
      const edge = await page.evaluate(() => document.getElementById('drawer').getBoundingClientRect().right);
      const outside = await page.$$eval('#drawer button', (els, right) => els.filter((b) => b.offsetParent)
        .filter((b) => b.getBoundingClientRect().right > right + 0.5).map((b) => b.textContent), edge);
      assert.deepEqual(outside, []);
      app.github.failFiles = false;
      await failed.locator('[data-task-act="resume"]').click();
      await page.waitForFunction(() => document.querySelectorAll('#downloadList .task.task-done').length === 2, null, { timeout: 30000 });

      await page.click('#btnClearDone');
      await page.waitForSelector('#downloadList .drawer-empty');
      assert.deepEqual((await app.api('/api/downloads')).data.tasks, []);
      assert.ok(await page.locator('#btnClearDone').isHidden());
      assert.deepEqual(page.errors, []);
    },
  },
];
