// Takes the README screenshots (docs/screenshots) from the real program and the fakes:
// main view light and dark, the settings panel, the downloads drawer (also with a failed
// download), the first start and a failed refresh.
// Usage: node tests/e2e/shoot.js
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { App, ROOT, waitFor } = require('./lib/harness');

const OUT = path.join(ROOT, 'docs', 'screenshots');

// The first start of a new user: no token yet (one program at a time on the port range).
async function firstStart() {
  const fresh = await new App({ token: false }).start();
  try {
    const args = ['--disable-gpu', '--no-first-run', '--no-proxy-server', '--force-device-scale-factor=1'];
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const browser = await chromium.launch({ executablePath: process.env.SLM_CHROMIUM || '/usr/bin/chromium', args });
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: 'zh-CN', reducedMotion: 'reduce' })).newPage();
    await page.goto(fresh.pageUrl);
    await page.waitForSelector('#onboarding', { state: 'visible' });
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(OUT, 'first-start.png') });
    await browser.close();
  } finally {
    await fresh.stop();
  }
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  await firstStart();
  const app = await new App({ config: (a) => ({ aiBaseUrl: a.ai.base(), aiKey: 'sk-e2e-key-0123456789' }) }).start();
  try {
    await app.refresh();
    app.github.publish(0, 'v1.5.0');
    app.github.publish(5, 'v2.1.0');
    await app.refresh();
    const args = ['--disable-gpu', '--no-first-run', '--no-proxy-server', '--force-device-scale-factor=1'];
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const browser = await chromium.launch({ executablePath: process.env.SLM_CHROMIUM || '/usr/bin/chromium', args });
    const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: 'zh-CN', reducedMotion: 'reduce' });
    await context.addInitScript(() => { try { localStorage.setItem('slm-platforms', '["windows-x64","linux-x64"]'); } catch (e) { /* ignore */ } });
    const page = await context.newPage();
    const settle = () => page.waitForTimeout(400);

    await page.goto(app.pageUrl);
    await page.waitForSelector('#list .row');
    await settle();
    await page.screenshot({ path: path.join(OUT, 'main-light.png') });

    await page.goto(app.url({ theme: 'dark' }));
    await page.waitForSelector('#list .row');
    await settle();
    await page.screenshot({ path: path.join(OUT, 'main-dark.png') });

    await page.goto(app.pageUrl);
    await page.waitForSelector('#list .row');
    await page.click('#btnSettings');
    await page.waitForSelector('#settings.open');
    await settle();
    await page.screenshot({ path: path.join(OUT, 'settings.png') });
    await page.keyboard.press('Escape');

    await page.click('#list .row .dl-btn');
    await page.waitForSelector('#drawer.open');
    await waitFor(() => page.locator('#downloadList .task-done').count(), 'a finished download', 20000);
    // Slow enough to still be running once the toasts have gone.
    app.github.sliceDelayMs = 400;
    // The open drawer covers the list's right edge, where the button sits.
    await page.locator('#list .row:nth-child(2) .dl-btn').first().evaluate((b) => b.click());
    await waitFor(async () => (await page.textContent('#downloadList .task .task-chip')) === '下载中', 'a running download', 10000);
    await waitFor(async () => (await page.locator('#toasts .toast').count()) === 0, 'the toasts to leave', 10000);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(OUT, 'downloads.png') });

    // A download the file server refuses: the card says so in plain words, with 重试.
    await waitFor(async () => (await page.locator('#downloadList .task-downloading').count()) === 0, 'the running download to end', 30000);
    app.github.sliceDelayMs = 60;
    app.github.failFiles = true;
    await page.locator('#list .row[data-repo="' + app.github.fullName(1) + '"] .dl-btn').evaluate((b) => b.click());
    await waitFor(() => page.locator('#downloadList .task-failed').count(), 'a failed download', 60000);
    await waitFor(async () => (await page.locator('#toasts .toast').count()) === 0, 'the toasts to leave', 10000);
    await page.click('#downloadList .task-failed .task-detail summary');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(OUT, 'drawer-failed.png') });
    app.github.failFiles = false;

    // A refresh that fails stays in the status bar with its reason and the way to the fix.
    await page.keyboard.press('Escape');
    app.github.revoke = true;
    await page.click('#btnRefresh');
    await page.waitForSelector('.statusbar.failed');
    await waitFor(async () => (await page.locator('#toasts .toast').count()) === 0, 'the toasts to leave', 10000);
    await page.click('#btnStatusDetail');
    await settle();
    await page.screenshot({ path: path.join(OUT, 'refresh-failed.png') });
    app.github.revoke = false;

    await browser.close();
  } finally {
    await app.stop();
  }
  console.log('screenshots written to ' + OUT);
}

main().catch((e) => { console.error(e); process.exit(1); });
