// Checked downloads and remembered file choices: the drawer says whether a finished file
// matched the digest its publisher gave, a mismatch leaves nothing behind, and a file chosen
// over the automatic pick is remembered for later releases until the row menu forgets it.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { waitText, waitCount, toastSeen, selectPlatforms } = require('../lib/page');
const { FILE_SHA256, FILE_SIZE } = require('../lib/fake-github');

function card(page, name) {
  return page.locator('#downloadList .task').filter({ has: page.locator('.task-name', { hasText: name }) });
}

async function waitChip(page, name, want, timeout) {
  await page.waitForFunction(([n, w]) => [...document.querySelectorAll('#downloadList .task')].some((c) =>
    c.querySelector('.task-name').textContent === n && c.querySelector('.task-chip').textContent === w), [name, want], { timeout: timeout || 20000 });
}

module.exports = [
  {
    name: 'the drawer marks a verified file 已校验 and one without a digest 未提供校验值, with the hash to copy; a wrong digest fails at once, says the file was deleted and leaves no file',
    needs: ['core', '/api/state', '/api/refresh', '/api/download', '/api/downloads'],
    async run(t) {
      const app = await t.app();
      const gh = app.github;
      const checked = 'notifier-1.4.0-linux-x86_64.tar.gz';
      const unchecked = 'books-2.0.0-linux-x64.AppImage';
      const broken = 'socketmaster-0.9.2-linux-amd64.tar.gz';
      gh.setDigest(checked, 'correct');
      gh.setDigest(broken, 'wrong');
      gh.replaceRelease(0, 'v1.4.0', gh.repos[0].world.files);
      gh.replaceRelease(1, 'v0.9.2', gh.repos[1].world.files);
      await app.refresh();
      const page = await t.page(app);
      await selectPlatforms(page, ['linux-x64']);

      for (const [i, name] of [[0, checked], [5, unchecked]]) {
        await page.click('#list .row[data-repo="' + gh.fullName(i) + '"] .dl-btn');
        await toastSeen(page, '已开始下载 ' + name);
        await waitChip(page, name, '已完成');
        await page.keyboard.press('Escape');  // the drawer covers the rows' buttons
      }
      const ok = card(page, checked);
      assert.equal(await ok.locator('.task-check .chip').textContent(), '已校验');
      assert.equal(await ok.locator('.task-sha').textContent(), FILE_SHA256);
      // Looked up and read in one step: the drawer redraws its cards on every task event, and a
      // card taken out of the page has no computed style.
      assert.equal(await page.evaluate((n) => getComputedStyle([...document.querySelectorAll('#downloadList .task')]
        .find((c) => c.querySelector('.task-name').textContent === n).querySelector('.task-sha')).userSelect, checked), 'all');
      const plain = card(page, unchecked);
      assert.equal(await plain.locator('.task-check .chip').textContent(), '未提供校验值');
      assert.equal(await plain.locator('.task-sha').textContent(), FILE_SHA256);
      assert.equal(fs.statSync(path.join(app.downloads, checked)).size, FILE_SIZE);

      gh.sliceDelayMs = 0;
      await page.click('#list .row[data-repo="' + gh.fullName(1) + '"] .dl-btn');
      await waitChip(page, broken, '失败', 30000);
      // Said plainly: the file did not match and is gone; 重试 is there to fetch it again.
      const plainWords = '下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。';
      await toastSeen(page, '下载失败：' + plainWords);
      const bad = card(page, broken);
      assert.equal(await bad.locator('.task-err').textContent(), plainWords);
      assert.equal(await bad.locator('[data-task-act="resume"]').textContent(), '重试');
      assert.equal(await bad.locator('.task-check').count(), 0);
      assert.deepEqual(fs.readdirSync(app.downloads).filter((f) => f.startsWith('socketmaster')), []);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'a file chosen over the automatic pick is remembered (已记住) on the next release until 恢复自动选择 forgets it',
    needs: ['core', '/api/state', '/api/refresh', '/api/download', '/api/downloads', '/api/forget-choice'],
    async run(t) {
      const app = await t.app();
      const gh = app.github;
      gh.replaceRelease(5, 'v2.0.0', ['books-2.0.0-win64.zip', 'books-2.0.0-linux-x64.AppImage', 'books-2.0.0-linux-x64.tar.gz']);
      await app.refresh();
      const repo = gh.fullName(5);
      const page = await t.page(app);
      await selectPlatforms(page, ['linux-x64']);
      const row = page.locator('#list .row[data-repo="' + repo + '"]');
      assert.equal(await row.locator('.dl-btn').getAttribute('data-name'), 'books-2.0.0-linux-x64.AppImage');
      assert.equal(await row.locator('.chip-remember').count(), 0);

      // Nothing remembered yet: the row menu's entry is off.
      await row.locator('[data-act="menu"]').click();
      assert.ok(await page.locator('#rowMenu [data-fm="forget"]').isDisabled());
      await row.locator('[data-act="menu"]').click();
      assert.ok(await page.locator('#rowMenu').isHidden());

      // Choose the tarball in the detail view's file list.
      await row.locator('.row-desc').click();
      const latest = page.locator('#detailBody .rel-card.is-latest');
      await latest.waitFor();
      await latest.locator('[data-act="files"]').click();
      await latest.locator('.rel-files .asset-btn[data-name="books-2.0.0-linux-x64.tar.gz"]').click();
      await toastSeen(page, '已开始下载 books-2.0.0-linux-x64.tar.gz');
      await waitChip(page, 'books-2.0.0-linux-x64.tar.gz', '已完成');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      const st = (await app.api('/api/state')).data.repos.find((r) => r.fullName === repo);
      assert.equal(st.rememberedAsset, 'books-{v}-linux-x64.tar.gz');

      // The next release offers the same kind of file, marked.
      gh.publish(5, 'v2.1.0');
      await app.refresh();
      const next = (await app.api('/api/state')).data.repos.find((r) => r.fullName === repo);
      assert.equal(next.latestTag, 'v2.1.0', JSON.stringify(next));
      assert.deepEqual(next.downloads.find((d) => d.platform === 'linux-x64'),
        Object.assign({}, next.downloads.find((d) => d.platform === 'linux-x64'), { name: 'books-2.1.0-linux-x64.tar.gz', remembered: true }), JSON.stringify(next));
      // The page follows the refresh through its event stream.
      await waitText(page, '#list .row[data-repo="' + repo + '"] .dl-btn .chip-remember', '已记住');
      assert.equal(await row.locator('.dl-btn').getAttribute('data-name'), 'books-2.1.0-linux-x64.tar.gz');

      // The row menu forgets it: back to the automatic pick.
      await row.locator('[data-act="menu"]').click();
      await waitText(page, '#rowMenu .file-menu-note code', 'books-{v}-linux-x64.tar.gz');
      await page.click('#rowMenu [data-fm="forget"]');
      await toastSeen(page, '已恢复自动选择');
      await waitCount(page, '#list .row[data-repo="' + repo + '"] .chip-remember', 0);
      assert.equal(await row.locator('.dl-btn').getAttribute('data-name'), 'books-2.1.0-linux-x64.AppImage');
      assert.equal((await app.api('/api/state')).data.repos.find((r) => r.fullName === repo).rememberedAsset, '');
      assert.deepEqual(page.errors, []);
    },
  },
];
