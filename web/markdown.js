/* Markdown rendering and sanitising: pure functions, no page state.
 *
 * Release notes and READMEs are written by strangers and shown inside the page. markdown-it
 * (CommonMark with GitHub's tables, strikethrough, autolinks, footnotes, task lists and
 * alerts) turns them into HTML, and that HTML, raw tags included, goes through the
 * allow-list sanitiser below: every tag is rebuilt from an inert parse with only listed
 * attributes, text between tags is re-escaped, and nothing else of the parser's output
 * reaches the page. Scripts, styles and comments are cut from the rendered HTML, where code
 * spans and blocks are already escaped text, never from the Markdown source.
 *
 * The build bundles this module with markdown-it into the file the page loads (esbuild, run
 * by CMake); node loads it as it is. The one use of the DOM is the inert document that
 * parses a single tag; setTagParser replaces it (node has none), and nothing here touches
 * the DOM at import.
 */
import MarkdownIt from 'markdown-it';
import footnote from 'markdown-it-footnote';
import { esc, GITHUB_WEB } from './format.js';

const MD_RAW_HOST = 'https://raw.githubusercontent.com';
// Longer input is cut at a block boundary before parsing, with a note linking the full text.
export const MD_MAX_BYTES = 256 * 1024;
const MD_CUT_NOTE = '内容过长，已截断显示；';
const MD_CUT_LINK = '在 GitHub 上查看全文';
// In-page anchors, as GitHub prefixes every id a document brings.
const MD_ID_PREFIX = 'user-content-';

const MD_ALLOW_TAGS = new Set([
  'a', 'p', 'div', 'span', 'br', 'hr', 'img', 'strong', 'b', 'em', 'i', 'u', 's', 'del', 'ins',
  'sub', 'sup', 'kbd', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'table',
  'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'details', 'summary', 'picture', 'source', 'figure',
  'figcaption', 'center', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'input',
]);

// Allowed attributes per element, in the order they are written out.
const MD_ATTR_RULES = {
  a: ['href', 'title', 'id'],
  img: ['src', 'alt', 'title', 'width', 'height'],
  source: ['src', 'srcset', 'type', 'media'],
  p: ['align', 'class'], div: ['align', 'class'], center: ['align'],
  h1: ['align', 'id'], h2: ['align', 'id'], h3: ['align', 'id'], h4: ['align', 'id'], h5: ['align', 'id'], h6: ['align', 'id'],
  table: ['align', 'border', 'cellpadding', 'cellspacing', 'width'],
  tr: ['align'],
  td: ['align', 'colspan', 'rowspan'], th: ['align', 'colspan', 'rowspan'],
  ol: ['start', 'type'],
  ul: ['type'],
  li: ['id'],
  details: ['open'],
  blockquote: ['cite'],
  hr: ['width'],
};

const MD_NUMERIC_ATTRS = new Set(['colspan', 'rowspan', 'start', 'width', 'height', 'border', 'cellpadding', 'cellspacing']);
const MD_ALIGN_VALUES = new Set(['left', 'center', 'right', 'justify', 'top', 'middle', 'bottom']);
const MD_ALERTS = { note: '说明', tip: '提示', important: '重要', warning: '警告', caution: '注意' };
// The only classes kept: the alert box and its title, which the page's styles draw.
const MD_CLASSES = {
  div: new Set(Object.keys(MD_ALERTS).map((k) => 'markdown-alert markdown-alert-' + k)),
  p: new Set(['markdown-alert-title']),
};
// Rebuilt tags, per place (repository, ref, inside a picture or not) a map from raw tag to
// rebuilt tag, MD_TAG_CACHE_MAX of them in all.
const MD_TAG_CACHE_MAX = 4000;
const mdTagCache = new Map();
let mdTagCount = 0;
let mdInertDoc = null;
let parseTag = parseTagElement;

function encodeRef(ref) {
  return String(ref || 'HEAD').split('/').map(encodeURIComponent).join('/');
}

// Completes an address written in a document against the repository at `ref` (a README's
// branch or HEAD, a release's tag); '' when rejected. An in-page fragment becomes the
// prefixed id it points at; images never take one.
function resolveRepoURL(addr, repo, kind, ref) {
  let s = String(addr === undefined || addr === null ? '' : addr).trim();
  if (!s) return '';
  if (/^https?:\/\//i.test(s)) return s;
  if (s.startsWith('//')) return 'https:' + s;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(s)) return '';
  if (s[0] === '#') {
    if (kind === 'img' || s.length < 2) return '';
    let frag = s.slice(1);
    try { frag = decodeURIComponent(frag); } catch (e) { /* kept as written */ }
    return '#' + prefixedId(frag);
  }
  if (!repo) return '';
  if (s.startsWith('./')) s = s.slice(2);
  s = s.replace(/^\/+/, '');
  const hash = s.indexOf('#');
  let frag = '';
  if (hash >= 0) {
    frag = s.slice(hash);
    s = s.slice(0, hash);
  }
  if (!s) return '';
  return kind === 'img' ? MD_RAW_HOST + '/' + repo + '/' + encodeRef(ref) + '/' + s
    : GITHUB_WEB + '/' + repo + '/blob/' + encodeRef(ref) + '/' + s + frag;
}

function prefixedId(v) {
  const s = String(v).trim();
  return s.startsWith(MD_ID_PREFIX) ? s : MD_ID_PREFIX + s;
}

function attrValueOK(name, value) {
  const v = String(value).trim();
  if (name === 'align') return MD_ALIGN_VALUES.has(v.toLowerCase());
  if (MD_NUMERIC_ATTRS.has(name)) return /^\d{1,4}%?$/.test(v);
  return true;
}

// A srcset with every address completed as an image; candidates that fail are left out.
function resolveSrcset(value, repo, ref) {
  const out = [];
  for (const part of String(value).trim().split(/,\s+/)) {
    const m = /^(\S+)(\s+\d+(?:\.\d+)?[wx])?\s*$/.exec(part.trim().replace(/,$/, ''));
    if (!m) continue;
    const url = resolveRepoURL(m[1], repo, 'img', ref);
    if (/^https?:\/\//i.test(url)) out.push(url + (m[2] ? ' ' + m[2].trim() : ''));
  }
  return out.join(', ');
}

function mdStripMarkers(s) {
  const t = String(s === undefined || s === null ? '' : s);
  return t.indexOf('\u0001') < 0 && t.indexOf('\u0002') < 0 ? t : t.replace(/[\u0001\u0002]/g, '');
}

function isTagNameStart(c) { return (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }
function isTagNameChar(c) { return isTagNameStart(c) || (c >= 48 && c <= 57) || c === 45; }

// Collects every tag-shaped substring ("<", optional "/", a name, then anything but ">"
// and quotes or whole quoted parts, then ">") in `tags`, each with the text before it, and
// returns the text after the last. Not a regular
// expression: each unfinished tag would send it to the end of the text, quadratic over a
// long run of them. Here no stretch is read more than twice. From a point outside quotes
// the scan goes the same way whatever tag it belongs to, so a quote met by a scan that
// failed fails every later scan too; after a quoted part the scan reads up to the next
// quote or ">" (stretches that never overlap); and from the names' ends, which only grow,
// the first quote or ">" is looked up again only once passed.
function extractTags(text, tags) {
  const s = text;
  const n = s.length;
  const firstStop = (j) => {
    for (; j < n; j++) {
      const c = s.charCodeAt(j);
      if (c === 62 || c === 34 || c === 39) return j;
    }
    return -1;
  };
  let afterName = Infinity;  // the first stop at or after afterName is atStop (-1: none)
  let atStop = -1;
  // Quotes met outside quotes by a scan that found no end. A scan that found one goes on
  // after it, so its quotes are never met again.
  let deadQuote = null;
  // The end of the tag (the index after its ">") whose name ends at j, or -1.
  const tagEnd = (j) => {
    if (j < afterName || (atStop >= 0 && j > atStop)) {
      afterName = j;
      atStop = firstStop(j);
    }
    let k = atStop;
    let met = null;
    let end = -1;
    while (k >= 0) {
      if (s.charCodeAt(k) === 62) { end = k + 1; break; }
      if (deadQuote && deadQuote[k]) break;
      (met || (met = [])).push(k);
      const q = s.indexOf(s[k], k + 1);
      if (q < 0) break;
      k = firstStop(q + 1);
    }
    if (end < 0 && met) {
      if (!deadQuote) deadQuote = new Uint8Array(n);
      for (const m of met) deadQuote[m] = 1;
    }
    return end;
  };
  let last = 0;
  let i = s.indexOf('<');
  while (i >= 0) {
    let j = i + 1;
    const closing = s.charCodeAt(j) === 47;
    if (closing) j++;
    let end = -1;
    if (isTagNameStart(s.charCodeAt(j))) {
      const nameStart = j;
      while (isTagNameChar(s.charCodeAt(j))) j++;
      end = tagEnd(j);
      if (end >= 0) {
        tags.push({ before: s.slice(last, i), raw: s.slice(i, end), name: s.slice(nameStart, j).toLowerCase(), closing: closing });
        last = end;
      }
    }
    i = s.indexOf('<', end > 0 ? end : i + 1);
  }
  return s.slice(last);
}


const MD_VOID_TAGS = new Set(['br', 'hr', 'img', 'source', 'input']);
const MD_MAX_OPEN = 64;
const MD_TABLE_PARTS = new Set(['table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th']);
// Allowed elements that the browser's parser treats as blocks ("special") when it looks for
// an element to close.
const MD_SPECIAL = ['blockquote', 'center', 'details', 'dd', 'div', 'dl', 'dt', 'figcaption', 'figure', 'h1', 'h2',
  'h3', 'h4', 'h5', 'h6', 'li', 'ol', 'p', 'pre', 'summary', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul'];
const MD_CELL_SCOPE = ['table', 'td', 'th'];
// Opening these ends an open p, as in the browser.
const MD_ENDS_P = new Set(['p', 'div', 'ul', 'ol', 'dl', 'dt', 'dd', 'li', 'table', 'blockquote', 'details',
  'summary', 'figure', 'figcaption', 'center', 'pre', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
// Opening one of these ends the nearest open element named in `ends`, unless one named in
// `stops` comes first: what the browser's parser does at least.
const MD_ITEM_STOPS = MD_SPECIAL.filter((n) => n !== 'div' && n !== 'p');
const MD_IMPLIED_END = {
  li: { ends: ['li'], stops: MD_ITEM_STOPS },
  dt: { ends: ['dt', 'dd'], stops: MD_ITEM_STOPS },
  dd: { ends: ['dt', 'dd'], stops: MD_ITEM_STOPS },
  td: { ends: ['td', 'th'], stops: ['tr', 'table'] },
  th: { ends: ['td', 'th'], stops: ['tr', 'table'] },
  tr: { ends: ['tr'], stops: ['thead', 'tbody', 'tfoot', 'table'] },
  thead: { ends: ['thead', 'tbody', 'tfoot'], stops: ['table'] },
  tbody: { ends: ['thead', 'tbody', 'tfoot'], stops: ['table'] },
  tfoot: { ends: ['thead', 'tbody', 'tfoot'], stops: ['table'] },
};

// The elements the text itself opened, through one rendering, nested as the browser will
// nest them or deeper, never shallower. A closing tag with no such element open is dropped:
// it could only close markup around the text. A closing tag for an element under others
// closes those first, and whatever is still open at the end is closed, so what is written
// is always properly nested. No more than MD_MAX_OPEN elements are open at once: for many
// tags the browser's parser does work in proportion to that depth, and deep or misnested
// input (such as "<b><div></b>" repeated) would make inserting the result quadratic.
function mdNesting() {
  const stack = [];
  const count = new Map();  // open elements per name, so that most searches end at once
  // Index of the nearest open element named in `names`, not looking past `stops`; -1 for none.
  const find = (names, stops) => {
    if (!names.some((n) => count.get(n) > 0)) return -1;
    for (let k = stack.length - 1; k >= 0; k--) {
      if (names.includes(stack[k])) return k;
      if (stops.includes(stack[k])) return -1;
    }
    return -1;
  };
  // End tags for the open elements from index k up, innermost first.
  const closeFrom = (k) => {
    let out = '';
    while (stack.length > k) {
      const name = stack.pop();
      count.set(name, count.get(name) - 1);
      out += '</' + name + '>';
    }
    return out;
  };
  return {
    // Whether the opening tag may be written.
    open(name) {
      if (MD_VOID_TAGS.has(name)) return true;
      // Outside a table the browser ignores table parts.
      if (MD_TABLE_PARTS.has(name) && name !== 'table' && find(['table'], []) < 0) return false;
      // Elements the browser ends by itself here are forgotten, without end tags.
      const implied = MD_IMPLIED_END[name];
      if (implied) {
        const k = find(implied.ends, implied.stops);
        if (k >= 0) closeFrom(k);
      }
      if (MD_ENDS_P.has(name)) {
        const k = find(['p'], MD_CELL_SCOPE);
        if (k >= 0) closeFrom(k);
      }
      if (stack.length >= MD_MAX_OPEN) return false;
      stack.push(name);
      count.set(name, (count.get(name) || 0) + 1);
      return true;
    },
    // The end tags to write for a closing tag: none, or its own after those of the
    // elements still open inside it.
    close(name) {
      let stops = MD_CELL_SCOPE;
      if (MD_TABLE_PARTS.has(name)) stops = name === 'table' ? [] : ['table'];
      else if (name === 'li') stops = MD_CELL_SCOPE.concat(['ul', 'ol']);
      const k = find([name], stops);
      return k < 0 ? '' : closeFrom(k);
    },
    has(name) { return count.get(name) > 0; },
    // End tags for everything still open.
    closeAll() { return closeFrom(0); },
  };
}

// Where a tag is rebuilt: the repository and ref its addresses resolve against.
function mdPlace(repo, ref) {
  return { repo: repo || '', ref: ref || 'HEAD', caches: [null, null] };
}

function restoreTag(tag, place, nesting) {
  if (!tag || !MD_ALLOW_TAGS.has(tag.name)) return '';
  // The browser reads "</br>" as a line break.
  if (tag.closing) return tag.name === 'br' ? '<br>' : nesting.close(tag.name);
  const html = buildSafeTag(tag.raw, place, tag.name === 'source' && nesting.has('picture'));
  return html && nesting.open(tag.name) ? html : '';
}

// A tag written plainly, as the Markdown parser writes its own: a name, then attributes of
// letters, digits and hyphens, each bare or with a double-quoted value holding no "&", NUL or
// CR, separated by white space. The browser's tokenizer reads such a tag one way only: names
// in lower case, each value the text between its quotes, the first of a repeated name kept.
// That is the element-like value returned (null for any other tag, which the inert document
// parses); whatever is read goes through the same rebuilding as a parsed element.
const MD_PLAIN_TAG = /^<[A-Za-z][A-Za-z0-9]*((?:[\t\n\f ]+[A-Za-z][A-Za-z0-9-]*(?:="[^"&\0\r]*")?)*)[\t\n\f ]*\/?>$/;
const MD_PLAIN_ATTR = /[\t\n\f ]+([A-Za-z][A-Za-z0-9-]*)(?:="([^"&\0\r]*)")?/g;
function readPlainTag(raw, name) {
  const m = MD_PLAIN_TAG.exec(raw);
  if (!m) return null;
  const attrs = new Map();
  if (m[1]) {
    for (const a of m[1].matchAll(MD_PLAIN_ATTR)) {
      const k = a[1].toLowerCase();
      if (!attrs.has(k)) attrs.set(k, a[2] === undefined ? '' : a[2]);
    }
  }
  return {
    localName: name,
    hasAttribute: (k) => attrs.has(k),
    getAttribute: (k) => (attrs.has(k) ? attrs.get(k) : null),
  };
}

// The parsed element of one raw tag; table parts need their table around them to survive.
function parseTagElement(raw) {
  const m = /^<\/?([A-Za-z][A-Za-z0-9-]*)/.exec(raw);
  const name = m ? m[1].toLowerCase() : '';
  const plain = raw[1] !== '/' && readPlainTag(raw, name);
  if (plain) return plain;
  if (!mdInertDoc) mdInertDoc = document.implementation.createHTMLDocument('');
  const box = mdInertDoc.createElement('div');
  if (name === 'tr') {
    box.innerHTML = '<table><tbody>' + raw + '</tbody></table>';
    return box.querySelector('tr');
  }
  if (name === 'td' || name === 'th') {
    box.innerHTML = '<table><tbody><tr>' + raw + '</tr></tbody></table>';
    return box.querySelector(name);
  }
  if (name === 'thead' || name === 'tbody' || name === 'tfoot') {
    box.innerHTML = '<table>' + raw + '</table>';
    return box.querySelector(name);
  }
  box.innerHTML = raw;
  return box.firstElementChild;
}

function rebuildTag(el, place, inPicture) {
  if (!el) return '';
  const name = el.localName;
  if (!MD_ALLOW_TAGS.has(name)) return '';
  // Only the disabled check box of a task list item.
  if (name === 'input') {
    if (String(el.getAttribute('type') || '').trim().toLowerCase() !== 'checkbox') return '';
    return '<input type="checkbox" disabled' + (el.hasAttribute('checked') ? ' checked' : '') + '>';
  }
  let out = '<' + name;
  let src = '';
  for (const attr of MD_ATTR_RULES[name] || []) {
    let v = el.hasAttribute(attr) ? el.getAttribute(attr) : null;
    // An old-style named anchor is the same target as an id.
    if (attr === 'id' && v === null && name === 'a' && el.hasAttribute('name')) v = el.getAttribute('name');
    if (v === null) continue;
    if (attr === 'href' || attr === 'src') {
      v = resolveRepoURL(v, place.repo, name === 'a' ? 'link' : 'img', place.ref);
      if (!/^https?:\/\//i.test(v) && !(attr === 'href' && v.startsWith('#' + MD_ID_PREFIX))) continue;
      src = v;
    } else if (attr === 'srcset') {
      if (!inPicture) continue;
      v = resolveSrcset(v, place.repo, place.ref);
      if (!v) continue;
    } else if (attr === 'id') {
      if (!String(v).trim()) continue;
      v = prefixedId(v);
    } else if (attr === 'class') {
      v = String(v).trim().replace(/\s+/g, ' ');
      if (!MD_CLASSES[name].has(v)) continue;
    } else if (!attrValueOK(attr, v)) {
      continue;
    }
    out += ' ' + attr + '="' + esc(v) + '"';
  }
  if (name === 'a') out += ' rel="noreferrer noopener"';
  if (name === 'img') {
    // An image whose address was refused shows its text, as a refused link does.
    if (!src && el.hasAttribute('src') && el.getAttribute('alt')) return esc(el.getAttribute('alt'));
    out += ' loading="lazy" referrerpolicy="no-referrer"';
  }
  return out + '>';
}

// The cache of the tags rebuilt for a place.
function placeCache(place, inPicture) {
  const i = inPicture ? 1 : 0;
  if (place.caches[i]) return place.caches[i];
  const key = place.repo + '\u0000' + place.ref + '\u0000' + i;
  // Kept once it holds a tag.
  place.caches[i] = mdTagCache.get(key) || { key: key, tags: new Map() };
  return place.caches[i];
}

function cacheTag(cache, raw, out) {
  if (mdTagCount >= MD_TAG_CACHE_MAX) {
    mdTagCache.clear();
    mdTagCount = 0;
  }
  // New, or cleared away since the place took it (then it starts again, empty).
  if (mdTagCache.get(cache.key) !== cache) {
    cache.tags.clear();
    mdTagCache.set(cache.key, cache);
  }
  if (!cache.tags.has(raw)) mdTagCount++;
  cache.tags.set(raw, out);
  return out;
}

function buildSafeTag(raw, place, inPicture) {
  const cache = placeCache(place, inPicture);
  const hit = cache.tags.get(raw);
  if (hit !== undefined) return hit;
  let out = '';
  try {
    out = rebuildTag(parseTag(raw), place, inPicture);
  } catch (e) {
    out = '';
  }
  return cacheTag(cache, raw, out);
}

// Parses every allowed opening tag not yet cached in one go, each alone in a template of the
// inert document (where table parts need no table around them): one parse per document
// instead of one per tag. A tag that does not come out as its own template's first element
// of its name (the browser read its end elsewhere) is left to the parse of its own.
function prefetchTags(tags, place) {
  if (parseTag !== parseTagElement) return;
  const cache = placeCache(place, false);
  const todo = new Map();
  for (const t of tags) {
    if (t.closing || t.name === 'source' || !MD_ALLOW_TAGS.has(t.name)) continue;
    if (todo.has(t.raw) || cache.tags.has(t.raw)) continue;
    const plain = readPlainTag(t.raw, t.name);
    if (plain) cacheTag(cache, t.raw, rebuildTag(plain, place, false));
    else todo.set(t.raw, t);
  }
  if (todo.size < 2 || todo.size > MD_TAG_CACHE_MAX) return;
  try {
    if (!mdInertDoc) mdInertDoc = document.implementation.createHTMLDocument('');
    const box = mdInertDoc.createElement('div');
    box.innerHTML = [...todo.values()].map((t) => '<template>' + t.raw + '</template>').join('');
    const boxes = box.children;
    if (boxes.length !== todo.size) return;
    let i = 0;
    for (const t of todo.values()) {
      const b = boxes[i++];
      const el = b.localName === 'template' ? b.content.firstElementChild : null;
      if (el && el.localName === t.name) cacheTag(cache, t.raw, rebuildTag(el, place, false));
    }
  } catch (e) {
    // Each tag is parsed alone then.
  }
}

// Text between tags is HTML already (the parser's escaped text, or raw HTML as written):
// a "<" or ">" left in it becomes text, a character reference stays one, a bare "&" is
// written as "&amp;".
function escapeHTMLText(s) {
  if (!/[<>&]/.test(s)) return s;
  return s.replace(/&(?!#[0-9]{1,8};|#[xX][0-9A-Fa-f]{1,8};|[A-Za-z][A-Za-z0-9]{1,31};)/g, '&amp;')
    .replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Sanitises HTML: comments, scripts and styles cut whole, every tag rebuilt or dropped, the
// text between them escaped. `nesting` keeps what is written properly nested across calls.
function sanitizeHTML(html, place, nesting) {
  let text = mdStripMarkers(html);
  text = mdCutBlocks(text, /<!--/g, mdCommentEnd);
  text = mdCutBlocks(text, /<script\b/gi, mdEndTagEnd('script'));
  text = mdCutBlocks(text, /<style\b/gi, mdEndTagEnd('style'));
  const tags = [];
  const rest = extractTags(text, tags);
  prefetchTags(tags, place);
  let out = '';
  for (const t of tags) out += escapeHTMLText(t.before) + restoreTag(t, place, nesting);
  return out + escapeHTMLText(rest);
}

// Raw HTML from a document, sanitised alone (what the page's renderer does to every tag).
export function renderRawHTML(html, repo, ref) {
  return sanitizeHTML(html, mdPlace(repo, ref), mdNesting());
}

// Cuts every stretch from an opening match to the end of the next closing (both inclusive);
// closeEnd(text, from) gives the index after that closing, or -1. An opening without a
// closing after it ends the search: no later one can have one either.
function mdCutBlocks(text, openRe, closeEnd) {
  let out = '';
  let pos = 0;
  for (;;) {
    openRe.lastIndex = pos;
    const o = openRe.exec(text);
    if (!o) break;
    const end = closeEnd(text, o.index + o[0].length);
    if (end < 0) break;
    out += text.slice(pos, o.index);
    pos = end;
  }
  return out + text.slice(pos);
}

function mdCommentEnd(text, from) {
  const k = text.indexOf('-->', from);
  return k < 0 ? -1 : k + 3;
}

// The end of "</name" and anything up to the next ">". Not /<\/name[^>]*>/: with no ">"
// left that expression tries every later "</name" to the end of the text.
function mdEndTagEnd(name) {
  const re = new RegExp('</' + name, 'gi');
  return (text, from) => {
    re.lastIndex = from;
    const m = re.exec(text);
    if (!m) return -1;
    const gt = text.indexOf('>', re.lastIndex);
    return gt < 0 ? -1 : gt + 1;
  };
}

// GitHub's heading anchors: lower case, punctuation dropped, spaces as hyphens, repeats
// numbered from 1.
function slugify(text, seen) {
  const base = text.trim().toLowerCase().replace(/[^\p{L}\p{M}\p{N}\p{Pc}\- ]/gu, '').replace(/ /g, '-');
  const n = seen.get(base) || 0;
  seen.set(base, n + 1);
  return n ? base + '-' + n : base;
}

function headingIds(state) {
  const seen = new Map();
  const t = state.tokens;
  for (let i = 0; i + 1 < t.length; i++) {
    if (t[i].type !== 'heading_open') continue;
    const text = (t[i + 1].children || []).filter((c) => c.type === 'text' || c.type === 'code_inline').map((c) => c.content).join('');
    const slug = slugify(text, seen);
    if (slug) t[i].attrSet('id', MD_ID_PREFIX + slug);
  }
}

// "[ ]" or "[x]" opening a list item: a disabled check box, as GitHub shows it.
function taskLists(state) {
  const t = state.tokens;
  for (let i = 2; i < t.length; i++) {
    if (t[i].type !== 'inline' || t[i - 1].type !== 'paragraph_open' || t[i - 2].type !== 'list_item_open') continue;
    const first = (t[i].children || [])[0];
    const m = first && first.type === 'text' ? /^\[([ xX])\](?:[ \t]+|$)/.exec(first.content) : null;
    if (!m) continue;
    first.content = first.content.slice(m[0].length);
    const box = new state.Token('html_inline', '', 0);
    box.content = '<input type="checkbox" disabled' + (m[1] === ' ' ? '' : ' checked') + '> ';
    t[i].children.unshift(box);
  }
}

// "> [!NOTE]" alone on the first line of a top-level quote makes it an alert. The quote's
// own closing token is found by its level, so quotes nested inside stay whole.
const MD_ALERT_RE = /^\[!(note|tip|important|warning|caution)\][ \t]*(?:\n|$)/i;
function alerts(state) {
  const t = state.tokens;
  for (let i = 0; i + 2 < t.length; i++) {
    const open = t[i];
    if (open.type !== 'blockquote_open' || open.level !== 0 || t[i + 1].type !== 'paragraph_open' || t[i + 2].type !== 'inline') continue;
    const m = MD_ALERT_RE.exec(t[i + 2].content);
    if (!m) continue;
    let close = i + 3;
    while (close < t.length && !(t[close].type === 'blockquote_close' && t[close].level === open.level)) close++;
    const rest = t[i + 2].content.slice(m[0].length);
    if (close >= t.length || (!rest.trim() && close === i + 4)) continue;
    open.type = 'alert_open';
    open.tag = 'div';
    open.meta = m[1].toLowerCase();
    t[close].type = 'alert_close';
    t[close].tag = 'div';
    if (rest.trim()) t[i + 2].content = rest;
    else t.splice(i + 1, 3);
  }
}

// Column alignment as the attribute GitHub writes (the sanitiser keeps no styles).
function tableAlign(state) {
  for (const tok of state.tokens) {
    if (tok.type !== 'th_open' && tok.type !== 'td_open') continue;
    const m = /^text-align:(left|center|right)$/.exec(tok.attrGet('style') || '');
    if (!tok.attrs || !m) continue;
    tok.attrs = tok.attrs.filter((a) => a[0] !== 'style');
    tok.attrSet('align', m[1]);
  }
}

// Release notes: "#123" links to the repository's issue, "@user" to the profile, outside
// links and code only.
const MD_REF_RE = /(^|[^\w@/.#&-])(?:@([A-Za-z0-9](?:[A-Za-z0-9]|-(?=[A-Za-z0-9])){0,38})(?![\w/-])|#(\d+)(?!\w))/g;
function releaseRefs(state) {
  if (!state.env.release || !state.env.repo) return;
  const text = (t) => { const x = new state.Token('text', '', 0); x.content = t; return x; };
  for (const block of state.tokens) {
    if (block.type !== 'inline' || !block.children) continue;
    const out = [];
    let inLink = 0;
    for (const tok of block.children) {
      if (tok.type === 'link_open') inLink++;
      if (tok.type === 'link_close') inLink--;
      if (tok.type !== 'text' || inLink > 0 || !/[@#]/.test(tok.content)) {
        out.push(tok);
        continue;
      }
      const s = tok.content;
      let last = 0;
      MD_REF_RE.lastIndex = 0;
      for (let m = MD_REF_RE.exec(s); m; m = MD_REF_RE.exec(s)) {
        const at = m.index + m[1].length;
        const href = m[2] ? GITHUB_WEB + '/' + m[2] : GITHUB_WEB + '/' + state.env.repo + '/issues/' + m[3];
        if (at > last) out.push(text(s.slice(last, at)));
        const a = new state.Token('link_open', 'a', 1);
        a.attrs = [['href', href]];
        out.push(a, text(s.slice(at, MD_REF_RE.lastIndex)), new state.Token('link_close', 'a', -1));
        last = MD_REF_RE.lastIndex;
      }
      if (last === 0) out.push(tok);
      else if (last < s.length) out.push(text(s.slice(last)));
    }
    block.children = out;
  }
}

// GitHub strikes through text between single tildes too. They get a marker of their own, so
// that a single tilde pairs only with another single one, as there.
const MD_TILDE = 0x7e + 0x10000;
function singleTilde(state, silent) {
  if (silent || state.src.charCodeAt(state.pos) !== 0x7e) return false;
  const scanned = state.scanDelims(state.pos, true);
  if (scanned.length !== 1) return false;
  state.push('text', '', 0).content = '~';
  state.delimiters.push({ marker: MD_TILDE, length: 0, token: state.tokens.length - 1, end: -1, open: scanned.can_open, close: scanned.can_close });
  state.pos++;
  return true;
}

function singleTildePairs(state) {
  const lists = [state.delimiters].concat(state.tokens_meta.map((m) => m && m.delimiters).filter(Boolean));
  for (const list of lists) {
    for (const d of list) {
      if (d.marker !== MD_TILDE || d.end === -1) continue;
      Object.assign(state.tokens[d.token], { type: 's_open', tag: 's', nesting: 1, markup: '~', content: '' });
      Object.assign(state.tokens[list[d.end].token], { type: 's_close', tag: 's', nesting: -1, markup: '~', content: '' });
    }
  }
}

// GitHub links "www." addresses without a scheme too, trailing punctuation left out.
const MD_WWW = {
  validate(text, pos) {
    const m = /^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+(?:[/?#][^\s<]*)?/.exec(text.slice(pos, pos + 2048));
    if (!m) return 0;
    return m[0].replace(/[?!.,:*_~'")\]]+$/, '').length;
  },
  normalize(match) { match.url = 'http://' + match.url; },
};

let mdParser = null;
function markdownParser() {
  if (mdParser) return mdParser;
  const md = new MarkdownIt({ html: true, linkify: true });
  md.use(footnote);
  // Every address is the sanitiser's to judge: a refused one leaves the label, not the syntax.
  md.validateLink = () => true;
  md.linkify.add('www.', MD_WWW);
  md.inline.ruler.before('strikethrough', 'single_tilde', singleTilde);
  md.inline.ruler2.before('strikethrough', 'single_tilde', singleTildePairs);
  md.core.ruler.after('block', 'alerts', alerts);
  md.core.ruler.push('heading_ids', headingIds);
  md.core.ruler.push('task_lists', taskLists);
  md.core.ruler.push('table_align', tableAlign);
  md.core.ruler.push('release_refs', releaseRefs);
  const rules = md.renderer.rules;
  rules.s_open = () => '<del>';
  rules.s_close = () => '</del>';
  rules.alert_open = (tokens, idx) => '<div class="markdown-alert markdown-alert-' + tokens[idx].meta + '">\n' +
    '<p class="markdown-alert-title">' + MD_ALERTS[tokens[idx].meta] + '</p>\n';
  rules.alert_close = () => '</div>\n';
  // Footnote marks as GitHub writes them: the number alone, a numbered arrow back to each
  // further reference.
  rules.footnote_caption = (tokens, idx) => String(tokens[idx].meta.id + 1);
  rules.footnote_anchor = (tokens, idx, options, env, slf) => {
    const sub = tokens[idx].meta.subId;
    const id = slf.rules.footnote_anchor_name(tokens, idx, options, env, slf) + (sub > 0 ? ':' + sub : '');
    return ' <a href="#fnref' + id + '">↩' + (sub > 0 ? '<sup>' + (sub + 1) + '</sup>' : '') + '</a>';
  };
  rules.footnote_block_open = () => '<div>\n<ol>\n';
  rules.footnote_block_close = () => '</ol>\n</div>\n';
  mdParser = md;
  return md;
}

// The start of a text of more than MD_MAX_BYTES (UTF-8), cut before the last top-level block
// that fits, which may be unfinished; null when the whole text fits.
function cutToLimit(text) {
  if (text.length * 3 <= MD_MAX_BYTES) return null;
  let bytes = 0;
  let i = 0;
  for (; i < text.length; i++) {
    const c = text.charCodeAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c < 0xdc00 ? 4 : c >= 0xdc00 && c < 0xe000 ? 0 : 3;
    if (bytes > MD_MAX_BYTES) break;
  }
  if (i >= text.length) return null;
  let head = text.slice(0, i);
  const nl = head.lastIndexOf('\n');
  if (nl > 0) head = head.slice(0, nl);
  let start = -1;
  for (const t of markdownParser().parse(head, {})) if (t.level === 0 && t.map && t.nesting !== -1) start = t.map[0];
  if (start > 0) head = head.split('\n', start).join('\n');
  return head;
}

// A document as HTML for the page. opts: `ref` (the branch or tag relative addresses resolve
// against; HEAD by default), `release` (a release body: lines break as written, #123 and
// @user link), `moreUrl` (where the whole text is read when it had to be cut).
export function renderMarkdown(src, repo, opts) {
  const o = opts || {};
  const text = mdStripMarkers(src).replace(/\r\n?/g, '\n');
  if (!text.trim()) return '';
  const cut = cutToLimit(text);
  const md = markdownParser();
  md.set({ breaks: !!o.release });
  const place = mdPlace(repo, o.ref);
  const nesting = mdNesting();
  // Self-contained: pasted anywhere, the result neither closes nor swallows what follows it.
  let out = sanitizeHTML(md.render(cut === null ? text : cut, { repo: repo || '', release: !!o.release }), place, nesting)
    .replace(/\n$/, '') + nesting.closeAll();
  if (cut !== null) {
    const more = o.moreUrl || (repo ? GITHUB_WEB + '/' + repo : '');
    const link = more ? '<a href="' + esc(more) + '">' + MD_CUT_LINK + '</a>' : MD_CUT_LINK;
    out += '\n' + sanitizeHTML('<p>' + MD_CUT_NOTE + link + '</p>', place, mdNesting());
  }
  return out;
}

// How one raw tag becomes an element-like value ({ localName, hasAttribute, getAttribute },
// or null to drop it); null restores the inert document. Clears the tag cache.
export function setTagParser(fn) {
  parseTag = fn || parseTagElement;
  mdTagCache.clear();
  mdTagCount = 0;
}

export function tagCacheSize() { return mdTagCount; }

// Every "<" up to the next ">" becomes a space. Not /<[^>]*>/g: with no ">" left, that
// expression reads to the end of the text once for every "<".
export function tagsToSpaces(text) {
  let out = '';
  let pos = 0;
  for (;;) {
    const lt = text.indexOf('<', pos);
    const gt = lt < 0 ? -1 : text.indexOf('>', lt + 1);
    if (gt < 0) break;
    out += text.slice(pos, lt) + ' ';
    pos = gt + 1;
  }
  return out + text.slice(pos);
}
