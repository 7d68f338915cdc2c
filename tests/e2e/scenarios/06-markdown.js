// The Markdown renderer and its sanitiser in the real browser, as one table of cases, plus
// what every rendered case must satisfy whatever went in.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { webOnlyPage } = require('../lib/web-only');
const { cases } = require('../lib/markdown-cases');

const FIXTURES = path.join(__dirname, '..', '..', 'fixtures', 'markdown');

// Tags the renderer reads by itself when plainly written, beside near misses the browser must
// parse (bare or single-quoted values, references, no space between attributes).
const PLAIN_OR_NOT = [
  '<a href="docs/x.md" title="t">', '<A HREF="x.md" Title="T">', '<a href="x.md" href="javascript:alert(1)">',
  '<a href="javascript:alert(1)">', '<a\nhref="x.md"\ttitle="t"\n>', '<a href="#Intro">', '<a name="top">', '<a id="" name="n">',
  '<a href="x.md"title="y">', "<a href='x.md'>", '<a href=x.md>', '<a href="x.md?a=1&amp;b=2">', '<a href="&#106;avascript:alert(1)">',
  '<img src="a.png" alt="">', '<img src="a.png" alt=">" />', '<img src="javascript:x" alt="t">', '<img src="a.png"/>', '<img src = "a.png">',
  '<IMG SRC="a.png" onerror="alert(1)">', '<h2 id="x" align="center">', '<h3 align="middle" id="Why">', '<td align="right" colspan="2" rowspan="x">',
  '<th align="CENTER">', '<tr align="left">', '<tbody>', '<input type="checkbox" checked disabled>', '<input type="text" checked>',
  '<input type="checkbox" type="text">', '<details open>', '<br/>', '<hr width="50%">', '<ol start="3" type="a">',
  '<div class="markdown-alert markdown-alert-note">', '<div class="x" align="center">', '<p class="markdown-alert-title" style="x">',
  '<p\nalign="center">', '<table border="1" cellpadding="2" width="100%">', '<source srcset="a.png 1x">', '<span style="x">',
  '<picture><source srcset="a.png 1x, b.png 2x" media="(prefers-color-scheme: dark)"><img src="c.png"></picture>',
];

// Renders every case, inserts it into the page, then gives any smuggled handler every chance
// to run: images are loaded eagerly (and fail, nothing leaves the page) and the usual
// handler events are fired at every element.
async function renderAll(page, list) {
  return page.evaluate(async (list) => {
    const { renderMarkdown } = await import('/markdown.js');
    window.__xss = 0;
    const rendered = list.map((c) => renderMarkdown(c.md, c.repo || 'o/r', c.opts));
    const fetchedWhileSanitising = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => !n.startsWith(location.origin));
    const bad = [];
    // Even pasted into a larger page as text, a rendering stays inside its box: it closes
    // nothing it did not open, so the box and what follows it keep their places.
    list.forEach((c, i) => {
      const page = document.createElement('template');
      page.innerHTML = '<section><div class="md">' + rendered[i] + '</div><hr class="after"></section><p class="next"></p>';
      const section = page.content.firstElementChild;
      const loose = [...section.childNodes].filter((n) => !(n.nodeType === 1 && (n.matches('.md') || n.matches('.after'))));
      if (section.firstElementChild.className !== 'md' || loose.length || page.content.childNodes.length !== 2 ||
          page.content.lastChild.className !== 'next') {
        bad.push(c.name + ': reaches outside its box');
      }
    });
    const out = [];
    list.forEach((c, i) => {
      const box = document.createElement('div');
      box.className = 'md case';
      box.innerHTML = rendered[i];
      document.body.appendChild(box);
      out.push({ html: rendered[i], hrefs: [...box.querySelectorAll('a[href]')].map((a) => a.href) });
    });
    const boxes = [...document.querySelectorAll('.md.case')];
    const all = boxes.flatMap((b) => [...b.querySelectorAll('*')]);
    for (const img of all.filter((e) => e.tagName === 'IMG')) img.loading = 'eager';
    for (const el of all) {
      for (const type of ['error', 'load', 'mouseover', 'focus', 'toggle', 'animationstart', 'pointerenter']) {
        el.dispatchEvent(new Event(type));
      }
    }
    await new Promise((r) => setTimeout(r, 400));

    // Beyond the plain allow list only what GitHub's filter allows: the alert classes on div
    // and p, prefixed ids on headings, items and links, in-box fragments, srcset inside a
    // picture, and a disabled check box.
    const CLASSES = /^(markdown-alert markdown-alert-(note|tip|important|warning|caution)|markdown-alert-title)$/;
    for (const el of all) {
      for (const a of el.attributes) {
        if (/^on/i.test(a.name) || a.name === 'style') bad.push(el.tagName + ' has ' + a.name);
        if (a.name === 'class' && !(/^(DIV|P)$/.test(el.tagName) && CLASSES.test(a.value))) bad.push(el.tagName + ' class=' + a.value);
        if (a.name === 'id' && !(/^(H[1-6]|LI|A)$/.test(el.tagName) && a.value.startsWith('user-content-'))) bad.push(el.tagName + ' id=' + a.value);
        if ((a.name === 'href' || a.name === 'src') && !/^https?:\/\//i.test(a.value) &&
            !(a.name === 'href' && a.value.startsWith('#user-content-'))) bad.push(el.tagName + ' ' + a.name + '=' + a.value);
        if (a.name === 'srcset' && (el.tagName !== 'SOURCE' || el.parentElement.tagName !== 'PICTURE' ||
            a.value.split(/,\s+/).some((c) => !/^https?:\/\//i.test(c)))) bad.push(el.tagName + ' srcset=' + a.value);
      }
      if (!/^(A|P|DIV|SPAN|BR|HR|IMG|STRONG|B|EM|I|U|S|DEL|INS|SUB|SUP|KBD|CODE|PRE|BLOCKQUOTE|UL|OL|LI|DL|DT|DD|TABLE|THEAD|TBODY|TFOOT|TR|TD|TH|DETAILS|SUMMARY|PICTURE|SOURCE|FIGURE|FIGCAPTION|CENTER|H[1-6]|INPUT)$/.test(el.tagName)) {
        bad.push('element ' + el.tagName);
      }
      if (el.tagName === 'INPUT' && (el.type !== 'checkbox' || !el.disabled ||
          [...el.attributes].some((a) => !['type', 'disabled', 'checked'].includes(a.name)))) bad.push('input ' + el.outerHTML);
      if (el.tagName === 'A' && el.getAttribute('rel') !== 'noreferrer noopener') bad.push('a without rel');
    }
    for (const b of boxes) {
      const w = document.createTreeWalker(b, NodeFilter.SHOW_COMMENT);
      if (w.nextNode()) bad.push('comment survived');
    }
    const imgs = all.filter((e) => e.tagName === 'IMG');
    return {
      out, bad, xss: window.__xss, fetchedWhileSanitising,
      imgs: imgs.length, hiddenImgs: imgs.filter((e) => e.hidden).length,
    };
  }, list);
}

// One adversarial line per construct, far longer than any README: the renderer must come
// through them (a quadratic scan takes minutes here and trips the scenario's timeout) with
// the text intact, and the browser must not nest what it writes deeper than the bound.
async function renderAdversarial(page) {
  return page.evaluate(async () => {
    const { renderMarkdown, tagsToSpaces } = await import('/markdown.js');
    const { esc } = await import('/format.js');
    const lines = {
      images: '![a]('.repeat(25000), links: '[a]('.repeat(31250), labels: '[a'.repeat(62500) + ']',
      code: 'x' + '`'.repeat(62500) + 'a'.repeat(62500), bold: '**' + 'a*'.repeat(62500),
      tags: 'x' + '<a b="c" '.repeat(12500), scripts: 'x' + '<script </script '.repeat(7000),
    };
    const shape = {};
    // The text shown: every character of the line (emphasis may pair up the stars).
    const shown = (html) => { const t = document.createElement('template'); t.innerHTML = html; return t.content.textContent; };
    for (const [k, v] of Object.entries(lines)) {
      const html = renderMarkdown(v, 'o/r');
      shape[k] = k === 'bold' ? shown(html).replace(/\*/g, '') === v.replace(/\*/g, '') : html === '<p>' + esc(v.trim()).replace(/&#39;/g, "'") + '</p>';
    }
    shape.codeSpans = renderMarkdown('`a` '.repeat(30000), 'o/r') === '<p>' + '<code>a</code> '.repeat(30000).trimEnd() + '</p>';
    // What the README translation sends: every tag becomes a space, an unfinished one stays.
    const opens = '<'.repeat(125000);
    shape.tagsToSpaces = tagsToSpaces('a<b>c' + opens) === 'a c' + opens;

    const box = document.createElement('div');
    box.innerHTML = renderMarkdown('<b><div></b>'.repeat(20000) + '<span>'.repeat(20000) + '\n' + '- <div><td>x\n'.repeat(5000), 'o/r');
    let depth = 0;
    const walk = (el, d) => { depth = Math.max(depth, d); for (const c of el.children) walk(c, d + 1); };
    walk(box, 0);
    return { shape, depth };
  });
}

module.exports = [
  {
    name: 'markdown: allowed markup survives rebuilt, everything else is text or gone, nothing runs',
    async run(t) {
      const page = await webOnlyPage(t);
      const res = await renderAll(page, cases);
      for (let i = 0; i < cases.length; i++) {
        const c = cases[i];
        if (c.html !== undefined) assert.equal(res.out[i].html, c.html, c.name);
        if (c.href !== undefined) assert.deepEqual(res.out[i].hrefs, [c.href], c.name);
      }
      assert.deepEqual(res.bad, []);
      assert.equal(res.xss, 0, 'a payload ran');
      assert.equal(await page.evaluate(() => location.pathname), '/');
      // Sanitising parses each tag in an inert document: not one image was asked for.
      assert.deepEqual(res.fetchedWhileSanitising, []);
      // The images themselves failed (nothing leaves the page) and one listener hid them all.
      assert.ok(res.imgs > 20);
      assert.equal(res.hiddenImgs, res.imgs);
      assert.deepEqual(page.errors, []);
    },
  },
  {
    name: 'markdown: the tag cache is bounded and keyed by repository; pathological input stays fast',
    async run(t) {
      const page = await webOnlyPage(t);
      const r = await page.evaluate(async () => {
        const { renderMarkdown, renderRawHTML, tagCacheSize } = await import('/markdown.js');
        const many = Array.from({ length: 4100 }, (_, i) => '<img src="i' + i + '.png">').join('');
        renderRawHTML(many, 'o/r');
        const size = tagCacheSize();
        const samePlace = renderRawHTML('<img src="i1.png">', 'p/q');
        const times = {};
        const N = 200000;
        const inputs = {
          unclosedTags: '<a'.repeat(N / 2), unclosedQuote: '<a'.repeat(N / 2) + "'", unclosedImages: '!['.repeat(N / 2),
          unclosedLinks: '['.repeat(N), unclosedComments: '<!--'.repeat(N / 4), unclosedScripts: '<script>'.repeat(N / 8),
        };
        for (const [k, v] of Object.entries(inputs)) {
          const t0 = performance.now();
          renderMarkdown(v, 'o/r');
          times[k] = performance.now() - t0;
        }
        return { size, samePlace, times };
      });
      assert.ok(r.size <= 4000 && r.size > 0, 'cache size ' + r.size);
      assert.equal(r.samePlace, '<img src="https://raw.githubusercontent.com/p/q/HEAD/i1.png" loading="lazy" referrerpolicy="no-referrer">');
      // Quadratic scanning of 200,000 characters takes tens of seconds; linear takes well under one
      // on a quiet machine and a few on a crowded one (the bench judges the speed itself).
      for (const [k, ms] of Object.entries(r.times)) assert.ok(ms < 8000, k + ' took ' + Math.round(ms) + ' ms');
    },
  },
  {
    name: 'markdown: tags the renderer reads by itself come out as the browser\'s own parse of them gives',
    async run(t) {
      const page = await webOnlyPage(t);
      const docs = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.md'))
        .map((f) => ({ name: f, md: fs.readFileSync(path.join(FIXTURES, f), 'utf8'), opts: f.includes('.release.') ? { release: true, ref: 'v1' } : undefined }));
      const r = await page.evaluate(async ([tags, docs]) => {
        const { renderMarkdown, renderRawHTML, setTagParser } = await import('/markdown.js');
        const all = () => ({ tags: tags.map((raw) => renderRawHTML(raw, 'o/r', 'main')), docs: docs.map((d) => renderMarkdown(d.md, 'o/r', d.opts)) });
        const own = all();
        // Every tag through the browser's parser, alone in a template.
        setTagParser((raw) => {
          const box = document.createElement('template');
          box.innerHTML = raw;
          return box.content.firstElementChild;
        });
        try {
          return { own, parsed: all() };
        } finally {
          setTagParser(null);
        }
      }, [PLAIN_OR_NOT, docs]);
      PLAIN_OR_NOT.forEach((raw, i) => assert.equal(r.own.tags[i], r.parsed.tags[i], raw));
      docs.forEach((d, i) => assert.ok(r.own.docs[i] === r.parsed.docs[i], d.name + ' renders otherwise'));
      assert.deepEqual(page.outside, []);
    },
  },
  {
    name: 'markdown: long adversarial lines come through as text, and deep misnested tags stay shallow',
    async run(t) {
      const page = await webOnlyPage(t);
      const r = await renderAdversarial(page);
      for (const [k, ok] of Object.entries(r.shape)) assert.ok(ok, k + ' did not come out as its own text');
      assert.ok(r.depth <= 70, 'nested ' + r.depth + ' deep');
      assert.deepEqual(page.errors, []);
    },
  },
];
