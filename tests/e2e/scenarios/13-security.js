// The page under its Content-Security-Policy, served by the real program: the inline theme
// script runs by its hash, the page script runs, and injected inline code, frames and plugins
// are refused while broken release-note images are still hidden by the delegated listener.
// The program runs without a window here (no BROWSER, no display): it prints the page address.
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { BINARY, waitFor } = require('../lib/harness');

// Another Starloom on the shared port range (a test elsewhere on this machine) makes this one
// hand over and exit at once; then wait and try again, as the harness does.
async function startHeadless() {
  for (let attempt = 1; ; attempt++) {
    const app = await startOnce();
    if (app.url) return app;
    if (attempt >= 5) throw new Error('starloom did not print its page address:\n' + app.out);
    await new Promise((r) => setTimeout(r, 1500));
  }
}

async function startOnce() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'slm-e2e-csp-'));
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(BROWSER|DISPLAY|WAYLAND_DISPLAY|https?_proxy|all_proxy)$/i.test(k)) continue;
    env[k] = v;
  }
  Object.assign(env, { APPDATA: path.join(dir, 'appdata'), HOME: dir, XDG_CONFIG_HOME: path.join(dir, '.config') });
  const child = spawn(BINARY, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let done = false;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', () => { done = true; resolve(); }));
  const stop = async () => {
    if (!done) child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 4000);
    await exited;
    clearTimeout(t);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const found = () => (out.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+/) || [])[0];
  await waitFor(() => found() || done, 'the page address', 15000).catch(() => {});
  const url = found();
  if (!url) {
    await stop();
    return { out };
  }
  return { url, origin: new URL(url).origin, stop };
}

module.exports = [
  {
    name: 'the page runs under its Content-Security-Policy; injected inline code, frames and plugins are refused',
    async run(t) {
      const app = await startHeadless();
      try {
        // The policy carries the hash of the inline script in exactly the bytes served.
        const res = await fetch(app.origin + '/');
        const csp = res.headers.get('content-security-policy') || '';
        const html = await res.text();
        const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
        assert.equal(inline.length, 1, 'one inline script: the theme');
        const hash = "'sha256-" + crypto.createHash('sha256').update(inline[0], 'utf8').digest('base64') + "'";
        assert.match(csp, /(^|; )script-src 'self' 'sha256-/);
        assert.ok(csp.includes(hash), 'policy ' + csp + ' lacks ' + hash);
        for (const d of ["object-src 'none'", "frame-src 'none'", "frame-ancestors 'none'", "img-src 'self' https: data:"]) {
          assert.ok(csp.includes(d), 'policy lacks ' + d);
        }
        assert.ok(!/unsafe-inline|unsafe-eval/.test(csp));

        const page = await t.page(null, { goto: false });
        await page.addInitScript(() => {
          window.__violations = [];
          document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
        });
        await page.goto(app.url);
        // The theme script ran (by its hash) and so did the page script.
        await waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === 'light'), 'the theme script');
        await waitFor(() => page.evaluate(() => document.getElementById('btnTheme').title.startsWith('主题：')), 'the page script');
        await page.waitForTimeout(300);
        assert.deepEqual(await page.evaluate(() => window.__violations), [], 'the page itself needs nothing the policy refuses');
        assert.deepEqual(page.errors, []);

        await page.evaluate(() => {
          document.body.insertAdjacentHTML('beforeend',
            '<img id="evil" src="data:," onerror="window.__pwned = 1">' +
            '<div class="md"><img id="broken" src="https://127.0.0.1:9/missing.png"><img id="good" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"></div>' +
            '<iframe id="frame" src="/"></iframe><object id="plugin" data="/favicon.ico" type="application/x-shockwave-flash"></object>');
          const s = document.createElement('script');
          s.textContent = 'window.__pwned2 = 1';
          document.body.appendChild(s);
        });
        // The broken image is hidden by the page's own listener, without any inline handler.
        await waitFor(() => page.evaluate(() => document.getElementById('broken').hidden), 'the broken image to be hidden');
        // A data: image is admitted and loads.
        await waitFor(() => page.evaluate(() => document.getElementById('good').naturalWidth === 1), 'the data: image');
        assert.equal(await page.evaluate(() => document.getElementById('good').hidden), false);
        await waitFor(async () => (await page.evaluate(() => window.__violations)).includes('frame-src'), 'the frame to be refused');
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.evaluate(() => window.__pwned2), undefined);
        const seen = await page.evaluate(() => window.__violations);
        assert.ok(seen.some((d) => d.startsWith('script-src')), 'inline code refused: ' + seen.join(','));
        assert.ok(seen.includes('object-src'), 'plugin refused: ' + seen.join(','));
      } finally {
        await app.stop();
      }
    },
  },
];
