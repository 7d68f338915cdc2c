/* The repository list: its filters, the platform selection and menu, the rows with their
 * download buttons, and the asset choice dialog. */
import { api, errText, openExternal } from './api.js';
import { esc, firstLine, fmtSize, fmtStars, parseDate, relTime } from './format.js';
import { $, ICON, storeGet, storeSet, toast } from './ui.js';
import { cleanPlatforms, hasTables, platformGroups, platformIds, platformLabel, platformList, platformShort } from './tables.js';
import { findRepo, repos, scheduleStateReload, state } from './state.js';
import { doRefresh, renderStatus } from './shell.js';
import { openDetail } from './detail.js';
import { downloadStarted } from './drawer.js';

let filter = 'all';
let sort = 'updated';
let timeRange = 0;  // days; 0 for any time
let query = '';
let onlyUnread = false;
let selection = null;  // platform ids; null until stored or defaulted
let platformHidden = 0;  // rows the selection hid in the last drawing
let choice = null;  // the repository whose files the choice dialog lists

// The stored platform selection, or none (null) when nothing usable is stored.
export function platformSelection() { return selection; }
export function hiddenByPlatform() { return platformHidden; }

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

// Without the platform table nothing is stored: the default would be a guess.
export function ensurePlatformSelection() {
  if (selection === null && hasTables()) {
    selection = [localPlatform()];
    storeSet('slm-platforms', JSON.stringify(selection));
  }
}

export function setPlatforms(list) {
  selection = cleanPlatforms(list);
  storeSet('slm-platforms', JSON.stringify(selection));
  renderPlatformFilter();
  renderList();
  renderStatus();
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
  btn.title = sel.length === 0 ? '未选择平台（不过滤），点击选择' : '下载平台：' + sel.map(platformLabel).join(' / ');
}

export function openPlatformMenu(on) {
  const menu = $('platformMenu');
  const open = on === undefined ? menu.hidden : !!on;
  menu.hidden = !open;
  $('btnPlatforms').classList.toggle('active', open);
}

function visibleRepos() {
  platformHidden = 0;
  let rows = repos().slice();
  const sel = selection || [];
  if (sel.length) {
    rows = rows.filter((r) => {
      const keep = (r.downloads || []).some((d) => sel.includes(d.platform));
      if (!keep) platformHidden++;
      return keep;
    });
  }
  if (filter === 'update') rows = rows.filter((r) => r.hasUpdate);
  else if (filter === 'readme') rows = rows.filter((r) => r.mode === 'readme');
  else if (filter === 'error') rows = rows.filter((r) => !!r.lastError);
  if (onlyUnread) rows = rows.filter((r) => r.hasUpdate);
  if (timeRange > 0) {
    const since = Date.now() - timeRange * 24 * 3600 * 1000;
    rows = rows.filter((r) => {
      const d = parseDate(r.updateAt);
      return d !== null && d.getTime() >= since;
    });
  }
  const q = query.trim().toLowerCase();
  if (q) {
    rows = rows.filter((r) => [r.fullName, r.description, r.language, r.readmeMessage]
      .map((v) => v || '').join(' ').toLowerCase().includes(q));
  }
  if (sort === 'stars') rows.sort((a, b) => (Number(b.stars) || 0) - (Number(a.stars) || 0));
  else if (sort === 'name') rows.sort((a, b) => String(a.fullName || '').localeCompare(String(b.fullName || '')));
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

function repoRow(r, i) {
  const mode = r.mode;
  let look = '';
  if (r.hasUpdate) look = ' is-update';
  else if (r.lastError) look = ' is-error';
  else if (mode === 'none' || r.noRelease) look = ' is-untracked';

  const chips = [];
  if (r.hasUpdate) chips.push('<span class="chip chip-update">新版本</span>');
  if (mode === 'readme') chips.push('<span class="chip chip-readme">README</span>');
  if (mode === 'release' && r.prerelease) chips.push('<span class="chip chip-warn">预发布</span>');
  if (r.archived) chips.push('<span class="chip chip-muted">已归档</span>');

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
  } else if (r.latestTag) {
    tag = '<span class="tag mono" title="' + esc(r.latestTag) + '">' + esc(r.latestTag) + '</span>';
  } else {
    tag = '<span class="tag tag-muted">未检查</span>';
  }

  const acts = [];
  if (r.releaseUrl) acts.push('<button type="button" class="icon-btn" data-act="release" title="打开 Release 页面">' + ICON.external + '</button>');
  const dls = repoPlatformDownloads(r);
  if (dls.length) {
    for (const d of dls) {
      const tip = '下载 ' + d.name + (d.sizeText ? ' · ' + d.sizeText : '');
      acts.push('<button type="button" class="dl-btn" data-act="dl" data-name="' + esc(d.name) + '" title="' + esc(tip) + '">' +
        ICON.download + '<span>' + esc(platformShort(d.platform)) + '</span></button>');
    }
  } else if (Array.isArray(r.assets) && r.assets.length) {
    acts.push('<button type="button" class="icon-btn icon-btn-dl" data-act="auto" title="下载（自动匹配本机版本）">' + ICON.download + '</button>');
  }
  if (r.hasUpdate) acts.push('<button type="button" class="icon-btn icon-btn-read" data-act="read" title="标记为已读">' + ICON.check + '</button>');

  return '<div class="row' + look + ' fd-' + Math.min(i, 18) + '" data-repo="' + esc(r.fullName) + '" title="点击查看版本详情">' +
    '<div class="row-main">' +
      '<div class="row-title"><button type="button" class="repo-name mono" data-act="name" title="打开仓库主页">' + repoNameHTML(r.fullName) + '</button>' + chips.join('') + '</div>' +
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

export function renderList() {
  const list = $('list');
  if (!state()) { list.innerHTML = ''; return; }
  const rows = visibleRepos();
  if (rows.length) {
    list.innerHTML = rows.map(repoRow).join('');
    return;
  }
  const all = repos().length;
  if (!all) {
    list.innerHTML = emptyHTML('还没有同步星标仓库', '点击右上角「刷新」拉取你的星标仓库：有 Release 的追踪最新版本，没有 Release 的自动改为追踪 README.md 的提交。首次同步只建立基线，不会把历史版本标记为新版本。', true);
  } else if (platformHidden > 0) {
    list.innerHTML = emptyHTML('所选平台没有匹配的仓库', '平台过滤隐藏了 ' + platformHidden + ' 个仓库。可以调整「平台」选择，或点「清空」关闭平台过滤。');
  } else {
    list.innerHTML = emptyHTML('没有符合筛选条件的仓库', '换一个筛选条件、放宽时间范围，或清空搜索关键词再试。');
  }
}

function onListClick(ev) {
  const target = ev.target;
  const btn = target.closest('button[data-act]');
  if (btn && btn.dataset.act === 'first-refresh') { doRefresh(false); return; }
  const row = target.closest('.row');
  if (!row) return;
  const r = findRepo(row.dataset.repo);
  if (!r) return;
  if (!btn) { openDetail(r.fullName, 'releases'); return; }
  switch (btn.dataset.act) {
    case 'name': openDetail(r.fullName, 'readme'); break;
    case 'release': openExternal(r.releaseUrl); break;
    case 'dl': downloadAsset(r.fullName, btn.dataset.name); break;
    case 'auto': startDownload(r); break;
    case 'read': markRead(r.fullName); break;
    default: break;
  }
}

async function markRead(name) {
  try {
    await api('/api/read', { repo: name });
    toast('已标记为已读', 'ok');
    scheduleStateReload();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function startDownload(r) {
  try {
    const res = await api('/api/download', { repo: r.fullName }, true);
    if (res.ok) downloadStarted(res.task);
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
    if (res.ok) downloadStarted(res.task);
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
      (a.platform ? '<span class="chip chip-muted">' + esc(platformShort(a.platform)) + '</span>' : '') +
      '<span class="asset-size mono">' + esc(a.sizeText || fmtSize(a.size)) + '</span>' +
    '</button>').join('');
  $('modal').hidden = false;
}

export function closeChoice() {
  choice = null;
  $('modal').hidden = true;
}

export function wireList() {
  // Toolbar
  $('search').addEventListener('input', (ev) => { query = ev.target.value; renderList(); });
  $('sortSel').addEventListener('change', (ev) => { sort = ev.target.value; renderList(); });
  $('rangeSel').addEventListener('change', (ev) => { timeRange = parseInt(ev.target.value, 10) || 0; renderList(); });
  $('onlyUnread').addEventListener('change', (ev) => { onlyUnread = ev.target.checked; renderList(); });
  $('filterBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-filter]');
    if (!b) return;
    filter = b.dataset.filter;
    document.querySelectorAll('#filterBar [data-filter]').forEach((x) => x.classList.toggle('active', x === b));
    renderList();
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

  // List and asset choice
  $('list').addEventListener('click', onListClick);
  $('modalAssets').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-asset]');
    if (b && choice) downloadAsset(choice, b.dataset.asset);
  });
  $('btnModalClose').addEventListener('click', closeChoice);
  $('modal').addEventListener('click', (ev) => { if (ev.target === $('modal')) closeChoice(); });
}
