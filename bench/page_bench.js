// The page with a long list, in Chromium against the real program: a fake GitHub of 5,000
// starred repositories with ten files each, refreshed by the program, then measured in the
// page. Every figure is printed beside the same figure for a list of 50 repositories from
// the same run (the reference), and beside its target:
//   navigation to the first row painted                      ≤ 1000 ms
//   elements in the page, at the top and scrolled to the end  ≤ 3000
//   search keystroke to the narrowed list painted (median)    ≤ 50 ms
//   longest main-thread stretch after one repository changes  ≤ 50 ms
//   bytes the page fetches after one repository changes       ≤ 16 KiB
// The figures move with the machine's load; the exit status is 1 only when a measurement
// could not be made.
//   node bench/page_bench.js   (SLM_BINARY picks the program, SLM_CHROMIUM the browser)
'use strict';
const path = require('path');

const ROOT = path.join(__dirname, '..');
const E2E = path.join(ROOT, 'tests', 'e2e');
const { chromium } = require(path.join(E2E, 'node_modules', 'playwright-core'));
const { App, waitFor, sleep } = require(path.join(E2E, 'lib', 'harness'));

const CHROMIUM = process.env.SLM_CHROMIUM || '/usr/bin/chromium';
const BIG = Number(process.env.PAGE_BENCH_REPOS || 5000);
const SMALL = 50;
const ROUNDS = Number(process.env.PAGE_BENCH_ROUNDS || 5);
const UPDATED = 12;  // repositories given a new release, so that marking one read changes the list

function median(v) {
  const s = v.slice().sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

// A program whose list holds `count` repositories, UPDATED of them with an unseen release.
async function preparedApp(count) {
  const app = new App({ github: { count }, config: { concurrency: 16 } });
  await app.start();
  const refresh = async () => {
    const r = await app.api('/api/refresh', { force: false });
    if (r.status !== 200) throw new Error('refresh refused: ' + JSON.stringify(r.data));
    await waitFor(async () => {
      const st = await app.api('/api/state');
      return st.data && st.data.refreshing === false && st.data.lastRefresh && st.data.counts.all === count;
    }, 'the refresh to finish', 600000, 2000);  // each look is a whole state reply: not too often
  };
  await refresh();
  const updated = [];
  for (let i = 0; i < UPDATED; i++) {
    const index = 6 + Math.floor(i * (count - 6) / UPDATED);
    app.github.publish(index, 'v9.' + i + '.0');
    updated.push(app.github.fullName(index));
  }
  await sleep(1100);  // a later second than the first refresh's timestamps
  await refresh();
  app.updated = updated;
  return app;
}

// In the page before its scripts: the time the first row has been painted.
function watchFirstRow() {
  window.__firstRow = 0;
  new MutationObserver((_, obs) => {
    if (!document.querySelector('#list .row')) return;
    obs.disconnect();
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { window.__firstRow = performance.now(); };
      ch.port2.postMessage(0);
    });
  }).observe(document, { subtree: true, childList: true });
}

async function openPage(browser, app) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: 'zh-CN' });
  await context.addInitScript(watchFirstRow);
  // No platform filter: every repository is a row.
  await context.addInitScript(() => { try { localStorage.setItem('slm-platforms', '[]'); } catch (e) { /* none */ } });
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  return { context, page };
}

async function firstRowMs(page, app) {
  await page.goto(app.pageUrl);
  await page.waitForFunction(() => window.__firstRow > 0, null, { timeout: 60000 });
  return page.evaluate(() => window.__firstRow);
}

async function elementCounts(page) {
  const top = await page.evaluate(() => document.getElementsByTagName('*').length);
  await page.evaluate(() => { const l = document.getElementById('list'); l.scrollTop = l.scrollHeight; });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  const end = await page.evaluate(() => document.getElementsByTagName('*').length);
  await page.evaluate(() => { document.getElementById('list').scrollTop = 0; });
  return { top, end };
}

// Each keystroke's input event to the frame after the redrawn list was painted.
async function searchMs(page) {
  return page.evaluate(async () => {
    const box = document.getElementById('search');
    const painted = () => new Promise((r) => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
    const times = [];
    const key = async (value) => {
      box.value = value;
      const t0 = performance.now();
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await painted();
      times.push(performance.now() - t0);
    };
    for (const word of ['project-12', 'owner7/', 'rust']) {
      for (let i = 1; i <= word.length; i++) await key(word.slice(0, i));
      for (let i = word.length - 1; i >= 0; i--) await key(word.slice(0, i));
    }
    return times;
  });
}

// One repository marked read through the API (as another window would): the longest stretch
// the page's main thread was busy until it showed the change, and the bytes it fetched.
async function changeCost(page, app, name) {
  const sizes = [];
  const onDone = async (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/') || u.pathname === '/api/heartbeat' || u.pathname === '/api/events') return;
    const s = await req.sizes().catch(() => null);
    if (s) sizes.push(s.responseBodySize + s.responseHeadersSize);
  };
  await page.evaluate(() => {
    // A chain of zero timers: the gap between two is the longest task (or frame) in between,
    // give or take the timers' 4 ms clamp.
    const g = { max: 0, on: true, last: performance.now() };
    window.__gaps = g;
    const tick = () => {
      const now = performance.now();
      if (now - g.last > g.max) g.max = now - g.last;
      g.last = now;
      if (g.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
  });
  await sleep(300);
  await page.evaluate(() => { window.__gaps.max = 0; });
  page.on('requestfinished', onDone);
  const r = await app.api('/api/read', { repo: name });
  if (r.status !== 200) throw new Error('read refused: ' + JSON.stringify(r.data));
  await page.waitForFunction(async (n) => {
    const { findRepo } = await import('/state.js');
    const rec = findRepo(n);
    return rec && !rec.hasUpdate;
  }, name, { timeout: 60000, polling: 100 });
  await sleep(700);
  const longest = await page.evaluate(() => { window.__gaps.on = false; return window.__gaps.max; });
  page.off('requestfinished', onDone);
  return { longest, bytes: sizes.reduce((a, b) => a + b, 0) };
}

// A measurement that fails (say, the page never shows the change) is reported, not fatal.
async function attempt(what, fn) {
  try {
    return await fn();
  } catch (e) {
    console.log(`  ${what}: not measured (${String(e.message || e).split('\n')[0]})`);
    return NaN;
  }
}

async function measure(browser, app) {
  const { context, page } = await openPage(browser, app);
  const first = [];
  for (let i = 0; i < ROUNDS; i++) first.push(await firstRowMs(page, app));
  await page.waitForFunction(() => document.querySelector('#list .row'));
  await sleep(500);
  const elements = await elementCounts(page);
  const search = await attempt('search', () => searchMs(page));
  const longest = [], bytes = [];
  for (const name of app.updated.slice(0, ROUNDS)) {
    const c = await attempt('one change', () => changeCost(page, app, name));
    if (!c) continue;
    longest.push(c.longest);
    bytes.push(c.bytes);
  }
  const whole = (await app.api('/api/state')).data;
  await context.close();
  return {
    first: median(first), elements, search: median(search || []), longest: median(longest), bytes: median(bytes),
    stateBytes: Buffer.byteLength(JSON.stringify(whole)),
  };
}

function line(what, big, small, unit, target) {
  if (Number.isNaN(big) || Number.isNaN(small)) {
    console.log(`  ${what}: ${BIG} repositories ${big}, ${SMALL} repositories ${small} (not measured)`);
    return;
  }
  const ratio = small > 0 ? (big / small).toFixed(2) : '—';
  const ok = big <= target ? 'meets' : 'misses';
  console.log(`  ${what}: ${BIG} repositories ${big.toFixed(unit === 'ms' ? 1 : 0)} ${unit}, ${SMALL} repositories ` +
    `${small.toFixed(unit === 'ms' ? 1 : 0)} ${unit}, ratio ${ratio}; target ≤ ${target} ${unit} (${ok})`);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-proxy-server', '--disable-dev-shm-usage'],
  });
  // One program at a time: a second one on the shared port range would hand over to the first.
  const run = async (count) => {
    const t0 = Date.now();
    const app = await preparedApp(count);
    try {
      console.log(`page with ${count} repositories (10 files each), prepared in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
      return await measure(browser, app);
    } finally {
      await app.stop().catch(() => {});
    }
  };
  try {
    const b = await run(BIG);
    const s = await run(SMALL);
    console.log(`medians of ${ROUNDS} rounds (search: every keystroke of 3 words typed and erased)`);
    line('navigation to first row painted', b.first, s.first, 'ms', 1000);
    line('elements in the page (top)', b.elements.top, s.elements.top, 'elements', 3000);
    line('elements in the page (scrolled to the end)', b.elements.end, s.elements.end, 'elements', 3000);
    line('search keystroke to list painted', b.search, s.search, 'ms', 50);
    line('longest main-thread stretch after one change', b.longest, s.longest, 'ms', 50);
    line('bytes fetched after one change', b.bytes, s.bytes, 'bytes', 16384);
    console.log(`  bytes fetched after one change: ratio to the whole state reply (${b.stateBytes} bytes) ` +
      `${(b.bytes / b.stateBytes).toFixed(4)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
