// How closely the page renders real documents to GitHub: every file of tests/fixtures/markdown
// goes through the page's own pipeline in Chromium (parse, sanitise, insert into a Markdown
// box) and through cmark-gfm with GitHub's extensions (the reference; *.release.md as a release
// body, lines breaking as written). Both results are parsed by the same browser and compared by
// their counts of structural elements: a document's score is the sum over element kinds of the
// smaller count divided by the sum of the larger. Alerts, which cmark-gfm does not know, count
// as the quotes it makes of them, without their title line; links GitHub adds to #123 and @user
// in release bodies (cmark-gfm does not) are left out of the count. Exit status 1 when the
// mean is below MIN_MEAN or any document below MIN_ONE.
//   node bench/markdown_fidelity.js   (SLM_CHROMIUM picks the browser, SLM_BUILD the build folder)
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { pageBrowser, ORIGIN, ROOT } = require('./page_files');

const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'markdown');
const CMARK = process.env.SLM_CMARK || 'cmark-gfm';
const MIN_MEAN = 0.98;
const MIN_ONE = 0.90;
const REPO = 'o/r';

function reference(text, release) {
  const args = ['--unsafe', '-e', 'table', '-e', 'strikethrough', '-e', 'autolink', '-e', 'tasklist', '-e', 'footnotes'];
  if (release) args.push('--hardbreaks');
  return execFileSync(CMARK, args, { input: text, encoding: 'utf8', maxBuffer: 64 << 20 });
}

// In the page: counts of structural elements per kind, for our rendering and the reference.
function countBoth(docs) {
  const KINDS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'ul', 'ol', 'li', 'blockquote', 'pre', 'code', 'table', 'tr', 'th', 'td',
    'a', 'img', 'em', 'strong', 'del', 'hr', 'br', 'input', 'sup'];
  const count = (box, ours, repo) => {
    const n = {};
    for (const k of KINDS) n[k] = box.querySelectorAll(k).length;
    if (ours) {
      const alerts = box.querySelectorAll('div.markdown-alert');
      n.blockquote += alerts.length;
      n.p -= box.querySelectorAll('div.markdown-alert > p.markdown-alert-title').length;
      const gh = 'https://github.com/';
      n.a -= [...box.querySelectorAll('a[href]')].filter((a) => {
        const h = a.getAttribute('href');
        return (h.startsWith(gh + repo + '/issues/') && a.textContent.startsWith('#')) || (a.textContent.startsWith('@') && h === gh + a.textContent.slice(1));
      }).length;
    }
    return n;
  };
  return import('/markdown.js').then(({ renderMarkdown }) => docs.map((d) => {
    const mine = document.createElement('div');
    mine.className = 'md';
    mine.innerHTML = renderMarkdown(d.text, d.repo, d.release ? { release: true, ref: 'v1' } : undefined);
    const ref = document.createElement('template');
    ref.innerHTML = d.reference;
    const r = { ours: count(mine, true, d.repo), reference: count(ref.content, false, d.repo) };
    return r;
  }));
}

function score(ours, ref) {
  let same = 0;
  let all = 0;
  const off = [];
  for (const k of Object.keys(ref)) {
    same += Math.min(ours[k], ref[k]);
    all += Math.max(ours[k], ref[k]);
    if (ours[k] !== ref[k]) off.push(`${k} ${ours[k]}/${ref[k]}`);
  }
  return { score: all ? same / all : 1, off };
}

async function main() {
  const files = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.md')).sort();
  const docs = files.map((f) => {
    const text = fs.readFileSync(path.join(FIXTURES, f), 'utf8');
    const release = f.includes('.release.');
    return { name: f, text, release, repo: REPO, reference: reference(text, release) };
  });
  const { browser, context } = await pageBrowser();
  let failed = false;
  try {
    const page = await context.newPage();
    await page.goto(ORIGIN + '/');
    const counts = await page.evaluate(countBoth, docs.map(({ name, text, release, repo, reference: r }) => ({ name, text, release, repo, reference: r })));
    const scores = docs.map((d, i) => ({ name: d.name, ...score(counts[i].ours, counts[i].reference) }));
    for (const s of scores) {
      const bad = s.score < MIN_ONE;
      if (bad) failed = true;
      console.log(`  ${s.name.padEnd(32)} ${(s.score * 100).toFixed(1).padStart(6)} %` + (s.off.length ? '  (ours/reference: ' + s.off.join(', ') + ')' : '') + (bad ? '  FAIL' : ''));
    }
    const mean = scores.reduce((a, s) => a + s.score, 0) / scores.length;
    const worst = Math.min(...scores.map((s) => s.score));
    if (mean < MIN_MEAN) failed = true;
    console.log(`markdown fidelity: ${scores.length} documents, mean ${(mean * 100).toFixed(1)} % (need >= ${MIN_MEAN * 100} %),` +
      ` worst ${(worst * 100).toFixed(1)} % (need >= ${MIN_ONE * 100} %); ratio to cmark-gfm's structure ${mean.toFixed(3)}${failed ? '  FAIL' : ''}`);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
