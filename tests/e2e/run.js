// Runs the browser scenarios one after another (every scenario starts its own program, and
// programs share a port range). Usage: node run.js [name filter]
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { App } = require('./lib/harness');

const CHROMIUM = process.env.SLM_CHROMIUM || '/usr/bin/chromium';
const RESULTS = path.join(__dirname, 'test-results');
const TIMEOUT_MS = Number(process.env.E2E_TIMEOUT_MS || 60000);

// Parts of the program that main does not serve yet ('core': static files, events,
// heartbeat, quit). A scenario that needs one of them is reported pending, not run.
// Empty this as the endpoints land.
const NOT_YET = new Set();

function browserArgs() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-proxy-server', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  return args;
}

function loadScenarios() {
  const dir = path.join(__dirname, 'scenarios');
  return fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort()
    .flatMap((f) => require(path.join(dir, f)).map((s) => Object.assign({ file: f }, s)));
}

// What a scenario gets: the shared browser, and helpers whose resources end with it.
function makeContext(browser, cleanups) {
  return {
    browser,
    async app(opts) {
      const app = new App(opts);
      cleanups.push(() => app.stop());
      return app.start();
    },
    async page(app, opts) {
      const o = opts || {};
      const context = await browser.newContext(Object.assign({ viewport: { width: 1200, height: 820 }, locale: 'zh-CN' }, o.context || {}));
      cleanups.push(() => context.close());
      const page = await context.newPage();
      page.setDefaultTimeout(10000);
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e.message));
      // Anything the page's Content-Security-Policy refuses is a fault of the page too.
      page.on('console', (m) => {
        if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) page.errors.push(m.text());
      });
      if (o.goto !== false) await page.goto(o.url || app.pageUrl);
      return page;
    },
  };
}

async function main() {
  const filter = process.argv[2] || '';
  const scenarios = loadScenarios().filter((s) => !filter || s.name.includes(filter) || s.file.includes(filter));
  fs.mkdirSync(RESULTS, { recursive: true });
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: browserArgs() });
  let passed = 0, failed = 0, pending = 0;
  for (const s of scenarios) {
    const waiting = (s.needs || []).filter((n) => NOT_YET.has(n));
    if (waiting.length) {
      pending++;
      console.log('  - ' + s.name + '  (pending: waits for ' + waiting.join(', ') + ')');
      continue;
    }
    const cleanups = [];
    const ctx = makeContext(browser, cleanups);
    const started = Date.now();
    let error = null;
    try {
      let timer;
      await Promise.race([
        s.run(ctx),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out after ' + TIMEOUT_MS + ' ms')), TIMEOUT_MS); }),
      ]).finally(() => clearTimeout(timer));
    } catch (e) {
      error = e;
    }
    if (error) {
      failed++;
      console.log('  ✗ ' + s.name + '  (' + (Date.now() - started) + ' ms)');
      console.log('    ' + String(error.stack || error).split('\n').join('\n    '));
      for (const c of browser.contexts()) {
        for (const p of c.pages()) {
          const file = path.join(RESULTS, s.name.replace(/[^\w一-龥-]+/g, '_') + '.png');
          await p.screenshot({ path: file }).catch(() => {});
          console.log('    screenshot: ' + file);
        }
      }
    } else {
      passed++;
      console.log('  ✓ ' + s.name + '  (' + (Date.now() - started) + ' ms)');
    }
    for (const c of cleanups.reverse()) await c().catch((e) => console.log('    cleanup: ' + e.message));
  }
  await browser.close();
  console.log('\n' + passed + ' passed, ' + failed + ' failed, ' + pending + ' pending');
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
