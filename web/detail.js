/* The detail dialog: recent releases (or the latest README commit) and the README, with
 * their translations. Every open and close raises D.seq; a reply requested under another
 * number is dropped, so a slow answer never lands in a dialog that has moved on. */
import { api, errText, openExternal } from './api.js';
import { esc, fmtSize, relTime } from './format.js';
import { $, ICON, REMEMBERED_CHIP, toast } from './ui.js';
import { renderMarkdown, tagsToSpaces } from './markdown.js';
import { hostOSLabel, platformLabel, platformList, platformShort } from './tables.js';
import { findRepo, hostPlatform } from './state.js';
import {
  README_TRANSLATE_LIMIT, TR_AI, TR_BROWSER, browserEngineKind, currentEngine, engineLabel, isMostlyNonChinese,
  makeProgressReporter, translateText,
} from './translate.js';

const D = {
  open: false,
  repo: '',
  seq: 0,
  rels: [],
  tab: 'releases',
  error: '',
  releasesLoaded: false,
  releasesLoading: false,
  releasesMode: 'release',
  readmeCommit: null,
  readmeLoading: '',
  readmes: new Map(),      // per repository, kept while the page lives: readmeOf
  notes: new Map(),        // release notes' translations by relKey, kept likewise: noteOf
  mdExpanded: {},          // by relKey, for the dialog as opened
};

// What this view needs of the others ({ config, platformSelection, downloadStarted,
// openSettingsAt }), handed over by app.js.
let ask = null;

export function detailOpen() { return D.open; }

function relKey(r) { return D.repo + '|' + ((r && r.tag) || '') + '|' + ((r && r.publishedAt) || ''); }

// A translation of one text: none yet (text null), running (pending: the button's label), or
// done, shown unless the user turned back to the original.
function noTranslation() { return { text: null, shown: true, pending: '', cut: false }; }

// One repository's README: as loaded ({ text, truncated } or { error }; null before) and its
// translation (cut: only the first README_TRANSLATE_LIMIT characters were sent).
function readmeOf(repo) {
  let rec = D.readmes.get(repo);
  if (!rec) {
    rec = { loaded: null, tr: noTranslation() };
    D.readmes.set(repo, rec);
  }
  return rec;
}

// A release note that was never translated draws from NOT_TRANSLATED; a record is made only
// when a translation starts.
const NOT_TRANSLATED = Object.freeze(noTranslation());

function noteOf(key) {
  let tr = D.notes.get(key);
  if (!tr) {
    tr = noTranslation();
    D.notes.set(key, tr);
  }
  return tr;
}

export function openDetail(name, tab) {
  const r = findRepo(name);
  if (!r) return;
  D.open = true;
  D.repo = r.fullName;
  D.seq++;
  D.rels = [];
  D.error = '';
  D.readmeCommit = null;
  D.mdExpanded = {};
  D.releasesLoaded = false;
  D.releasesLoading = false;
  D.readmeLoading = '';
  D.tab = tab === 'readme' ? 'readme' : 'releases';
  const mode = r.mode;
  $('detailRepo').textContent = r.fullName;
  $('detailMode').textContent = mode === 'readme' ? 'README 追踪' : (mode === 'none' ? '无可追踪' : 'Release 追踪');
  $('detailMode').className = 'chip ' + (mode === 'readme' ? 'chip-readme' : (mode === 'none' ? 'chip-muted' : 'chip-ok'));
  $('detailSub').textContent = r.description || '（没有描述）';
  $('detail').hidden = false;
  markDetailTab();
  renderDetailActions();
  if (D.tab === 'readme') {
    renderDetailBody();
    ensureReadme(false);
  } else {
    $('detailBody').innerHTML = '<p class="detail-note">正在加载最近版本…</p>';
    ensureReleases();
  }
  $('detailBody').scrollTop = 0;
}

export function closeDetail() {
  D.open = false;
  D.seq++;
  $('detailActions').innerHTML = '';
  $('detail').hidden = true;
}

function markDetailTab() {
  $('detailTabs').querySelectorAll('[data-tab]').forEach((b) => b.classList.toggle('active', b.dataset.tab === D.tab));
}

function switchDetailTab(tab) {
  if (!D.open || tab === D.tab) return;
  D.tab = tab === 'readme' ? 'readme' : 'releases';
  markDetailTab();
  renderDetailActions();
  if (D.tab === 'releases') ensureReleases();
  else ensureReadme(false);
  renderDetailBody();
  $('detailBody').scrollTop = 0;
}

async function ensureReleases() {
  if (D.releasesLoaded || D.releasesLoading) return;
  D.releasesLoading = true;
  const seq = D.seq;
  try {
    const res = await api('/api/releases?repo=' + encodeURIComponent(D.repo));
    if (seq !== D.seq) return;
    D.releasesLoading = false;
    D.releasesLoaded = true;
    D.rels = Array.isArray(res.releases) ? res.releases : [];
    D.readmeCommit = res.readme || null;
    D.releasesMode = res.mode || 'release';
    D.error = '';
  } catch (e) {
    if (seq !== D.seq) return;
    D.releasesLoading = false;
    D.error = errText(e);
  }
  if (D.tab === 'releases') renderDetailBody();
}

async function ensureReadme(force) {
  const repo = D.repo;
  if (!force && (readmeOf(repo).loaded || D.readmeLoading === repo)) return;
  D.readmeLoading = repo;
  if (D.tab === 'readme') renderDetailBody();
  const seq = D.seq;
  let entry;
  try {
    const res = await api('/api/readme?repo=' + encodeURIComponent(repo), null, true);
    if (seq !== D.seq) return;
    entry = res.ok
      ? { text: typeof res.text === 'string' ? res.text : '', truncated: !!res.truncated }
      : { error: res.error || '该仓库没有 README' };
  } catch (e) {
    if (seq !== D.seq) return;
    entry = { error: errText(e) };
  }
  D.readmeLoading = '';
  readmeOf(repo).loaded = entry;
  if (D.tab === 'readme') {
    renderDetailActions();
    renderDetailBody();
  }
}

function renderDetailBody() {
  if (!D.open) return;
  $('detailBody').innerHTML = D.tab === 'readme' ? readmeBodyHTML() : releasesBodyHTML();
  fillMarkdownBoxes($('detailBody'));
}

// Rendered Markdown never joins the surrounding markup as text: the views write an empty box
// and each box gets its own rendering as the whole content of that one element, so nothing
// in a README or release note (or its translation) can close or reach outside its box.
const mdPending = new Map();
let mdPendingSeq = 0;

function markdownBoxHTML(className, text, repo, opts) {
  const id = String(++mdPendingSeq);
  mdPending.set(id, { text: text, repo: repo, opts: opts });
  return '<div class="' + className + '" data-md="' + id + '"></div>';
}

function fillMarkdownBoxes(root) {
  for (const box of root.querySelectorAll('[data-md]')) {
    const item = mdPending.get(box.dataset.md);
    box.removeAttribute('data-md');
    if (item) box.innerHTML = renderMarkdown(item.text, item.repo, item.opts);
  }
  mdPending.clear();
}

function trToggleHTML(pending, has, shown, attrs) {
  let label = '翻译成中文';
  if (pending) label = typeof pending === 'string' ? pending : '翻译中';
  else if (has) label = shown ? '显示原文' : '显示译文';
  return '<button type="button" class="btn btn-sm btn-tr" ' + attrs + (pending ? ' disabled' : '') + '>' + esc(label) + '</button>';
}

function releasesBodyHTML() {
  if (D.error) return '<p class="detail-error">' + esc(D.error) + '</p>';
  if (!D.releasesLoaded) return '<p class="detail-note">正在加载最近版本…</p>';
  const parts = [];
  if (D.readmeCommit) parts.push(commitCard(D.readmeCommit));
  D.rels.forEach((r, i) => parts.push(relCard(r, i)));
  if (parts.length) return parts.join('');
  let html = '<div class="detail-empty"><p>该仓库没有 Release，也没有可追踪的 README.md 提交。</p>';
  if (D.releasesMode === 'none') html += '<p>可以切到 README 页签，或点右上角「打开仓库」。</p>';
  return html + '</div>';
}

function commitCard(c) {
  const when = c.date ? relTime(c.date) : '';
  const meta = [c.author || '', when].filter(Boolean).join(' · ');
  return '<div class="rel-card commit-card">' +
    '<div class="rel-head"><span class="rel-tag mono">README.md</span>' +
      (c.sha ? '<span class="chip chip-muted mono">' + esc(String(c.sha).slice(0, 7)) + '</span>' : '') +
      '<span class="rel-when">' + esc(when) + '</span></div>' +
    '<div class="commit-msg">' + esc(c.message || '（无提交信息）') + '</div>' +
    (meta ? '<div class="commit-meta">' + esc(meta) + '</div>' : '') +
    (c.url ? '<div class="rel-actions"><button type="button" class="btn btn-sm" data-open="' + esc(c.url) + '">' + ICON.external + '打开提交</button></div>' : '') +
  '</div>';
}

function assetButton(a) {
  return '<button type="button" class="asset-btn" data-act="dl" data-url="' + esc(a.url) + '" data-name="' + esc(a.name) + '">' +
    ICON.download + '<span class="asset-name mono ellipsis" title="' + esc(a.name) + '">' + esc(a.name) + '</span>' +
    (a.remembered ? REMEMBERED_CHIP : '') +
    (a.platform ? '<span class="chip chip-muted">' + esc(platformShort(a.platform)) + '</span>' : '') +
    '<span class="asset-size mono">' + esc(a.sizeText || fmtSize(a.size)) + '</span>' +
  '</button>';
}

function relCard(r, i) {
  const key = relKey(r);
  const source = typeof r.body === 'string' ? r.body : '';
  const tr = D.notes.get(key) || NOT_TRANSLATED;
  const has = tr.text !== null;
  const showTr = has && tr.shown;
  const shown = showTr ? tr.text : source;
  const collapsible = shown.length > 180;
  const expanded = !!D.mdExpanded[key];

  const head = '<div class="rel-head"><span class="rel-tag mono">' + esc(r.tag || 'untagged') + '</span>' +
    (r.isLatest ? '<span class="chip chip-update">最新</span>' : '') +
    (r.prerelease ? '<span class="chip chip-warn">预发布</span>' : '') +
    (r.name && r.name !== r.tag ? '<span class="rel-name ellipsis">' + esc(r.name) + '</span>' : '') +
    '<span class="rel-when">' + esc(relTime(r.publishedAt)) + '</span></div>';

  let body;
  if (!source.trim()) body = '<p class="detail-note">该版本没有填写更新说明</p>';
  else if (!shown.trim()) body = '<p class="detail-note">译文为空</p>';
  else {
    // Relative addresses point into the release's tag, as on its page.
    body = markdownBoxHTML('md rel-notes' + (collapsible ? (expanded ? ' is-expanded' : ' is-collapsed') : ''), shown, D.repo,
      { release: true, ref: r.tag || 'HEAD', moreUrl: r.htmlUrl || '' });
  }

  const tools = [];
  if (collapsible) tools.push('<button type="button" class="link-btn" data-act="expand">' + (expanded ? '收起' : '展开全文') + '</button>');
  if (source.trim() && (has || isMostlyNonChinese(source))) tools.push(trToggleHTML(tr.pending, has, showTr, 'data-act="tr"'));

  const btns = [];
  const sel = ask.platformSelection() || [];
  if (sel.length) {
    for (const p of platformList()) {
      if (!sel.includes(p.id)) continue;
      const d = (r.downloads || []).find((x) => x.platform === p.id);
      if (d) {
        btns.push('<button type="button" class="btn btn-sm btn-primary" data-act="dl" data-url="' + esc(d.url) + '" data-name="' + esc(d.name) + '" title="' + esc(d.name) + '">' +
          ICON.download + esc('下载 ' + platformLabel(p.id)) + (d.remembered ? REMEMBERED_CHIP : '') + '</button>');
      }
    }
  } else if (r.autoAsset) {
    const a = (r.assets || []).find((x) => x.name === r.autoAsset);
    if (a) {
      btns.push('<button type="button" class="btn btn-sm btn-primary" data-act="dl" data-url="' + esc(a.url) + '" data-name="' + esc(a.name) + '" title="' + esc(a.name) + '">' +
        ICON.download + esc('下载 ' + hostOSLabel(hostPlatform()) + ' 版') + (a.remembered ? REMEMBERED_CHIP : '') + '</button>');
    }
  }
  const assets = Array.isArray(r.assets) ? r.assets : [];
  if (assets.length) {
    btns.push('<button type="button" class="btn btn-sm" data-act="files">' + esc((btns.length ? '选择其他文件' : '查看文件') + '（' + assets.length + '）') + '</button>');
  }
  if (r.htmlUrl) btns.push('<button type="button" class="btn btn-sm" data-open="' + esc(r.htmlUrl) + '">' + ICON.external + 'Release 页面</button>');

  return '<div class="rel-card' + (r.isLatest ? ' is-latest' : '') + '" data-i="' + i + '" data-key="' + esc(key) + '">' +
    head + body +
    (tools.length ? '<div class="rel-tools">' + tools.join('') + '</div>' : '') +
    (btns.length ? '<div class="rel-actions">' + btns.join('') + '</div>' : '') +
    (assets.length ? '<div class="rel-files" hidden>' + assets.map(assetButton).join('') + '</div>' : '') +
  '</div>';
}

// Redraws one release card in place, if the dialog still shows it.
function redrawRelCard(key) {
  if (!D.open || D.tab !== 'releases') return;
  for (const card of $('detailBody').querySelectorAll('.rel-card[data-key]')) {
    if (card.dataset.key !== key) continue;
    const i = Number(card.dataset.i);
    const r = D.rels[i];
    if (r && relKey(r) === key) card.outerHTML = relCard(r, i);
  }
  fillMarkdownBoxes($('detailBody'));
}

function readmeBodyHTML() {
  const repo = D.repo;
  const { loaded: c, tr } = readmeOf(repo);
  if (!c || D.readmeLoading === repo) return '<p class="detail-note">正在加载 README…</p>';
  if (typeof c.text !== 'string') return '<p class="detail-error">' + esc(c.error) + '</p>';
  if (!c.text.trim()) return '<p class="detail-note">该仓库的 README 是空的</p>';
  const show = tr.text !== null && tr.shown;
  let html = '';
  if (show && tr.cut) html += '<p class="detail-warn">README 较长，仅翻译了前 ' + README_TRANSLATE_LIMIT + ' 字</p>';
  const r = findRepo(repo);
  html += markdownBoxHTML('md readme-md', show ? tr.text : c.text, repo,
    { ref: 'HEAD', moreUrl: r && r.htmlUrl ? r.htmlUrl + '#readme' : '' });
  if (c.truncated) html += '<p class="detail-note">README 超过 200KB，仅显示前 200KB</p>';
  return html;
}

// The action area belongs to the README tab of an open dialog only.
function renderDetailActions() {
  const box = $('detailActions');
  if (!D.open || D.tab !== 'readme') {
    box.innerHTML = '';
    return;
  }
  const repo = D.repo;
  const r = findRepo(repo);
  const { loaded: c, tr } = readmeOf(repo);
  const parts = [];
  if (r && r.htmlUrl) parts.push('<button type="button" class="btn btn-sm" data-open="' + esc(r.htmlUrl) + '">' + ICON.external + '打开仓库主页</button>');
  if (c && typeof c.text === 'string' && c.text.trim()) {
    const has = tr.text !== null;
    parts.push(trToggleHTML(tr.pending, has, has && tr.shown, 'data-act="readme-tr"'));
  }
  parts.push('<button type="button" class="btn btn-sm" data-act="readme-reload">重新加载</button>');
  box.innerHTML = parts.join('');
}

function redrawReadme(repo, withBody) {
  if (!D.open || D.tab !== 'readme' || D.repo !== repo) return;
  renderDetailActions();
  if (withBody) renderDetailBody();
}

function reloadReadme() {
  const rec = readmeOf(D.repo);
  // A translation still running keeps its place: its result lands on this record.
  rec.loaded = null;
  Object.assign(rec.tr, { text: null, shown: true, cut: false });
  renderDetailActions();
  ensureReadme(true);
}

async function onTranslate(i) {
  const r = D.rels[i];
  if (!r) return;
  const key = relKey(r);
  const tr = noteOf(key);
  if (tr.text !== null) {
    tr.shown = !tr.shown;
    redrawRelCard(key);
    return;
  }
  if (tr.pending || !ensureTranslateReady()) return;
  tr.pending = '翻译中';
  redrawRelCard(key);
  const res = await translateText(typeof r.body === 'string' ? r.body : '', {
    onProgress: makeProgressReporter(),
    onChunk: (done, total) => {
      tr.pending = '翻译中 ' + done + '/' + total;
      redrawRelCard(key);
    },
  });
  tr.pending = '';
  if (!res.ok) {
    toast(res.error || '翻译失败', 'err');
    redrawRelCard(key);
    showTranslateFix(res);
    return;
  }
  tr.text = String(res.text || '');
  tr.shown = true;
  redrawRelCard(key);
  toast(res.cached ? '已从缓存读取译文' : '翻译完成（' + engineLabel(res.engine) + '）', 'ok');
}

async function onTranslateReadme() {
  const repo = D.repo;
  const { loaded: c, tr } = readmeOf(repo);
  if (!c || typeof c.text !== 'string' || !c.text.trim()) return;
  if (tr.text !== null) {
    tr.shown = !tr.shown;
    redrawReadme(repo, true);
    return;
  }
  if (tr.pending || !ensureTranslateReady()) return;
  let text = tagsToSpaces(c.text).replace(/[ \t]+/g, ' ');
  let truncated = false;
  if (currentEngine() === TR_AI && text.length > README_TRANSLATE_LIMIT) {
    text = text.slice(0, README_TRANSLATE_LIMIT);
    truncated = true;
  }
  tr.pending = '翻译中';
  redrawReadme(repo, false);
  const res = await translateText(text, {
    onProgress: makeProgressReporter(),
    onChunk: (done, total) => {
      tr.pending = '翻译中 ' + done + '/' + total;
      redrawReadme(repo, false);
    },
  });
  tr.pending = '';
  if (!res.ok) {
    toast(res.error || '翻译失败', 'err');
    redrawReadme(repo, false);
    showTranslateFix(res);
    return;
  }
  Object.assign(tr, { text: String(res.text || ''), shown: true, cut: truncated });
  redrawReadme(repo, true);
  toast(res.cached ? '已从缓存读取译文' : '翻译完成（' + engineLabel(res.engine) + '）', 'ok');
}

async function detailDownload(url, name) {
  // A file of the tracked release goes by name, so that the program checks it against its
  // published digest and learns the choice; other files go by their link.
  const r = findRepo(D.repo);
  const stored = r && Array.isArray(r.assets) && r.assets.some((a) => a.name === name && a.url === url);
  const body = stored ? { repo: D.repo, asset: name } : { repo: D.repo, url: url, name: name };
  try {
    const res = await api('/api/download', body, true);
    if (res.ok) ask.downloadStarted(res.task);
    else toast(res.error || '下载失败', 'err');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

// One handler for the body and the action area; the first match wins.
function onDetailClick(ev) {
  const t = ev.target;
  const btn = t.closest('button');
  const act = btn ? btn.dataset.act : '';
  if (act === 'readme-tr') { if (!btn.disabled) onTranslateReadme(); return; }
  if (act === 'readme-reload') { reloadReadme(); return; }
  if (!btn) return;
  const card = btn.closest('.rel-card');
  const i = card ? Number(card.dataset.i) : -1;
  if (act === 'expand' && card) {
    const r = D.rels[i];
    if (!r) return;
    const key = relKey(r);
    D.mdExpanded[key] = !D.mdExpanded[key];
    redrawRelCard(key);
    return;
  }
  if (act === 'tr') { if (!btn.disabled) onTranslate(i); return; }
  if (act === 'files' && card) {
    const files = card.querySelector('.rel-files');
    if (files) files.hidden = !files.hidden;
    return;
  }
  if (btn.dataset.open) { openExternal(btn.dataset.open); return; }
  if (act === 'dl') detailDownload(btn.dataset.url, btn.dataset.name);
}

export function wireDetail(asks) {
  ask = asks;
  $('detailBody').addEventListener('click', onDetailClick);
  $('detailActions').addEventListener('click', onDetailClick);
  $('detailTabs').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-tab]');
    if (b) switchDetailTab(b.dataset.tab);
  });
  $('btnDetailRepo').addEventListener('click', () => {
    const r = findRepo(D.repo);
    if (r && r.htmlUrl) openExternal(r.htmlUrl);
  });
  $('detail').addEventListener('click', (ev) => { if (ev.target === $('detail')) closeDetail(); });
  $('btnDetailClose').addEventListener('click', closeDetail);
}

// Before a new translation: a missing key or a missing browser engine sends the user to
// the settings instead of failing later.
function ensureTranslateReady() {
  if (currentEngine() === TR_BROWSER) {
    if (browserEngineKind()) return true;
    toast('当前浏览器不支持内置翻译，请在设置中切回 AI 引擎', 'err');
  } else {
    const cfg = ask.config();
    if (cfg && cfg.hasAIKey && cfg.aiModel) return true;
    if (cfg && cfg.hasAIKey) {
      // No model is assumed: nothing is sent until one is chosen.
      toast('请先在「设置 → 内容翻译」中填写模型名称（可点「获取模型」选择）', 'warn');
      ask.openSettingsAt('cfgAIModel');
      return false;
    }
    toast('请先在「设置 → 内容翻译」中填写 API Key', 'warn');
  }
  // The settings open over the detail, at the field that is missing.
  ask.openSettingsAt(currentEngine() === TR_BROWSER ? 'engineBar' : 'cfgAIKey');
  return false;
}

// A translation the program refused for want of a setting opens the settings at that field.
function showTranslateFix(res) {
  const field = { aiKey: 'cfgAIKey', aiModel: 'cfgAIModel' }[res.fix];
  if (field) ask.openSettingsAt(field);
}
