/* The repository list: its filters, the platform selection and menu, the rows with their
 * download buttons, and the asset choice dialog. */
import { api, errText, openExternal } from './api.js';
import { esc, firstLine, fmtSize, fmtStars, parseDate, relTime } from './format.js';
import { $, ICON, REMEMBERED_CHIP, storeGet, storeSet, toast } from './ui.js';
import { cleanPlatforms, hasTables, platformGroups, platformIds, platformLabel, platformList, platformShort } from './tables.js';
import { findRepo, repos, scheduleStateReload, state } from './state.js';

let filter = 'all';
let sort = 'updated';
let timeRange = 0;  // days; 0 for any time
let query = '';
let selection = null;  // platform ids; null until stored or defaulted; empty: every platform
let platformHidden = 0;  // rows the selection hid in the last drawing
let choice = null;  // the repository whose files the choice dialog lists
// What this view needs of the others ({ doRefresh, openDetail, downloadStarted }), handed over
// by app.js.
let ask = null;

// The stored platform selection, or none (null) when nothing usable is stored.
export function platformSelection() { return selection; }

export function loadPlatformSelection() {
  selection = null;
  const raw = storeGet('slm-platforms');
  if (!raw) return;
  try {
    const v = JSON.parse(raw);
    if (Array.isArray(v)) selection = cleanPlatforms(v);
  } catch (e) { /* not JSON: no selection */ }
}

function localPlatform() {
  const st = state();
  const hint = st && st.platformHint;
  return platformIds().includes(hint) ? hint : 'windows-x64';
}

// A first start shows every repository: no platform is picked until the user picks one.
export function ensurePlatformSelection() {
  if (selection === null && hasTables()) selection = [];
}

export function setPlatforms(list) {
  selection = cleanPlatforms(list);
  storeSet('slm-platforms', JSON.stringify(selection));
  renderPlatformFilter();
  renderList();
}

export function renderPlatformFilter() {
  const sel = selection || [];
  const groups = platformGroups().map((g) => {
    const items = platformList().filter((p) => p.group === g).map((p) =>
      '<label class="pf-item"><input type="checkbox" data-pf="' + esc(p.id) + '"' +
      (sel.includes(p.id) ? ' checked' : '') + '> <span>' + esc(p.label) + '</span></label>').join('');
    return '<div class="pf-group"><div class="pf-group-title">' + esc(g) + '</div><div class="pf-items">' + items + '</div></div>';
  }).join('');
  $('platformGroups').innerHTML = groups;
  const badge = $('platformCount');
  badge.textContent = String(sel.length);
  badge.hidden = sel.length === 0;
  const btn = $('btnPlatforms');
  btn.classList.toggle('off', sel.length === 0);
  btn.title = sel.length === 0 ? '全部平台（不过滤），点击选择' : '下载平台：' + sel.map(platformLabel).join(' / ');
}

export function openPlatformMenu(on) {
  const menu = $('platformMenu');
  const open = on === undefined ? menu.hidden : !!on;
  menu.hidden = !open;
  $('btnPlatforms').classList.toggle('active', open);
}

// Per record: its search text (lower case) and update time, worked out once. Records are
// replaced, never changed, when the state moves on, so a record's keys stay right.
const keys = new WeakMap();
function keysOf(r) {
  let k = keys.get(r);
  if (!k) {
    const d = parseDate(r.updateAt);
    k = {
      text: [r.fullName, r.description, r.language, r.readmeMessage].map((v) => v || '').join(' ').toLowerCase(),
      at: d === null ? null : d.getTime(),
    };
    keys.set(r, k);
  }
  return k;
}

// The newest star first; records that never learnt their star's time last, in the state's order.
// Times are RFC 3339 in UTC, one spelling, so they order as text.
function byStarTime(a, b) {
  const x = String(a.starredAt || ''), y = String(b.starredAt || '');
  if (!x || !y) return (x ? 0 : 1) - (y ? 0 : 1);
  return x < y ? 1 : x > y ? -1 : 0;
}

// The state's records in the chosen order, sorted once per state and order.
const byName = new Intl.Collator();
let sorted = { from: null, by: '', rows: [] };
function ordered() {
  const all = repos();
  if (sort !== 'stars' && sort !== 'name' && sort !== 'starred') return all;
  if (sorted.from !== all || sorted.by !== sort) {
    const rows = all.slice();
    if (sort === 'stars') rows.sort((a, b) => (Number(b.stars) || 0) - (Number(a.stars) || 0));
    else if (sort === 'starred') rows.sort(byStarTime);
    else rows.sort((a, b) => byName.compare(String(a.fullName || ''), String(b.fullName || '')));
    sorted = { from: all, by: sort, rows };
  }
  return sorted.rows;
}

// The platform selection narrows the repositories with release files only: one that tracks
// its README (or nothing) has no files to match, and news is never hidden.
function hiddenByPlatformSelection(r, sel) {
  if (!sel.length || r.hasUpdate || r.mode !== 'release') return false;
  return !(r.downloads || []).some((d) => sel.includes(d.platform));
}

// One pass over the ordered records; the platform filter is tried first on every record, so
// that the number it hides does not depend on the other controls.
function visibleRepos() {
  platformHidden = 0;
  const sel = selection || [];
  const q = query.trim().toLowerCase();
  const since = timeRange > 0 ? Date.now() - timeRange * 24 * 3600 * 1000 : 0;
  const rows = [];
  for (const r of ordered()) {
    if (hiddenByPlatformSelection(r, sel)) {
      platformHidden++;
      continue;
    }
    if (filter === 'update' && !r.hasUpdate) continue;
    if (filter === 'readme' && r.mode !== 'readme') continue;
    if (filter === 'error' && !r.lastError) continue;
    if (filter === 'muted' && !r.muted) continue;
    if (timeRange > 0) {
      const at = keysOf(r).at;
      if (at === null || at < since) continue;
    }
    if (q && !keysOf(r).text.includes(q)) continue;
    rows.push(r);
  }
  return rows;
}

function repoPlatformDownloads(r) {
  const sel = selection || [];
  const out = [];
  if (!sel.length) return out;
  for (const id of platformIds()) {
    if (!sel.includes(id)) continue;
    const d = (r.downloads || []).find((x) => x.platform === id);
    if (d) out.push(d);
  }
  return out;
}

function repoNameHTML(full) {
  const i = String(full || '').indexOf('/');
  if (i < 0) return '<b>' + esc(full) + '</b>';
  return '<span class="owner">' + esc(full.slice(0, i + 1)) + '</span><b>' + esc(full.slice(i + 1)) + '</b>';
}

const FADE_STEPS = 18;  // rows fade in one step later each, up to this many steps

function repoRow(r) {
  const mode = r.mode;
  let look = '';
  if (r.hasUpdate) look = ' is-update';
  else if (r.lastError) look = ' is-error';
  else if (mode === 'none' || r.noRelease) look = ' is-untracked';
  if (r.muted) look += ' is-muted';

  const chips = [];
  if (r.hasUpdate) chips.push('<span class="chip chip-update">新版本</span>');
  if (mode === 'readme') chips.push('<span class="chip chip-readme">README</span>');
  if (mode === 'release' && r.prerelease) chips.push('<span class="chip chip-warn">预发布</span>');
  if (r.archived) chips.push('<span class="chip chip-muted">已归档</span>');
  if (r.muted) chips.push('<span class="chip chip-muted chip-mute">已静音</span>');

  const meta = ['<span class="meta-item">' + ICON.star + esc(fmtStars(r.stars)) + '</span>'];
  if (r.language) meta.push('<span class="meta-item"><span class="lang-dot"></span>' + esc(r.language) + '</span>');
  if (r.lastError) {
    meta.push('<span class="meta-item meta-err" title="' + esc(r.lastError) + '">检查失败</span>');
  } else if (mode === 'readme' && r.readmeMessage) {
    meta.push('<span class="meta-item meta-msg" title="' + esc(r.readmeMessage) + '">' + ICON.clock +
      '<span class="ellipsis">' + esc(firstLine(r.readmeMessage)) + '</span></span>');
  } else if (mode === 'none') {
    meta.push('<span class="meta-item meta-muted">既无 Release 也无 README</span>');
  } else if (r.publishedAt) {
    meta.push('<span class="meta-item">' + ICON.clock + esc(relTime(r.publishedAt)) + '</span>');
  }

  let tag;
  if (mode === 'readme') {
    tag = '<span class="tag mono" title="' + esc('README.md 最近提交 ' + (r.readmeSha || '')) + '">' +
      esc(r.readmeSha ? r.readmeSha.slice(0, 7) : 'README') + '</span>';
  } else if (mode === 'none') {
    tag = '<span class="tag tag-muted">无可追踪</span>';
  } else if (r.latestTag && r.hasUpdate && r.seenTag && r.seenTag !== r.latestTag) {
    tag = '<span class="tag mono tag-step" title="' + esc('上次看过 ' + r.seenTag + '，最新 ' + r.latestTag) + '">' +
      '<span class="tag-from">' + esc(r.seenTag) + '</span> → ' + esc(r.latestTag) + '</span>';
  } else if (r.latestTag) {
    tag = '<span class="tag mono" title="' + esc(r.latestTag) + '">' + esc(r.latestTag) + '</span>';
  } else {
    tag = '<span class="tag tag-muted">未检查</span>';
  }

  const acts = [];
  if (r.releaseUrl) acts.push('<button type="button" tabindex="-1" class="icon-btn" data-act="release" title="打开 Release 页面">' + ICON.external + '</button>');
  const dls = repoPlatformDownloads(r);
  if (dls.length) {
    for (const d of dls) {
      const tip = '下载 ' + d.name + (d.sizeText ? ' · ' + d.sizeText : '');
      acts.push('<button type="button" tabindex="-1" class="dl-btn" data-act="dl" data-name="' + esc(d.name) + '" title="' + esc(tip) + '">' +
        ICON.download + '<span>' + esc(platformShort(d.platform)) + '</span>' + (d.remembered ? REMEMBERED_CHIP : '') + '</button>');
    }
  } else if (Array.isArray(r.assets) && r.assets.length) {
    acts.push('<button type="button" tabindex="-1" class="icon-btn icon-btn-dl" data-act="auto" title="下载（自动匹配本机版本）">' + ICON.download + '</button>');
  }
  if (r.hasUpdate) acts.push('<button type="button" tabindex="-1" class="icon-btn icon-btn-read" data-act="read" title="标记为已读">' + ICON.check + '</button>');
  acts.push('<button type="button" tabindex="-1" class="icon-btn icon-btn-more" data-act="menu" title="更多" aria-haspopup="menu">⋯</button>');

  return '<div class="row' + look + '" data-repo="' + esc(r.fullName) + '" tabindex="-1" title="点击查看版本详情">' +
    '<div class="row-main">' +
      '<div class="row-title"><button type="button" tabindex="-1" class="repo-name mono" data-act="name" title="查看 README">' + repoNameHTML(r.fullName) + '</button>' + chips.join('') + '</div>' +
      '<div class="row-desc">' + esc(r.description || '（没有描述）') + '</div>' +
      '<div class="row-meta">' + meta.join('') + '</div>' +
    '</div>' +
    '<div class="row-side"><span class="row-when">' + esc(relTime(r.updateAt)) + '</span>' + tag + '</div>' +
    '<div class="row-actions">' + acts.join('') + '</div>' +
  '</div>';
}

function emptyHTML(title, text, withButton) {
  return '<div class="empty">' + '<div class="empty-icon">' + ICON.stars + '</div>' +
    '<div class="empty-title">' + esc(title) + '</div><p class="empty-text">' + esc(text) + '</p>' +
    (withButton ? '<button type="button" class="btn btn-primary" data-act="first-refresh">开始第一次刷新</button>' : '') + '</div>';
}

// The list draws only the rows in view and a few beyond each edge; two spacers keep the
// height of the whole list, so that scrolling (and moving the focus) reaches every row.
const MARGIN = 8;
let shown = [];        // the rows of the last drawing, in order
let rowHeight = 84;    // measured from drawn rows
let drawn = [0, 0];    // the range of shown drawn, [first, end)

// Around the rows in view, or around row `around` (a row given the focus, which the list has
// not scrolled to yet).
function drawnRange(list, around) {
  const inView = Math.ceil(list.clientHeight / rowHeight) + 1;
  const top = around === undefined ? Math.floor(list.scrollTop / rowHeight) : around - Math.floor(inView / 2);
  let first = Math.max(0, top - MARGIN);
  first = Math.min(first, Math.max(0, shown.length - inView - MARGIN));
  return [first, Math.min(shown.length, first + inView + 2 * MARGIN)];
}

// What a drawn row element shows (its HTML), to tell whether a new drawing would change it.
const drawnAs = new WeakMap();

// A row element just put in place: a whole drawing fades it in one step after the row before
// (fadeAt, its place in the list); rows added while scrolling (fadeAt < 0) appear at once.
function placed(el, look, fadeAt) {
  drawnAs.set(el, look);
  el.classList.add(fadeAt < 0 ? 'settled' : 'fd-' + Math.min(fadeAt, FADE_STEPS));
}

// Rows shown[a..b) put at the start or the end of box in one parse.
function placeRows(box, where, a, b, fade) {
  const looks = shown.slice(a, b).map(repoRow);
  box.insertAdjacentHTML(where, looks.join(''));
  const from = where === 'afterbegin' ? 0 : box.children.length - looks.length;
  looks.forEach((look, k) => placed(box.children[from + k], look, fade ? a + k : -1));
}

// A whole drawing keeps, where they are, the drawn rows that would be drawn the same (after a
// change to one repository, all but that one), so that the page lays out and paints only
// what changed; the other rows are made anew and fade in.
function redrawRows(box, a, b) {
  const want = [];
  const at = new Map();  // repository -> its place in want
  for (let i = a; i < b; i++) {
    at.set(shown[i].fullName, want.length);
    want.push({ i, look: repoRow(shown[i]), el: null });
  }
  // Kept: rows that look the same and are still in the same order among themselves.
  let last = -1;
  for (const el of [...box.children]) {
    const k = at.get(el.dataset.repo);
    if (k !== undefined && k > last && drawnAs.get(el) === want[k].look) {
      want[k].el = el;
      last = k;
    } else {
      el.remove();
    }
  }
  if (last < 0) {  // nothing kept (a first drawing, a new filter): one parse for all
    box.insertAdjacentHTML('beforeend', want.map((w) => w.look).join(''));
    want.forEach((w, k) => placed(box.children[k], w.look, w.i));
    return;
  }
  let next = box.firstElementChild;  // the first kept row not yet passed
  for (const w of want) {
    if (w.el) {
      next = w.el.nextElementSibling;
      continue;
    }
    const t = document.createElement('template');
    t.innerHTML = w.look;
    const el = t.content.firstElementChild;
    box.insertBefore(el, next);
    placed(el, w.look, w.i);
  }
}

function drawWindow(whole, around) {
  const list = $('list');
  const box = list.querySelector(':scope > .vrows');
  if (!box) return;
  const [a, b] = drawnRange(list, around);
  const [first, end] = drawn;
  if (whole) {
    redrawRows(box, a, b);
  } else if (b <= first || a >= end) {
    box.textContent = '';
    placeRows(box, 'beforeend', a, b, false);
  } else {
    // Keep the rows still in range (and the focus in them); add and drop at the edges.
    for (let i = first; i < Math.min(a, end); i++) box.firstElementChild.remove();
    for (let i = Math.max(b, first); i < end; i++) box.lastElementChild.remove();
    if (a < first) placeRows(box, 'afterbegin', a, first, false);
    if (b > end) placeRows(box, 'beforeend', end, b, false);
  }
  drawn = [a, b];
  list.firstElementChild.style.height = (a * rowHeight) + 'px';
  list.lastElementChild.style.height = ((shown.length - b) * rowHeight) + 'px';
  // Rows drawn anew have no Tab stop, and the one that had it may be gone.
  rovingStop(list);
  if (box.children.length >= 2) {
    const h = box.children[1].getBoundingClientRect().top - box.children[0].getBoundingClientRect().top;
    if (h > 0 && Math.abs(h - rowHeight) > 0.5) {
      rowHeight = h;
      drawWindow(false, around);
    }
  }
}

// The keyboard moves the focus faster than the list scrolls: a row focused near an edge of the
// drawn rows gets rows drawn around it before the next key arrives. The focused row becomes
// the list's Tab stop.
function onListFocus(ev) {
  const row = ev.target.closest && ev.target.closest('.row');
  if (!row) return;
  const box = row.parentElement;
  if (box && box.classList.contains('vrows')) {
    const i = drawn[0] + Array.prototype.indexOf.call(box.children, row);
    if (i < drawn[0] + MARGIN / 2 || i >= drawn[1] - MARGIN / 2) drawWindow(false, i);
  }
  if (row.dataset.repo !== current) {
    current = row.dataset.repo;
    rovingStop($('list'));
  }
}

// The control that has the focus in the list, to be found again after a whole drawing.
function focusedControl(list) {
  const el = document.activeElement;
  if (!el || !list.contains(el)) return null;
  const row = el.closest('.row');
  return row ? { repo: row.dataset.repo, act: el.dataset.act || '', name: el.dataset.name || '' } : null;
}

function refocus(list, f) {
  if (!f) return;
  for (const row of list.querySelectorAll('.row')) {
    if (row.dataset.repo !== f.repo) continue;
    const el = [...row.querySelectorAll('button[data-act]')].find((b) => b.dataset.act === f.act && (b.dataset.name || '') === f.name);
    (el || row).focus({ preventScroll: true });
  }
}

// The list is one stop of the Tab key: one row at a time carries tabindex 0 (the row the
// keyboard was last on, else the first drawn one); the arrow keys move between rows and into
// a row's buttons.
let current = '';  // the repository of the row that takes the focus

function rovingStop(list) {
  const rows = list.querySelectorAll('.vrows > .row');
  let stop = null;
  for (const row of rows) {
    if (row.dataset.repo === current) stop = row;
    if (row.tabIndex === 0) row.tabIndex = -1;
  }
  stop = stop || rows[0];
  if (stop) stop.tabIndex = 0;
}

function focusRowAt(i) {
  const list = $('list');
  if (!shown.length) return;
  i = Math.max(0, Math.min(shown.length - 1, i));
  current = shown[i].fullName;
  if (i < drawn[0] || i >= drawn[1]) drawWindow(false, i);
  for (const row of list.querySelectorAll('.vrows > .row')) {
    if (row.dataset.repo === current) {
      rovingStop(list);
      row.focus({ preventScroll: true });
      row.scrollIntoView({ block: 'nearest' });
      return;
    }
  }
}

function onListKey(ev) {
  const row = ev.target.closest && ev.target.closest('.row');
  if (!row || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const i = shown.findIndex((r) => r.fullName === row.dataset.repo);
  const buttons = [...row.querySelectorAll('button[data-act]')];
  const at = buttons.indexOf(ev.target);
  const page = Math.max(1, Math.floor($('list').clientHeight / rowHeight) - 1);
  let handled = true;
  switch (ev.key) {
    case 'ArrowDown': focusRowAt(i + 1); break;
    case 'ArrowUp': focusRowAt(i - 1); break;
    case 'PageDown': focusRowAt(i + page); break;
    case 'PageUp': focusRowAt(i - page); break;
    case 'Home': focusRowAt(0); break;
    case 'End': focusRowAt(shown.length - 1); break;
    case 'ArrowRight':
      if (buttons.length) buttons[Math.min(buttons.length - 1, at + 1)].focus();
      break;
    case 'ArrowLeft':
      if (at > 0) buttons[at - 1].focus();
      else row.focus();
      break;
    case 'Enter':
      if (ev.target === row) ask.openDetail(row.dataset.repo, 'releases');
      else handled = false;  // a button's own activation
      break;
    default: handled = false;
  }
  if (handled) ev.preventDefault();
}

// The status bar's note of how many repositories the controls hide, drawn with the list.
function renderHiddenCount(hidden) {
  $('filterHiddenSep').hidden = hidden === 0;
  $('filterHiddenText').hidden = hidden === 0;
  $('filterHiddenText').textContent = '筛选隐藏了 ' + hidden + ' 个仓库';
  $('btnShowAll').hidden = hidden === 0;
}

export function renderList() {
  const list = $('list');
  if (!state()) { list.innerHTML = ''; shown = []; renderHiddenCount(0); return; }
  shown = visibleRepos();
  renderHiddenCount(repos().length - shown.length);
  if (shown.length) {
    const focus = focusedControl(list);
    if (!list.querySelector(':scope > .vrows')) list.innerHTML = '<div class="vpad"></div><div class="vrows"></div><div class="vpad"></div>';
    drawWindow(true);
    refocus(list, focus);
    return;
  }
  const all = repos().length;
  if (!all) {
    list.innerHTML = emptyHTML('还没有同步星标仓库', '点击右上角「刷新」拉取你的星标仓库：有 Release 的追踪最新版本，没有 Release 的自动改为追踪 README.md 的提交。首次同步只建立基线，不会把历史版本标记为新版本。', true);
  } else if (platformHidden > 0) {
    list.innerHTML = emptyHTML('所选平台没有匹配的仓库', '平台过滤隐藏了 ' + platformHidden + ' 个仓库。可以调整「平台」选择，或点状态栏的「显示全部」。');
  } else {
    list.innerHTML = emptyHTML('没有符合筛选条件的仓库', '换一个筛选条件、放宽时间范围，或清空搜索关键词再试。');
  }
}

// The rows the list shows now, in order (all of them, drawn or not).
export function shownRepos() { return shown; }

function onListClick(ev) {
  const target = ev.target;
  const btn = target.closest('button[data-act]');
  if (btn && btn.dataset.act === 'first-refresh') { ask.doRefresh(false); return; }
  const row = target.closest('.row');
  if (!row) return;
  const r = findRepo(row.dataset.repo);
  if (!r) return;
  if (!btn) { ask.openDetail(r.fullName, 'releases'); return; }
  switch (btn.dataset.act) {
    case 'name': ask.openDetail(r.fullName, 'readme'); break;
    case 'release': openExternal(r.releaseUrl); break;
    case 'dl': downloadAsset(r.fullName, btn.dataset.name); break;
    case 'auto': startDownload(r); break;
    case 'read': markRead(r.fullName); break;
    case 'menu': openRowMenu(btn, r); break;
    default: break;
  }
}

// Every control back to showing all repositories (the platform selection too).
export function showAll() {
  query = '';
  $('search').value = '';
  timeRange = 0;
  $('rangeSel').value = '0';
  selection = [];
  storeSet('slm-platforms', JSON.stringify(selection));
  renderPlatformFilter();
  showFilter('all');
}

// Shows the list with one filter, as a click on its button would.
export function showFilter(name) {
  const b = document.querySelector('#filterBar [data-filter="' + name + '"]');
  if (!b) return;
  filter = name;
  document.querySelectorAll('#filterBar [data-filter]').forEach((x) => x.classList.toggle('active', x === b));
  renderList();
}

let menuRepo = null;

function openRowMenu(anchor, r) {
  const menu = $('rowMenu');
  if (!menu.hidden && menuRepo === r.fullName) { closeRowMenu(); return; }
  menuRepo = r.fullName;
  menu.innerHTML = '<button type="button" class="row-menu-item" role="menuitem" data-mute="' + (r.muted ? '0' : '1') + '">' +
    esc(r.muted ? '恢复提醒' : '不再提醒') + '</button>' + fileMenuHTML(r);
  const box = anchor.getBoundingClientRect();
  menu.style.top = Math.round(box.bottom + 4) + 'px';
  menu.style.right = Math.round(Math.max(8, window.innerWidth - box.right)) + 'px';
  menu.hidden = false;
}

function closeRowMenu() {
  menuRepo = null;
  $('rowMenu').hidden = true;
}

// A change to one repository through the program: its word on success, then the state again.
async function changeRepo(path, body, done) {
  try {
    await api(path, body);
    toast(done, 'ok');
    scheduleStateReload();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

function setMuted(name, muted) {
  closeRowMenu();
  changeRepo('/api/mute', { repo: name, muted: muted }, muted ? '已静音，不再提醒该仓库的新版本' : '已恢复提醒');
}

function markRead(name) { changeRepo('/api/read', { repo: name }, '已标记为已读'); }

// Every repository with news marked read, after a confirmation; the toast offers to undo it
// with the marks as they were.
async function markAllRead() {
  const n = repos().filter((r) => r.hasUpdate).length;
  if (!n || !window.confirm('把 ' + n + ' 个有更新的仓库全部标为已读？')) return;
  try {
    const res = await api('/api/read-all', {});
    const marks = res.marks || [];
    scheduleStateReload();
    toast('已把 ' + marks.length + ' 个仓库标为已读', 'ok', {
      label: '撤销',
      run: () => changeRepo('/api/unread', { marks: marks }, '已恢复为未读'),
    });
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function startDownload(r) {
  try {
    const res = await api('/api/download', { repo: r.fullName }, true);
    if (res.ok) ask.downloadStarted(res.task);
    else if (res.needChoice) openChoice(res.repo || r.fullName, res.assets || []);
    else if (res.reason === 'no-asset') {
      toast('该版本没有可下载的附件，已为你打开 Release 页面', 'warn');
      if (r.releaseUrl) openExternal(r.releaseUrl);
    } else toast(res.error || '下载失败', 'err');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function downloadAsset(repo, name) {
  closeChoice();
  try {
    const res = await api('/api/download', { repo: repo, asset: name }, true);
    if (res.ok) ask.downloadStarted(res.task);
    else toast(res.error || '下载失败', 'err');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

function openChoice(repo, assets) {
  choice = repo;
  $('modalSub').textContent = repo + ' · 共 ' + assets.length + ' 个附件';
  $('modalAssets').innerHTML = assets.map((a) =>
    '<button type="button" class="asset-btn" data-asset="' + esc(a.name) + '">' +
      ICON.download + '<span class="asset-name mono ellipsis" title="' + esc(a.name) + '">' + esc(a.name) + '</span>' +
      (a.recommended ? '<span class="chip chip-ok">推荐</span>' : '') +
      (a.remembered ? REMEMBERED_CHIP : '') +
      (a.platform ? '<span class="chip chip-muted">' + esc(platformShort(a.platform)) + '</span>' : '') +
      '<span class="asset-size mono">' + esc(a.sizeText || fmtSize(a.size)) + '</span>' +
    '</button>').join('');
  $('modal').hidden = false;
}

// The file entries of the row menu: all files of the release, and forgetting a remembered choice.
function fileMenuHTML(r) {
  if (!Array.isArray(r.assets) || !r.assets.length) return '';
  const pattern = r.rememberedAsset || '';
  return (pattern ? '<div class="file-menu-note">已记住：<code class="mono">' + esc(pattern) + '</code></div>' : '') +
    '<button type="button" class="row-menu-item" role="menuitem" data-fm="all">查看全部文件</button>' +
    '<button type="button" class="row-menu-item" role="menuitem" data-fm="forget"' + (pattern ? '' : ' disabled title="没有记住的选择"') + '>恢复自动选择</button>';
}

function onFileMenuClick(ev) {
  const b = ev.target.closest('button[data-fm]');
  if (!b || b.disabled || !menuRepo) return;
  const repo = menuRepo;
  closeRowMenu();
  if (b.dataset.fm === 'all') ask.openDetail(repo, 'releases');
  else changeRepo('/api/forget-choice', { repo: repo }, '已恢复自动选择');
}

export function closeChoice() {
  choice = null;
  $('modal').hidden = true;
}

export function wireList(asks) {
  ask = asks;
  // Toolbar
  $('search').addEventListener('input', (ev) => { query = ev.target.value; renderList(); });
  $('sortSel').addEventListener('change', (ev) => { sort = ev.target.value; renderList(); });
  $('rangeSel').addEventListener('change', (ev) => { timeRange = parseInt(ev.target.value, 10) || 0; renderList(); });
  $('filterBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-filter]');
    if (b) showFilter(b.dataset.filter);
  });

  // Platform menu
  $('btnPlatforms').addEventListener('click', () => openPlatformMenu());
  $('platformGroups').addEventListener('change', (ev) => {
    const box = ev.target.closest('input[data-pf]');
    if (!box) return;
    const sel = (selection || []).filter((id) => id !== box.dataset.pf);
    if (box.checked) sel.push(box.dataset.pf);
    setPlatforms(sel);
  });
  $('platformMenu').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-pquick]');
    if (!b) return;
    if (b.dataset.pquick === 'local') setPlatforms([localPlatform()]);
    else if (b.dataset.pquick === 'all') setPlatforms(platformIds());
    else setPlatforms([]);
  });
  document.addEventListener('click', (ev) => {
    if (!$('platformMenu').hidden && !$('platformWrap').contains(ev.target)) openPlatformMenu(false);
  });

  // List, row menu and asset choice
  $('list').addEventListener('click', onListClick);
  $('list').addEventListener('scroll', () => { closeRowMenu(); drawWindow(false); }, { passive: true });
  $('list').addEventListener('focusin', onListFocus);
  $('list').addEventListener('keydown', onListKey);
  $('btnReadAll').addEventListener('click', markAllRead);
  window.addEventListener('resize', () => drawWindow(false));
  $('rowMenu').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-mute]');
    if (b && menuRepo) setMuted(menuRepo, b.dataset.mute === '1');
    onFileMenuClick(ev);
  });
  document.addEventListener('click', (ev) => {
    if ($('rowMenu').hidden || $('rowMenu').contains(ev.target)) return;
    if (ev.target.closest && ev.target.closest('[data-act="menu"]')) return;
    closeRowMenu();
  });
  $('modalAssets').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-asset]');
    if (b && choice) downloadAsset(choice, b.dataset.asset);
  });
  $('btnModalClose').addEventListener('click', closeChoice);
  $('modal').addEventListener('click', (ev) => { if (ev.target === $('modal')) closeChoice(); });
}
