// The page's Markdown renderer and sanitiser in node: everything but the one parse of a raw
// tag, which the browser's inert document does in the page (scenarios/06-markdown.js runs
// the whole table there). Here a tag parser is put in its place: exact for tags without
// attributes, or one that refuses every tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { renderMarkdown, renderRawHTML, setTagParser, tagCacheSize, tagsToSpaces } from '../../../src/server/web/markdown.js';
import { esc } from '../../../src/server/web/format.js';

const require = createRequire(import.meta.url);
const { cases } = require('../lib/markdown-cases.js');

const element = (name, attrs) => ({
  localName: name,
  hasAttribute: (a) => Object.prototype.hasOwnProperty.call(attrs, a),
  getAttribute: (a) => (Object.prototype.hasOwnProperty.call(attrs, a) ? attrs[a] : null),
});
// What the browser makes of a tag without attributes: the element of that name alone.
const BARE_TAG = /^<([A-Za-z][A-Za-z0-9-]*)\s*\/?>$/;
const bareParser = (raw) => {
  const m = BARE_TAG.exec(raw);
  return m ? element(m[1].toLowerCase(), {}) : null;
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

// Every tag-shaped piece of the source has no attributes: the bare parser is exact for it.
function onlyBareTags(md) {
  return (md.match(/<\/?[A-Za-z][^>]*>/g) || []).every((t) => /^<\/?[A-Za-z][A-Za-z0-9-]*\s*\/?>$/.test(t));
}

const VOID = new Set(['br', 'hr', 'img', 'source']);
// The open elements of html, innermost last; throws when a closing tag does not match.
function nesting(html) {
  const stack = [];
  let deepest = 0;
  for (const m of html.matchAll(/<(\/?)([a-z][a-z0-9]*)[^>]*>/g)) {
    const [, closing, name] = m;
    if (VOID.has(name)) continue;
    if (!closing) {
      stack.push(name);
      deepest = Math.max(deepest, stack.length);
    } else if (stack.pop() !== name) {
      throw new Error('</' + name + '> closes ' + (stack.length ? 'another element' : 'nothing'));
    }
  }
  return { open: stack, deepest };
}

test('table cases whose tags have no attributes render exactly as in the browser', () => {
  const chosen = cases.filter((c) => c.html !== undefined && onlyBareTags(c.md));
  assert.ok(chosen.length >= 30, 'only ' + chosen.length + ' cases');
  withParser(bareParser, () => {
    for (const c of chosen) assert.equal(renderMarkdown(c.md, c.repo || 'o/r'), c.html, c.name);
  });
});

test('with every tag refused, only the renderer\'s own markup is written, well nested', () => {
  const own = /^<\/?(p|ul|li|h[3-6]|hr|pre|code|strong|a|img)( (href|src|alt|rel|loading|referrerpolicy)="[^"<>]*")*>$/;
  withParser(refuseAll, () => {
    for (const c of cases) {
      const html = renderMarkdown(c.md, c.repo || 'o/r');
      for (const tag of html.match(/<[^>]*>/g) || []) assert.match(tag, own, c.name);
      // Nothing tag-like is left outside the tags: every other "<" was escaped.
      assert.equal(html.replace(/<[^>]*>/g, '').includes('<'), false, c.name);
      for (const m of html.matchAll(/ (href|src)="([^"]*)"/g)) assert.match(m[2], /^https?:\/\//, c.name);
      assert.deepEqual(nesting(html).open, [], c.name);
    }
  });
});

test('long adversarial lines come through as their own text, in linear time', () => {
  const lines = {
    images: '![a]('.repeat(25000), links: '[a]('.repeat(31250), labels: '[a'.repeat(62500) + ']',
    code: 'x' + '`'.repeat(62500) + 'a'.repeat(62500), bold: '**' + 'a*'.repeat(62500),
    tags: 'x' + '<a b="c" '.repeat(12500), scripts: 'x' + '<script </script '.repeat(7000),
    comments: '<!--'.repeat(50000), quotes: '<a'.repeat(100000) + "'",
  };
  for (const [name, line] of Object.entries(lines)) {
    const t0 = performance.now();
    const html = renderMarkdown(line, 'o/r');
    const ms = performance.now() - t0;
    if (name !== 'comments' && name !== 'quotes') assert.equal(html, '<p>' + esc(line) + '</p>', name);
    // Quadratic scanning of these takes tens of seconds; linear well under one.
    assert.ok(ms < 3000, name + ' took ' + Math.round(ms) + ' ms');
  }
  assert.equal(renderMarkdown('`a` '.repeat(30000), 'o/r'), '<p>' + '<code>a</code> '.repeat(30000) + '</p>');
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
  });
});

test('attributes of a parsed tag: allow-listed, in fixed order, addresses resolved or dropped', () => {
  const parsed = {
    '<a x>': element('a', { href: 'javascript:alert(1)', title: 't', onclick: 'x' }),
    '<img x>': element('img', { height: '20%', src: 'docs/a.png', alt: '"q"', style: 'x', width: '12px' }),
    '<td x>': element('td', { colspan: '2', rowspan: '99999', align: 'Evil' }),
    '<div x>': element('div', { align: 'center', id: 'i', class: 'c' }),
    '<iframe x>': element('iframe', { src: 'https://x.y/' }),
  };
  withParser((raw) => parsed[raw] || bareParser(raw), () => {
    assert.equal(renderRawHTML('<a x>', 'o/r'), '<a title="t" rel="noreferrer noopener">');
    assert.equal(renderRawHTML('<img x>', 'o/r'),
      '<img src="https://raw.githubusercontent.com/o/r/HEAD/docs/a.png" alt="&quot;q&quot;" height="20%" loading="lazy" referrerpolicy="no-referrer">');
    assert.equal(renderRawHTML('<table><tr><td x>', 'o/r'), '<table><tr><td colspan="2">');
    assert.equal(renderRawHTML('<td x>', 'o/r'), '', 'a cell outside a table');
    assert.equal(renderRawHTML('<div x>', 'o/r'), '<div align="center">');
    assert.equal(renderRawHTML('<iframe x>', 'o/r'), '');
  });
});
