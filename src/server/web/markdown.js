/* Markdown rendering and sanitising: pure functions, no page state.
 *
 * Release notes and READMEs are written by strangers and shown inside the page. A small
 * line-based renderer turns them into HTML; raw tags are cut out first and every one is
 * rebuilt from an inert parse with only allow-listed attributes, so nothing from the source
 * text reaches the page except escaped text and rebuilt tags.
 *
 * Inline steps never splice markup into text that a later step still scans: each produced
 * tag becomes an opaque token (U+0002 index U+0002) that later steps cannot look into, and
 * anything that lands in an attribute value is the plain source text, escaped once. Source
 * text loses its U+0001/U+0002 characters first so that nobody can forge a placeholder.
 *
 * The one use of the DOM is the inert document that parses a single tag; setTagParser
 * replaces it (node has none), and nothing here touches the DOM at import.
 */
import { esc, GITHUB_WEB } from './format.js';

const MD_RAW_HOST = 'https://raw.githubusercontent.com';

const MD_ALLOW_TAGS = new Set([
  'a', 'p', 'div', 'span', 'br', 'hr', 'img', 'strong', 'b', 'em', 'i', 'u', 's', 'del', 'ins',
  'sub', 'sup', 'kbd', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'table',
  'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'details', 'summary', 'picture', 'source', 'figure',
  'figcaption', 'center', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
]);

// Allowed attributes per element, in the order they are written out.
const MD_ATTR_RULES = {
  a: ['href', 'title'],
  img: ['src', 'alt', 'title', 'width', 'height'],
  source: ['src', 'type', 'media'],
  p: ['align'], div: ['align'], center: ['align'],
  h1: ['align'], h2: ['align'], h3: ['align'], h4: ['align'], h5: ['align'], h6: ['align'],
  table: ['align', 'border', 'cellpadding', 'cellspacing', 'width'],
  tr: ['align'],
  td: ['align', 'colspan', 'rowspan'], th: ['align', 'colspan', 'rowspan'],
  ol: ['start', 'type'],
  ul: ['type'],
  details: ['open'],
  blockquote: ['cite'],
  hr: ['width'],
};

const MD_NUMERIC_ATTRS = new Set(['colspan', 'rowspan', 'start', 'width', 'height', 'border', 'cellpadding', 'cellspacing']);
const MD_ALIGN_VALUES = new Set(['left', 'center', 'right', 'justify', 'top', 'middle', 'bottom']);
const MD_TAG_CACHE_MAX = 4000;
const mdTagCache = new Map();
let mdInertDoc = null;
let parseTag = parseTagElement;

// Completes an address written in a README against the repository; '' when rejected.
function resolveRepoURL(addr, repo, kind) {
  let s = String(addr === undefined || addr === null ? '' : addr).trim();
  if (!s) return '';
  if (/^https?:\/\//i.test(s)) return s;
  if (s.startsWith('//')) return 'https:' + s;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(s)) return '';
  if (s[0] === '#') return '';
  if (!repo) return '';
  if (s.startsWith('./')) s = s.slice(2);
  s = s.replace(/^\/+/, '');
  const hash = s.indexOf('#');
  if (hash >= 0) s = s.slice(0, hash);
  if (!s) return '';
  return kind === 'img' ? MD_RAW_HOST + '/' + repo + '/HEAD/' + s : GITHUB_WEB + '/' + repo + '/blob/HEAD/' + s;
}

function attrValueOK(name, value) {
  const v = String(value).trim();
  if (name === 'align') return MD_ALIGN_VALUES.has(v.toLowerCase());
  if (MD_NUMERIC_ATTRS.has(name)) return /^\d{1,4}%?$/.test(v);
  return true;
}

function mdStripMarkers(s) {
  return String(s === undefined || s === null ? '' : s).replace(/[\u0001\u0002]/g, '');
}

function isTagNameStart(c) { return (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }
function isTagNameChar(c) { return isTagNameStart(c) || (c >= 48 && c <= 57) || c === 45; }

// Replaces every tag-shaped substring ("<", optional "/", a name, then anything but ">"
// and quotes or whole quoted parts, then ">") by U+0001 index U+0001. Not a regular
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
  let out = '';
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
        tags.push({ raw: s.slice(i, end), name: s.slice(nameStart, j).toLowerCase(), closing: closing });
        out += s.slice(last, i) + '\u0001' + (tags.length - 1) + '\u0001';
        last = end;
      }
    }
    i = s.indexOf('<', end > 0 ? end : i + 1);
  }
  return out + s.slice(last);
}

const MD_VOID_TAGS = new Set(['br', 'hr', 'img', 'source']);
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
    // End tags for everything still open.
    closeAll() { return closeFrom(0); },
  };
}

function restoreTag(tag, repo, nesting) {
  if (!tag || !MD_ALLOW_TAGS.has(tag.name)) return '';
  if (tag.closing) return nesting.close(tag.name);
  const html = buildSafeTag(tag.raw, repo);
  return html && nesting.open(tag.name) ? html : '';
}

function restoreTags(html, tags, repo, nesting) {
  return html.replace(/\u0001(\d+)\u0001/g, (m, i) => restoreTag(tags[+i], repo, nesting));
}

// The parsed element of one raw tag; table parts need their table around them to survive.
function parseTagElement(raw) {
  if (!mdInertDoc) mdInertDoc = document.implementation.createHTMLDocument('');
  const m = /^<\/?([A-Za-z][A-Za-z0-9-]*)/.exec(raw);
  const name = m ? m[1].toLowerCase() : '';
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

function rebuildTag(raw, repo) {
  const el = parseTag(raw);
  if (!el) return '';
  const name = el.localName;
  if (!MD_ALLOW_TAGS.has(name)) return '';
  let out = '<' + name;
  for (const attr of MD_ATTR_RULES[name] || []) {
    if (!el.hasAttribute(attr)) continue;
    let v = el.getAttribute(attr);
    if (attr === 'href' || attr === 'src') {
      v = resolveRepoURL(v, repo, name === 'a' ? 'link' : 'img');
      if (!/^https?:\/\//i.test(v)) continue;
    } else if (!attrValueOK(attr, v)) {
      continue;
    }
    out += ' ' + attr + '="' + esc(v) + '"';
  }
  if (name === 'a') out += ' rel="noreferrer noopener"';
  if (name === 'img') out += ' loading="lazy" referrerpolicy="no-referrer"';
  return out + '>';
}

function buildSafeTag(raw, repo) {
  const key = (repo || '') + '\u0000' + raw;
  const hit = mdTagCache.get(key);
  if (hit !== undefined) return hit;
  let out = '';
  try {
    out = rebuildTag(raw, repo);
  } catch (e) {
    out = '';
  }
  if (mdTagCache.size >= MD_TAG_CACHE_MAX) mdTagCache.clear();
  mdTagCache.set(key, out);
  return out;
}

export function renderRawHTML(text, repo, nesting) {
  const tags = [];
  const s = extractTags(mdStripMarkers(text), tags);
  return restoreTags(esc(s), tags, repo, nesting || mdNesting());
}

// Same matches as s.replace(/!?\[([^\]]*)\]\(([^)\s]+)\)/g, fn) (with or without the "!"),
// found in one forward pass. The regular expression rescans the rest of the line for every
// unfinished "[" or "](", which is quadratic on a long line. Both searches here only move
// forward: the first "]" after a point, and the first ")" or white space after a point, are
// the same for every point before them, so each is looked up again only once passed.
const MD_ADDR_STOP_RE = /[)\s]/g;
function replaceBracketed(s, bang, fn) {
  const opener = bang ? '![' : '[';
  const stopRe = MD_ADDR_STOP_RE;
  let close = -1;  // the first "]" at or after the last label start looked at, or -1 for none
  let stop = -1;   // the first ")" or white space at or after the last address start looked at
  let out = '';
  let last = 0;
  let i = s.indexOf(opener);
  while (i >= 0) {
    const label = i + opener.length;
    if (close < label) {
      close = s.indexOf(']', label);
      if (close < 0) break;
    }
    let end = -1;
    if (s.charCodeAt(close + 1) === 40) {
      const addr = close + 2;
      if (stop < addr) {
        stopRe.lastIndex = addr;
        stop = stopRe.exec(s) ? stopRe.lastIndex - 1 : s.length;
      }
      if (stop > addr && s.charCodeAt(stop) === 41) end = stop;
    }
    if (end < 0) {
      i = s.indexOf(opener, i + 1);
      continue;
    }
    out += s.slice(last, i) + fn(s.slice(i, end + 1), s.slice(label, close), s.slice(close + 2, end));
    last = end + 1;
    i = s.indexOf(opener, last);
  }
  return out + s.slice(last);
}

// One line of inline Markdown. Produced markup is kept as tokens until the very end; text
// between tokens stays raw (and open to later steps) until it is escaped in one go.
function inlineMd(line, repo, nesting) {
  const nest = nesting || mdNesting();
  const tags = [];
  const toks = [];
  let s = extractTags(mdStripMarkers(line), tags);
  const token = (html, src) => {
    toks.push({ html: html, src: src });
    return '\u0002' + (toks.length - 1) + '\u0002';
  };
  // The source text behind a stretch that may hold tag placeholders and tokens.
  const plain = (t) => t.replace(/\u0001(\d+)\u0001|\u0002(\d+)\u0002/g,
    (m, a, b) => (a !== undefined ? tags[+a].raw : toks[+b].src));

  s = replaceBracketed(s, true, (m, alt, addr) => {
    const url = resolveRepoURL(plain(addr), repo, 'img');
    if (!url) return alt;
    return token('<img src="' + esc(url) + '" alt="' + esc(plain(alt)) + '" loading="lazy" referrerpolicy="no-referrer">', plain(m));
  });
  s = s.replace(/`([^`]+)`/g, (m, code) => token('<code>', '`') + code + token('</code>', '`'));
  s = s.replace(/\*\*([^*]+)\*\*/g, (m, text) => token('<strong>', '**') + text + token('</strong>', '**'));
  s = replaceBracketed(s, false, (m, label, addr) => {
    const src = plain(addr);
    const url = resolveRepoURL(src, repo, 'link');
    if (!url) return label;
    return token('<a href="' + esc(url) + '" rel="noreferrer noopener">', '[') + label + token('</a>', '](' + src + ')');
  });
  // One pass, so nothing restored here is ever scanned again.
  return esc(s).replace(/\u0001(\d+)\u0001|\u0002(\d+)\u0002/g,
    (m, a, b) => (a !== undefined ? restoreTag(tags[+a], repo, nest) : toks[+b].html));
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

function looksLikeHTMLStart(line) {
  return /^\s*<\/?[A-Za-z][A-Za-z0-9-]*(\s|\/>|>)/.test(line);
}

export function renderMarkdown(src, repo) {
  let text = mdStripMarkers(src).replace(/\r\n/g, '\n');
  if (!text.trim()) return '';
  text = mdCutBlocks(text, /<!--/g, mdCommentEnd);
  text = mdCutBlocks(text, /<script\b/gi, mdEndTagEnd('script'));
  text = mdCutBlocks(text, /<style\b/gi, mdEndTagEnd('style'));

  const lines = text.split('\n');
  const out = [];
  const nesting = mdNesting();
  let inList = false;
  const closeList = () => {
    if (inList) out.push('</ul>');
    inList = false;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^\s*```/.test(line)) {
      closeList();
      const code = [];
      i++;
      while (i < lines.length && !/^\s*```/.test(lines[i])) code.push(lines[i++]);
      out.push('<pre><code>' + esc(code.join('\n')) + '</code></pre>');
      continue;
    }
    if (!line.trim()) {
      closeList();
      continue;
    }
    if (looksLikeHTMLStart(line)) {
      closeList();
      const block = [line];
      while (i + 1 < lines.length && lines[i + 1].trim()) block.push(lines[++i]);
      out.push(renderRawHTML(block.join('\n'), repo, nesting));
      continue;
    }
    if (/^\s*(-{3,}|\*{3,}|_{3,})\s*$/.test(line)) {
      closeList();
      out.push('<hr>');
      continue;
    }
    let m = /^(#{1,6})\s+(.*)$/.exec(line);
    if (m) {
      closeList();
      const level = Math.min(6, m[1].length + 2);
      out.push('<h' + level + '>' + inlineMd(m[2], repo, nesting) + '</h' + level + '>');
      continue;
    }
    m = /^\s*(?:[-*+]|\d+\.)\s+(.*)$/.exec(line);
    if (m) {
      if (!inList) out.push('<ul>');
      inList = true;
      out.push('<li>' + inlineMd(m[1], repo, nesting) + '</li>');
      continue;
    }
    if (line[0] === '>') {
      closeList();
      out.push('<p>' + inlineMd(line.slice(1).replace(/^\s/, ''), repo, nesting) + '</p>');
      continue;
    }
    closeList();
    out.push('<p>' + inlineMd(line, repo, nesting) + '</p>');
  }
  closeList();
  // Self-contained: pasted anywhere, the result neither closes nor swallows what follows it.
  if (out.length) out[out.length - 1] += nesting.closeAll();
  return out.join('\n');
}

// How one raw tag becomes an element-like value ({ localName, hasAttribute, getAttribute },
// or null to drop it); null restores the inert document. Clears the tag cache.
export function setTagParser(fn) {
  parseTag = fn || parseTagElement;
  mdTagCache.clear();
}

export function tagCacheSize() { return mdTagCache.size; }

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
