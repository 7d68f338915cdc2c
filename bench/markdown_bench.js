// Markdown rendering of adversarial text in the real page script, in Chromium: each input is
// rendered and inserted into a Markdown box, several times, and the median is set against a
// plain 1 MB README rendered in the same run. The target is 100 ms for each (on an idle
// machine); since the figures move with the machine's load, only the ratio decides the exit
// status: 1 when an input takes MAX_RATIO times the plain README or more (a quadratic scan
// takes hundreds of times as long).
//   node bench/markdown_bench.js        (SLM_CHROMIUM picks the browser, /usr/bin/chromium by default)
'use strict';
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const WEB = path.join(ROOT, 'src', 'server', 'web');
const ORIGIN = 'http://starloom.bench';
const CHROMIUM = process.env.SLM_CHROMIUM || '/usr/bin/chromium';
const ROUNDS = Number(process.env.MD_BENCH_ROUNDS || 5);
// An input still running after this long is reported as such, its page closed.
const GIVE_UP_MS = Number(process.env.MD_BENCH_GIVE_UP_S || 60) * 1000;
const LIMIT_MS = 100;
const MAX_RATIO = 8;
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

const { chromium } = require(path.join(ROOT, 'tests', 'e2e', 'node_modules', 'playwright-core'));

// Built in the page so that megabytes of text never cross the protocol.
function inputs() {
  const MB = 1 << 20;
  const fill = (parts, every, sep) => {
    let s = '';
    for (let i = 0; s.length < MB; i++) s += parts[i % parts.length] + (every && i % every === every - 1 ? sep : '');
    return s.slice(0, MB);
  };
  const para = 'Starloom keeps an eye on the repositories you starred and tells you when a new release is out. ';
  // Everything that opens and never closes, and tags that close what they did not open.
  const mix = ['![a](', '[b](', '**', '`', '<a href="x', "<img src='", '<div>', '</div>', '</td>', '<b><div></b>', '<', '*', '_',
    '[', '](', '![', '](x', '<!--', '<script', '</script', '"', '<td>', '<table>', '<span', '1.', '#', '</p>', '<li>'];
  return {
    plain: { text: fill([para + para + 'See the guide for details.'], 1, '\n\n'), baseline: true },
    openImages: { text: '![a]('.repeat(25000) },
    openLinks: { text: '[a]('.repeat(31250) },
    adversarial: { text: fill(mix, 400, '\n') },
    adversarialLine: { text: fill(mix) },
    unclosedTags: { text: fill(['<a b="c" ', "d='e' "]) },
    unclosedScripts: { text: fill(['<script ', '</script ']) },
  };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  let failed = false;
  try {
    const context = await browser.newContext();
    await context.route('**/*', (route) => {
      const u = new URL(route.request().url());
      if (u.origin !== ORIGIN) return route.abort();
      if (u.pathname.startsWith('/api/')) return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false}' });
      const file = path.join(WEB, u.pathname === '/' ? 'index.html' : path.basename(u.pathname));
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
    });
    const openPage = async () => {
      const page = await context.newPage();
      page.setDefaultTimeout(0);
      await page.goto(ORIGIN + '/');
      await page.waitForFunction(() => typeof renderMarkdown === 'function');
      await page.evaluate(`window.__inputs = (${inputs.toString()})()`);
      return page;
    };
    let page = await openPage();
    const names = await page.evaluate(() => Object.keys(window.__inputs));
    const res = {};
    for (const name of names) {
      let timer;
      const run = page.evaluate(([name, rounds]) => {
        const inp = window.__inputs[name];
        const box = document.createElement('div');
        box.className = 'md';
        document.body.appendChild(box);
        const render = [];
        const insert = [];
        let size = 0;
        for (let r = 0; r < rounds; r++) {
          const t0 = performance.now();
          const html = renderMarkdown(inp.text, 'o/r');
          const t1 = performance.now();
          box.innerHTML = html;
          insert.push(performance.now() - t1);
          render.push(t1 - t0);
          size = html.length;
          box.textContent = '';
        }
        box.remove();
        const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
        const ms = median(render.map((r, i) => r + insert[i]));
        return { ms, render: median(render), insert: median(insert), chars: inp.text.length, out: size, baseline: !!inp.baseline };
      }, [name, ROUNDS]);
      const gaveUp = new Promise((resolve) => { timer = setTimeout(() => resolve(null), GIVE_UP_MS); });
      const r = await Promise.race([run, gaveUp]);
      clearTimeout(timer);
      if (!r) {
        run.catch(() => {});
        await page.close({ runBeforeUnload: false }).catch(() => {});
        page = await openPage();
        res[name] = { ms: Infinity, chars: 0 };
        console.log(`  ${name.padEnd(16)} gave up after ${GIVE_UP_MS / 1000} s`);
        continue;
      }
      res[name] = r;
      console.log(`  ${name.padEnd(16)} ${String(r.chars).padStart(8)} chars  ${r.ms.toFixed(1).padStart(8)} ms`);
    }
    const base = res.plain.ms;
    console.log(`baseline: plain 1 MB README ${base.toFixed(1)} ms (render ${res.plain.render.toFixed(1)} + insert ${res.plain.insert.toFixed(1)})`);
    for (const [name, r] of Object.entries(res)) {
      if (r.baseline) continue;
      const ratio = r.ms / base;
      if (!(ratio < MAX_RATIO)) failed = true;
      const figures = r.ms === Infinity ? 'more than ' + GIVE_UP_MS + ' ms (gave up)'
        : `${r.ms.toFixed(1)} ms (render ${r.render.toFixed(1)} + insert ${r.insert.toFixed(1)}) for ${r.chars} chars`;
      console.log(`markdown ${name}: ${figures}; ratio to the plain README ${ratio.toFixed(2)} (need < ${MAX_RATIO});` +
        ` ${r.ms < LIMIT_MS ? 'under' : 'OVER'} ${LIMIT_MS} ms`);
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
