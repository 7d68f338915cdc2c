// The page's Markdown renderer and sanitiser in node: everything but the one parse of a raw
// tag, which the browser's inert document does in the page (scenarios/06-markdown.js runs
// the whole table there). Here a small tag parser takes its place: exact for tags whose
// attributes are written plainly (as the Markdown parser writes its own), or one that
// refuses every tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { MD_MAX_BYTES, renderMarkdown, renderRawHTML, setTagParser, tagCacheSize, tagsToSpaces } from '../../../web/markdown.js';

const require = createRequire(import.meta.url);
const { cases } = require('../lib/markdown-cases.js');
const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'fixtures', 'markdown');

const element = (name, attrs) => ({
  localName: name,
  hasAttribute: (a) => Object.prototype.hasOwnProperty.call(attrs, a),
  getAttribute: (a) => (Object.prototype.hasOwnProperty.call(attrs, a) ? attrs[a] : null),
});
const ENTITIES = { amp: '&', quot: '"', lt: '<', gt: '>' };
const decode = (s) => s.replace(/&(#[xX][0-9a-fA-F]+|#\d+|[a-z]+);/g, (m, e) => {
  if (e[0] !== '#') return ENTITIES[e] !== undefined ? ENTITIES[e] : m;
  return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : Number(e.slice(1)));
});
// What the browser makes of a tag whose attributes are plain: double-quoted, single-quoted or
// bare values with character references, names in any case, the first of a repeated name.
const PLAIN_TAG = /^<([A-Za-z][A-Za-z0-9-]*)((?:\s+[A-Za-z-]+(?:="[^"]*"|='[^']*'|=[^\s"'<>=`]+)?)*)\s*\/?>$/;
const plainParser = (raw) => {
  const m = PLAIN_TAG.exec(raw);
  if (!m) return null;
  const attrs = {};
  for (const a of m[2].matchAll(/([A-Za-z-]+)(?:="([^"]*)"|='([^']*)'|=([^\s"'<>=`]+))?/g)) {
    const name = a[1].toLowerCase();
    if (!(name in attrs)) attrs[name] = decode(a[2] ?? a[3] ?? a[4] ?? '');
  }
  return element(m[1].toLowerCase(), attrs);
};
const refuseAll = () => null;

function withParser(parser, fn) {
  setTagParser(parser);
  try {
    return fn();
  } finally {
    setTagParser(null);
  }
}

// Every tag-shaped piece of the source is plain, with no reference the stand-in cannot read.
function onlyPlainTags(md) {
  return (md.match(/<\/?[A-Za-z][^>]*>/g) || []).every((t) => t[1] === '/' || (PLAIN_TAG.test(t) && !/&(?!amp;|quot;|lt;|gt;|#)/.test(t)));
}

const VOID = new Set(['br', 'hr', 'img', 'source', 'input']);
// Throws when a closing tag closes an element the text did not open; implied ends (an item
// ended by the next) are the browser's, so a closer may pass over open elements.
function closesOnlyItsOwn(html) {
  const stack = [];
  for (const m of html.matchAll(/<(\/?)([a-z][a-z0-9]*)[^>]*>/g)) {
    const [, closing, name] = m;
    if (VOID.has(name)) continue;
    if (!closing) stack.push(name);
    else if (stack.lastIndexOf(name) < 0) throw new Error('</' + name + '> closes nothing');
    else stack.length = stack.lastIndexOf(name);
  }
}

const ALLOWED = {
  a: ['href', 'title', 'id', 'rel'], img: ['src', 'alt', 'title', 'width', 'height', 'loading', 'referrerpolicy'],
  source: ['src', 'srcset', 'type', 'media'], p: ['align', 'class'], div: ['align', 'class'], center: ['align'],
  table: ['align', 'border', 'cellpadding', 'cellspacing', 'width'], tr: ['align'], td: ['align', 'colspan', 'rowspan'],
  th: ['align', 'colspan', 'rowspan'], ol: ['start', 'type'], ul: ['type'], li: ['id'], details: ['open'], blockquote: ['cite'],
  hr: ['width'], input: ['type', 'disabled', 'checked'],
};
for (const h of ['h1', 'h2', 'h3', 'h4', 'h5', 'h6']) ALLOWED[h] = ['align', 'id'];
const TAGS = new Set(Object.keys(ALLOWED).concat(['br', 'span', 'strong', 'b', 'em', 'i', 'u', 's', 'del', 'ins', 'sub', 'sup',
  'kbd', 'code', 'pre', 'dl', 'dt', 'dd', 'thead', 'tbody', 'tfoot', 'summary', 'picture', 'figure', 'figcaption']));

test('table cases whose tags are plain render exactly as in the browser', () => {
  const chosen = cases.filter((c) => c.html !== undefined && onlyPlainTags(c.md));
  assert.ok(chosen.length >= 50, 'only ' + chosen.length + ' cases');
  withParser(plainParser, () => {
    for (const c of chosen) assert.equal(renderMarkdown(c.md, c.repo || 'o/r', c.opts), c.html, c.name);
  });
});

test('every case and every real document: only allow-listed markup, addresses kept in bounds, nothing tag-like left', () => {
  const docs = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.md'))
    .map((f) => ({ name: f, md: fs.readFileSync(path.join(FIXTURES, f), 'utf8'), opts: f.includes('.release.') ? { release: true, ref: 'v1' } : undefined }));
  for (const parser of [plainParser, refuseAll]) {
    withParser(parser, () => {
      for (const c of cases.concat(docs)) {
        const html = renderMarkdown(c.md, c.repo || 'o/r', c.opts);
        for (const tag of html.match(/<[^>]*>/g) || []) {
          const m = /^<\/?([a-z0-9]+)((?: [a-z]+(?:="[^"<>]*")?)*)>$/.exec(tag);
          assert.ok(m && TAGS.has(m[1]), c.name + ': ' + tag);
          for (const a of m[2].matchAll(/ ([a-z]+)(?:="([^"]*)")?/g)) {
            assert.ok((ALLOWED[m[1]] || []).includes(a[1]), c.name + ': ' + tag);
            const v = decode(a[2] || '');
            if (a[1] === 'src' || a[1] === 'srcset') assert.match(v, /^https?:\/\//, c.name);
            if (a[1] === 'href') assert.match(v, /^(https?:\/\/|#user-content-)/, c.name);
            if (a[1] === 'id') assert.match(v, /^user-content-/, c.name);
            if (a[1] === 'class') assert.match(v, /^(markdown-alert markdown-alert-(note|tip|important|warning|caution)|markdown-alert-title)$/, c.name);
            if (a[1] === 'type' && m[1] === 'input') assert.equal(v, 'checkbox', c.name);
          }
        }
        // Every other "<" was escaped.
        assert.equal(html.replace(/<[^>]*>/g, '').includes('<'), false, c.name);
        closesOnlyItsOwn(html);
        if (parser === refuseAll) assert.equal(/<(?!br>)[a-z]/.test(html), false, c.name + ': a refused tag was written');
      }
    });
  }
});

// The text a rendering shows.
const shown = (html) => decode(html.replace(/<[^>]*>/g, ''));

test('long adversarial lines come through as their own text, in linear time', () => {
  const lines = {
    images: '![a]('.repeat(25000), links: '[a]('.repeat(31250), labels: '[a'.repeat(62500) + ']',
    code: 'x' + '`'.repeat(62500) + 'a'.repeat(62500), bold: '**' + 'a*'.repeat(62500),
    tags: 'x' + '<a b="c" '.repeat(12500), scripts: 'x' + '<script </script '.repeat(7000),
    comments: '<!--'.repeat(50000), quotes: '<a'.repeat(100000) + "'",
  };
  withParser(plainParser, () => {
    for (const [name, line] of Object.entries(lines)) {
      const t0 = performance.now();
      const html = renderMarkdown(line, 'o/r');
      const ms = performance.now() - t0;
      // Emphasis may pair up the stars; every other character stays.
      if (name === 'bold') assert.equal(shown(html).replace(/\*/g, ''), line.replace(/\*/g, ''), name);
      else assert.equal(shown(html), line.trim(), name);
      // Quadratic scanning of these takes minutes; linear a second or two on a busy machine.
      assert.ok(ms < 10000, name + ' took ' + Math.round(ms) + ' ms');
    }
    assert.equal(renderMarkdown('`a` '.repeat(30000), 'o/r'), '<p>' + '<code>a</code> '.repeat(30000).trimEnd() + '</p>');
  });
  const opens = '<'.repeat(125000);
  assert.equal(tagsToSpaces('a<b>c' + opens), 'a c' + opens);
});

test('the tag cache is bounded and keyed by repository', () => {
  const img = (raw) => element('img', { src: /src="([^"]*)"/.exec(raw)[1] });
  withParser(img, () => {
    renderRawHTML(Array.from({ length: 4100 }, (_, i) => '<img src="i' + i + '.png">').join(''), 'o/r');
    assert.ok(tagCacheSize() > 0 && tagCacheSize() <= 4000, 'cache size ' + tagCacheSize());
    assert.equal(renderRawHTML('<img src="i1.png">', 'p/q'),
      '<img src="https://raw.githubusercontent.com/p/q/HEAD/i1.png" loading="lazy" referrerpolicy="no-referrer">');
    assert.equal(renderRawHTML('<img src="i1.png">', 'p/q', 'v2.0'),
      '<img src="https://raw.githubusercontent.com/p/q/v2.0/i1.png" loading="lazy" referrerpolicy="no-referrer">');
  });
});

test('attributes of a parsed tag: allow-listed, in fixed order, addresses resolved or dropped', () => {
  const parsed = {
    '<a x>': element('a', { href: 'javascript:alert(1)', title: 't', onclick: 'x' }),
    '<img x>': element('img', { height: '20%', src: 'docs/a.png', alt: '"q"', style: 'x', width: '12px' }),
    '<td x>': element('td', { colspan: '2', rowspan: '99999', align: 'Evil' }),
    '<div x>': element('div', { align: 'center', id: 'i', class: 'c' }),
    '<iframe x>': element('iframe', { src: 'https://x.y/' }),
    '<h2 x>': element('h2', { id: 'user-content-a', class: 'markdown-alert-title', onclick: 'x' }),
    '<input x>': element('input', { type: ' CheckBox ', checked: '', name: 'n', onclick: 'x' }),
    '<input y>': element('input', { type: 'submit' }),
    '<img y>': element('img', { src: 'data:image/png;base64,AA', alt: '<b>x</b>' }),
  };
  withParser((raw) => parsed[raw] || plainParser(raw), () => {
    assert.equal(renderRawHTML('<a x>', 'o/r'), '<a title="t" rel="noreferrer noopener">');
    assert.equal(renderRawHTML('<img x>', 'o/r'),
      '<img src="https://raw.githubusercontent.com/o/r/HEAD/docs/a.png" alt="&quot;q&quot;" height="20%" loading="lazy" referrerpolicy="no-referrer">');
    assert.equal(renderRawHTML('<table><tr><td x>', 'o/r'), '<table><tr><td colspan="2">');
    assert.equal(renderRawHTML('<td x>', 'o/r'), '', 'a cell outside a table');
    assert.equal(renderRawHTML('<div x>', 'o/r'), '<div align="center">');
    assert.equal(renderRawHTML('<iframe x>', 'o/r'), '');
    assert.equal(renderRawHTML('<h2 x>', 'o/r'), '<h2 id="user-content-a">', 'an id already prefixed is not prefixed again');
    assert.equal(renderRawHTML('<input x><input y>', 'o/r'), '<input type="checkbox" disabled checked>');
    assert.equal(renderRawHTML('<img y>', 'o/r'), '&lt;b&gt;x&lt;/b&gt;', 'a refused image shows its text');
  });
});

test('addresses resolve against the README\'s or the release\'s ref, as GitHub links them', () => {
  const table = [
    ['[a](docs/a.md#x)', undefined, 'https://github.com/o/r/blob/HEAD/docs/a.md#x'],
    ['[a](/docs/a.md)', { ref: 'main' }, 'https://github.com/o/r/blob/main/docs/a.md'],
    ['[a](../b.md?plain=1)', { ref: 'v1.0' }, 'https://github.com/o/r/blob/v1.0/../b.md?plain=1'],
    ['![a](img/x.png#frag)', { ref: 'v1.0', release: true }, 'https://raw.githubusercontent.com/o/r/v1.0/img/x.png'],
    ['![a](x.png)', { ref: 'release/2.0 #1' }, 'https://raw.githubusercontent.com/o/r/release/2.0%20%231/x.png'],
    ['<a href="CHANGES.md">a</a>', { ref: 'v3' }, 'https://github.com/o/r/blob/v3/CHANGES.md'],
    ['[a](https://example.com/x)', { ref: 'v3' }, 'https://example.com/x'],
  ];
  withParser(plainParser, () => {
    for (const [md, opts, want] of table) {
      const m = / (?:href|src)="([^"]*)"/.exec(renderMarkdown(md, 'o/r', opts));
      assert.equal(m && decode(m[1]), want, md);
    }
  });
});

// Long text in UTF-8: Chinese takes three bytes a character, so the cut goes by bytes.
test('input over 256 KiB is cut before its last whole block, with a note and the link to the full text', () => {
  const para = (i) => '第 ' + i + ' 段：发布说明里的一段很长的中文文字，用来把文档撑到上限以上。'.repeat(8);
  const blocks = [];
  for (let i = 0; Buffer.byteLength(blocks.join('\n\n')) < MD_MAX_BYTES + 20000; i++) {
    blocks.push(i % 7 === 3 ? '```\ncode ' + i + '\n\nmore code\n```' : para(i));
  }
  const text = blocks.join('\n\n');
  withParser(plainParser, () => {
    const html = renderMarkdown(text, 'o/r', { moreUrl: 'https://github.com/o/r#readme' });
    const body = html.slice(0, html.lastIndexOf('\n'));
    const note = html.slice(html.lastIndexOf('\n') + 1);
    assert.equal(note, '<p>内容过长，已截断显示；<a href="https://github.com/o/r#readme" rel="noreferrer noopener">在 GitHub 上查看全文</a></p>');
    // Whole blocks only, the last of them complete, and as much as fits.
    const shownParas = body.match(/<p>[^<]*<\/p>/g);
    for (const p of shownParas) assert.ok(blocks.includes(p.slice(3, -4)), 'a paragraph was cut');
    assert.equal((body.match(/<pre>/g) || []).length, (body.match(/<\/pre>/g) || []).length);
    assert.ok(Buffer.byteLength(body) > MD_MAX_BYTES - 20000 && shown(body).length < text.length);
    assert.equal(renderMarkdown(text.slice(0, 80000), 'o/r').includes('内容过长'), false, 'under the limit in bytes');
  });
});

// Excerpts of real documents (tests/fixtures/markdown); the expected block structure is
// cmark-gfm's with GitHub's extensions, written down as the sequence of opening tags.
const REAL = [
  { name: 'nodejs-20 release: anchors, headings, nested commit lists', file: 'nodejs-20.release.md', lines: [0, 14], opts: { release: true, ref: 'v20.19.0' },
    blocks: 'p h2 p h3 ul li li li li li li' },
  { name: 'nzh README (Chinese): tables and code', file: 'nzh.readme.md', lines: [0, 60],
    blocks: 'h1 p ul li li li li li li h2 pre h2 pre blockquote p h2 pre h2 h3 p ul li li p ul li li li li li pre' },
  { name: 'pinyin-pro README (Chinese): centred HTML head, badges, lists', file: 'pinyin-pro.readme.md', lines: [0, 40],
    blocks: 'p p h3 p p h3 ul li li li li li li li li h3 p pre p pre' },
  { name: 'nodejs BUILDING: table with footnotes', file: 'nodejs-building.md', lines: [96, 140],
    blocks: 'p p table tr th th th th th tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td tr td td td td td ol li p li p li p' },
  { name: 'openssl NEWS: hard-wrapped nested items', file: 'openssl.news.md', lines: [0, 40],
    blocks: 'h1 p h2 ul li li li li li li li h2 h3 p p ul li p li p li p li p' },
];
const BLOCKS = /<(h[1-6]|p|ul|ol|li|blockquote|pre|table|tr|th|td|hr|details|summary)\b/g;

test('excerpts of real documents have the structure GitHub gives them', () => {
  withParser(plainParser, () => {
    for (const c of REAL) {
      const text = fs.readFileSync(path.join(FIXTURES, c.file), 'utf8').split('\n').slice(c.lines[0], c.lines[1]).join('\n');
      const html = renderMarkdown(text, 'o/r', c.opts);
      const structure = [...html.matchAll(BLOCKS)].map((m) => m[1]).join(' ');
      assert.equal(structure, c.blocks, c.name);
    }
  });
});
