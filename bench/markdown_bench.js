// Markdown rendering in the real page script, in Chromium.
// - The largest real README of tests/fixtures/markdown: parse, sanitise and insert into a
//   Markdown box, median of README_ROUNDS, target 50 ms. Beside it, in alternate rounds of the
//   same run, markdown-it's own rendering of the same text with the same options (no
//   sanitiser, no insertion), bundled here from the same npm packages: the part of the time no
//   change to the page's code can remove, and the yardstick on a loaded machine. Then the
//   CPU time the page's main thread spends on each (from /proc): the exit status is 1 when
//   the whole takes more than README_MAX_RATIO times markdown-it's CPU time (the ratio of
//   wall-clock medians where there is no /proc; on a busy machine a longer task is cut into
//   more often, so that ratio grows with the load). Shown too: the first rendering in a
//   fresh page (code not yet compiled).
// - Adversarial text: each input is rendered and inserted several times, and the median is
//   set against a plain 1 MB README rendered in the same run, and against an eighth of the
//   same input (an eighth of what the renderer keeps: it cuts text over MD_MAX_BYTES; linear
//   work takes 8 times as long for the whole, quadratic 64; small inputs run faster per
//   character, so this ratio is shown, not judged). The target is 1 s for each input alone;
//   since the figures move with the machine's load, the exit status goes by the ratio to the
//   plain README: 1 when an input takes MAX_RATIO times as long or more (before the scans were
//   made linear these inputs took thousands of times as long), or is given up.
//   node bench/markdown_bench.js [name filter]   (SLM_CHROMIUM picks the browser, /usr/bin/chromium by
//   default; SLM_BUILD the build folder whose bundled markdown.js is served, build by default)
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const { pageBrowser, ORIGIN, ROOT } = require('./page_files');
const ROUNDS = Number(process.env.MD_BENCH_ROUNDS || 7);
// An input still running after this long is reported as such, its page closed.
const GIVE_UP_MS = Number(process.env.MD_BENCH_GIVE_UP_S || 60) * 1000;
const LIMIT_MS = 1000;
const README_LIMIT_MS = 50;
const README_ROUNDS = Number(process.env.MD_BENCH_README_ROUNDS || 21);
const README_MAX_RATIO = 4;
const MD_ALONE = '/bench-markdown-it.js';
const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'markdown');
const PART = 8;
const MAX_RATIO = 50;
const MIN_MS_FOR_GROWTH = 5;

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
    // Misnested tags the browser's parser would otherwise nest ever deeper.
    misnestedTags: { text: fill(['<b><div></b>']) },
  };
}

// markdown-it with the page's plugin from npm, bundled as the page's module is (esbuild).
function markdownItAlone() {
  const esbuild = require(path.join(ROOT, 'node_modules', 'esbuild'));
  const made = esbuild.buildSync({
    stdin: { contents: "export { default as MarkdownIt } from 'markdown-it'; export { default as footnote } from 'markdown-it-footnote';", resolveDir: ROOT },
    bundle: true, format: 'esm', minify: true, legalComments: 'none', write: false, logLevel: 'warning',
  });
  return made.outputFiles[0].text;
}

// CPU time in ms of a process's main thread (utime + stime from /proc), or null.
const CLOCK_TICKS = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })) || 100;
  } catch (e) {
    return 100;
  }
})();
function mainThreadCpuMs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) * 1000 / CLOCK_TICKS;
  } catch (e) {
    return null;
  }
}

// The renderer process whose main thread runs the page: of the browser's renderers, the one
// whose main thread spends the most CPU while the page keeps busy; null without /proc.
async function pageRenderer(browser, page) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const pids = processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
  const before = pids.map(mainThreadCpuMs);
  await page.evaluate(() => { const t = performance.now(); while (performance.now() - t < 300); });
  let best = null;
  let most = 0;
  pids.forEach((pid, i) => {
    const now = mainThreadCpuMs(pid);
    if (now !== null && before[i] !== null && now - before[i] > most) { most = now - before[i]; best = pid; }
  });
  return best;
}

// In the page: the largest README rendered by the page (render + insert) and by markdown-it
// alone, in alternate rounds; times per round. Then, where /proc tells the CPU time of the
// page's main thread, each alone for the same number of rounds: CPU ms per round, which the
// machine's load hardly moves.
async function measureReadme(browser, page, text, rounds) {
  await page.evaluate(async ([text, alone]) => {
    const { MarkdownIt, footnote } = await import(alone);
    const md = new MarkdownIt({ html: true, linkify: true }).use(footnote);
    const box = document.createElement('div');
    box.className = 'md';
    document.body.appendChild(box);
    const out = { render: [], insert: [], alone: [] };
    let round = 0;
    window.__readme = {
      out,
      ours() {
        // Another repository each round: every tag is sanitised afresh, as on a first view.
        const t0 = performance.now();
        const html = renderMarkdown(text, 'o/r' + round++);
        const t1 = performance.now();
        box.innerHTML = html;
        out.insert.push(performance.now() - t1);
        out.render.push(t1 - t0);
        box.textContent = '';
      },
      theirs() {
        const t0 = performance.now();
        md.render(text);
        out.alone.push(performance.now() - t0);
      },
    };
  }, [text, MD_ALONE]);
  const out = await page.evaluate((rounds) => {
    const m = window.__readme;
    for (let r = 0; r < rounds; r++) {
      if (r % 2) { m.ours(); m.theirs(); } else { m.theirs(); m.ours(); }
    }
    return m.out;
  }, rounds);
  const pid = await pageRenderer(browser, page);
  if (pid !== null) {
    const cpu = async (which) => {
      const t0 = mainThreadCpuMs(pid);
      await page.evaluate(([which, rounds]) => { for (let r = 0; r < rounds; r++) window.__readme[which](); }, [which, rounds]);
      return (mainThreadCpuMs(pid) - t0) / rounds;
    };
    out.cpu = { ours: await cpu('ours'), alone: await cpu('theirs') };
  }
  return out;
}

// The first rendering (and insertion) of the README in a fresh page.
async function firstRender(context, text) {
  const page = await context.newPage();
  try {
    await page.goto(ORIGIN + '/');
    return await page.evaluate(async (text) => {
      const { renderMarkdown } = await import('/markdown.js');
      const box = document.createElement('div');
      box.className = 'md';
      document.body.appendChild(box);
      const t0 = performance.now();
      box.innerHTML = renderMarkdown(text, 'o/r');
      return performance.now() - t0;
    }, text);
  } finally {
    await page.close();
  }
}

// The largest real README among the fixtures (release notes are smaller).
function largestReadme() {
  const files = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.md') && !f.includes('.release.'));
  const sizes = files.map((f) => [fs.statSync(path.join(FIXTURES, f)).size, f]).sort((a, b) => b[0] - a[0]);
  return { name: sizes[0][1], text: fs.readFileSync(path.join(FIXTURES, sizes[0][1]), 'utf8') };
}

async function main() {
  const readme = largestReadme();
  const { browser, context } = await pageBrowser();
  const alone = markdownItAlone();
  await context.route('**' + MD_ALONE, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: alone }));
  let failed = false;
  try {
    const openPage = async () => {
      const page = await context.newPage();
      page.setDefaultTimeout(0);
      await page.goto(ORIGIN + '/');
      await page.evaluate(async () => { Object.assign(window, await import('/markdown.js')); });
      await page.evaluate(`window.__inputs = (${inputs.toString()})()`);
      return page;
    };
    const only = process.argv[2] || '';
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    if ('largestReadme'.includes(only)) {
      const first = await firstRender(context, readme.text);
      const p = await openPage();
      const r = await measureReadme(browser, p, readme.text, README_ROUNDS);
      await p.close();
      const whole = r.render.map((x, i) => x + r.insert[i]);
      const ms = median(whole);
      const base = median(r.alone);
      const ratio = ms / base;
      const cpuRatio = r.cpu ? r.cpu.ours / r.cpu.alone : null;
      const tooSlow = (cpuRatio === null ? ratio : cpuRatio) > README_MAX_RATIO;
      if (tooSlow) failed = true;
      console.log(`  largest README ${readme.name}, ${readme.text.length} chars, ${README_ROUNDS} rounds: render ${median(r.render).toFixed(1)} + insert ` +
        `${median(r.insert).toFixed(1)} ms (medians); fastest round ${Math.min(...whole).toFixed(1)} ms; first rendering in a fresh page ${first.toFixed(1)} ms`);
      if (r.cpu) {
        console.log(`  CPU time of the page's main thread per round (${README_ROUNDS} rounds each): parse + sanitise + insert ${r.cpu.ours.toFixed(1)} ms, ` +
          `markdown-it alone ${r.cpu.alone.toFixed(1)} ms`);
      }
      console.log(`baseline: markdown-it alone on the same README ${base.toFixed(1)} ms (median), fastest ${Math.min(...r.alone).toFixed(1)} ms`);
      console.log(`markdown largestReadme (${readme.name}): parse + sanitise + insert ${ms.toFixed(1)} ms (median); ` +
        `ratio to markdown-it alone ${ratio.toFixed(2)}` + (cpuRatio === null ? ` (need <= ${README_MAX_RATIO})` : `, in CPU time ${cpuRatio.toFixed(2)} (need <= ${README_MAX_RATIO})`) +
        `; ${ms < README_LIMIT_MS ? 'under' : 'OVER'} ${README_LIMIT_MS} ms${tooSlow ? '  FAIL' : ''}`);
    }
    let page = await openPage();
    const names = (await page.evaluate(() => Object.keys(window.__inputs))).filter((k) => k === 'plain' || k.includes(only));
    // Median times of rendering and inserting the first `part` of an input; null when given up.
    const measure = async (name, part) => {
      let timer;
      const run = page.evaluate(([name, part, rounds]) => {
        const inp = window.__inputs[name];
        const kept = part < 1 ? Math.min(inp.text.length, window.MD_MAX_BYTES) : inp.text.length;
        const text = inp.text.slice(0, Math.round(kept * part));
        const box = document.createElement('div');
        box.className = 'md';
        document.body.appendChild(box);
        const render = [];
        const insert = [];
        for (let r = 0; r < rounds; r++) {
          // Another repository each round: every tag is sanitised afresh, as on a first view.
          const t0 = performance.now();
          const html = renderMarkdown(text, 'o/r' + r);
          const t1 = performance.now();
          box.innerHTML = html;
          insert.push(performance.now() - t1);
          render.push(t1 - t0);
          box.textContent = '';
        }
        box.remove();
        const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
        return { ms: median(render.map((r, i) => r + insert[i])), render: median(render), insert: median(insert), chars: text.length };
      }, [name, part, ROUNDS]);
      const gaveUp = new Promise((resolve) => { timer = setTimeout(() => resolve(null), GIVE_UP_MS); });
      const r = await Promise.race([run, gaveUp]);
      clearTimeout(timer);
      if (r) return r;
      run.catch(() => {});
      await page.close({ runBeforeUnload: false }).catch(() => {});
      page = await openPage();
      return null;
    };
    const res = {};
    for (const name of names) {
      const part = await measure(name, 1 / PART);
      const full = part ? await measure(name, 1) : null;
      res[name] = { full, part };
      console.log(`  ${name.padEnd(16)} ` + (full ? `${String(full.chars).padStart(8)} chars ${full.ms.toFixed(1).padStart(8)} ms, an eighth of it ` +
        `${part.ms.toFixed(1)} ms` : `gave up after ${GIVE_UP_MS / 1000} s`));
    }
    const base = res.plain.full.ms;
    const fmt = (r) => `${r.ms.toFixed(1)} ms (render ${r.render.toFixed(1)} + insert ${r.insert.toFixed(1)})`;
    console.log(`baseline: plain 1 MB README ${fmt(res.plain.full)}`);
    for (const [name, { full, part }] of Object.entries(res)) {
      if (!full) {
        failed = true;
        console.log(`markdown ${name}: gave up after ${GIVE_UP_MS} ms; ratio to the plain README more than ${(GIVE_UP_MS / base).toFixed(0)}  FAIL`);
        continue;
      }
      // Below a few milliseconds the timer's grain decides the growth, not the work.
      const growth = full.ms < MIN_MS_FOR_GROWTH ? 'too fast to tell' : (full.ms / part.ms).toFixed(2);
      const ratio = full.ms / base;
      const ok = ratio < MAX_RATIO;
      if (!ok) failed = true;
      console.log(`markdown ${name}: ${fmt(full)} for ${full.chars} chars;` +
        ` ratio to the plain README ${ratio.toFixed(2)} (need < ${MAX_RATIO});` +
        ` ratio to its first eighth ${growth} (linear ${PART}, quadratic ${PART * PART});` +
        ` ${full.ms < LIMIT_MS ? 'under' : 'OVER'} ${LIMIT_MS} ms${ok ? '' : '  FAIL'}`);
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
