/* Starloom page script: one classic script, no framework.
 *
 * Sections, in order:
 *   1. helpers and formatting       7. top bar, status bar, progress line
 *   2. theme                        8. platforms
 *   3. API client                   9. repository list, asset choice, refresh
 *   4. toasts                      10. detail view
 *   5. page state                  11. settings panel and onboarding
 *   6. loading, events, heartbeat  12. downloads drawer
 *                                  13. translation engines
 *                                  14. keyboard, deep links, wiring
 *                                  15. Markdown rendering and sanitising
 *                                  16. page-side translation, then start-up
 *
 * Every piece of HTML is built from values passed through esc(); listeners are attached
 * here (delegated where the content is redrawn), never inline, so that a strict
 * Content-Security-Policy can forbid inline script.
 */
'use strict';

/* ---------------------------------------------------------------------------------------
 * 1. Helpers and formatting
 * ------------------------------------------------------------------------------------- */

const GITHUB_WEB = 'https://github.com';
const TOKEN_PAGE = GITHUB_WEB + '/settings/tokens/new?scopes=read:user&description=Starloom';
const KEEP = '__KEEP__';
const DEFAULT_MODEL = 'sensenova-6.8-flash-lite';

function $(id) { return document.getElementById(id); }

// One pass per character without a callback: several times faster on text dense with them.
function esc(v) {
  if (v === undefined || v === null) return '';
  const s = String(v);
  if (!/[&<>"']/.test(s)) return s;
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function fmtStars(n) {
  n = Number(n) || 0;
  if (n >= 10000) return (n / 1000).toFixed(1).replace(/\.0$/, '') + 'k';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(n);
}

function parseDate(s) {
  if (!s) return null;
  const d = new Date(s);
  return isNaN(d.getTime()) ? null : d;
}

function relTime(s) {
  const d = s instanceof Date ? s : parseDate(s);
  if (!d) return '—';
  const sec = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (sec < 60) return '刚刚';
  const min = Math.floor(sec / 60);
  if (min < 60) return min + ' 分钟前';
  const hours = Math.floor(min / 60);
  if (hours < 24) return hours + ' 小时前';
  const days = Math.floor(hours / 24);
  if (days < 30) return days + ' 天前';
  const months = Math.floor(days / 30);
  if (months < 12) return months + ' 个月前';
  return Math.floor(months / 12) + ' 年前';
}

function fmtSize(n) {
  n = Number(n);
  if (!isFinite(n) || n <= 0) return '未知大小';
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return i === 0 ? Math.round(n) + ' B' : n.toFixed(1) + ' ' + units[i];
}

function fmtSpeed(v) {
  v = Number(v);
  if (!v || !isFinite(v) || v <= 0) return '';
  return fmtSize(v) + '/s';
}

function pct(done, total) {
  done = Number(done) || 0;
  total = Number(total) || 0;
  if (!total) return 0;
  return Math.min(100, Math.max(0, Math.round(done / total * 100)));
}

function repoMode(r) {
  const m = r && r.trackMode;
  return m === 'readme' || m === 'none' ? m : 'release';
}

function repoUpdateAt(r) {
  const m = repoMode(r);
  if (m === 'readme') return r.readmeAt || '';
  if (m === 'none') return '';
  return r.publishedAt || '';
}

function firstLine(s) { return String(s || '').split('\n')[0]; }

// Local storage may be unavailable (blocked profile): every access is guarded.
function storeGet(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
function storeSet(key, value) { try { localStorage.setItem(key, value); } catch (e) { /* defaults stay */ } }

const ICON = {
  star: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 1.6l1.9 4 4.3.5-3.2 3 .9 4.3L8 11.3l-3.9 2.1.9-4.3-3.2-3 4.3-.5z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>',
  clock: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M8 4.6V8l2.3 1.5" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>',
  download: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 2v8m0 0L4.5 6.5M8 10l3.5-3.5M2.5 11v2.5h11V11" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  external: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M9.5 2.5h4v4M13.5 2.5L7.5 8.5M12 9.5v3.5a.5.5 0 01-.5.5h-8a.5.5 0 01-.5-.5v-8a.5.5 0 01.5-.5H7" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  check: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8.5l3.2 3L13 4.5" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  folder: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M1.8 4a1 1 0 011-1h3.4l1.5 1.6h5.5a1 1 0 011 1V12a1 1 0 01-1 1H2.8a1 1 0 01-1-1z" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/></svg>',
  close: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>',
  ok: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M5.2 8.2l2 1.9 3.6-3.9" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  warn: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 1.8l6.4 11.4H1.6z" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/><path d="M8 6.3v3.3M8 11.3v.2" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  err: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  info: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M8 7.3v4M8 4.8v.2" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  inbox: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 9.5l1.8-6h8.4L14 9.5V13H2zM2 9.5h3.5l1 1.5h3l1-1.5H14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>',
  stars: '<svg class="ic" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 1.6l1.9 4 4.3.5-3.2 3 .9 4.3L8 11.3l-3.9 2.1.9-4.3-3.2-3 4.3-.5z" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linejoin="round"/></svg>',
};

/* ---------------------------------------------------------------------------------------
 * 2. Theme
 * ------------------------------------------------------------------------------------- */

const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function themeMode() {
  const m = document.documentElement.getAttribute('data-theme-mode');
  return m === 'dark' || m === 'auto' ? m : 'light';
}

function resolveTheme(mode) {
  if (mode === 'auto') return darkQuery && darkQuery.matches ? 'dark' : 'light';
  return mode === 'dark' ? 'dark' : 'light';
}

function applyTheme(mode) {
  const root = document.documentElement;
  root.setAttribute('data-theme', resolveTheme(mode));
  root.setAttribute('data-theme-mode', mode);
  renderThemeControls();
}

// Explicit choices are stored; anything unknown counts as light.
function setThemeMode(mode) {
  if (mode !== 'dark' && mode !== 'auto') mode = 'light';
  storeSet('slm-theme', mode);
  applyTheme(mode);
}

function toggleTheme() {
  const current = document.documentElement.getAttribute('data-theme');
  setThemeMode(current === 'dark' ? 'light' : 'dark');
}

function renderThemeControls() {
  const mode = themeMode();
  const resolved = document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
  let label;
  if (mode === 'auto') label = '跟随系统（当前' + (resolved === 'dark' ? '深色' : '浅色') + '）';
  else label = mode === 'dark' ? '深色' : '浅色';
  const btn = $('btnTheme');
  if (btn) btn.title = '主题：' + label + ' · 点击切换 (Ctrl+Shift+L)';
  document.querySelectorAll('#themeBar [data-theme-set]').forEach((b) => {
    b.classList.toggle('active', b.dataset.themeSet === mode);
  });
}

if (darkQuery) {
  const onScheme = () => { if (themeMode() === 'auto') applyTheme('auto'); };
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', onScheme);
  else if (darkQuery.addListener) darkQuery.addListener(onScheme);
}

/* ---------------------------------------------------------------------------------------
 * 3. API client
 * ------------------------------------------------------------------------------------- */

// The session token arrives in the fragment (the launch page), or in the query from older
// launchers; it is kept in memory only and taken out of the visible address at once.
const TOKEN = (() => {
  const frag = new URLSearchParams(location.hash.slice(1));
  const query = new URLSearchParams(location.search);
  const token = frag.get('t') || query.get('t') || '';
  if (frag.has('t') || query.has('t')) {
    frag.delete('t');
    query.delete('t');
    const q = query.toString(), f = frag.toString();
    history.replaceState(history.state, '', location.pathname + (q ? '?' + q : '') + (f ? '#' + f : ''));
  }
  return token;
})();

// Without a body: GET. With a body: POST of its JSON ({} when empty). Strict calls throw
// with the server's message; soft calls hand back whatever object arrived.
async function api(path, body, allowSoftFail) {
  const opt = { headers: { 'X-App-Token': TOKEN } };
  if (body !== undefined && body !== null) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body || {});
  }
  const res = await fetch(path, opt);
  let data = {};
  try {
    const text = await res.text();
    const parsed = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) data = parsed;
  } catch (e) {
    data = {};
  }
  if (allowSoftFail) return data;
  if (!res.ok || data.ok === false) throw new Error(data.error || ('请求失败 ' + res.status));
  return data;
}

function errText(e) { return (e && e.message) || String(e); }

function openExternal(url) {
  return api('/api/open', { url: url }).catch((e) => toast(errText(e), 'err'));
}

/* ---------------------------------------------------------------------------------------
 * 4. Toasts
 * ------------------------------------------------------------------------------------- */

function toast(message, kind) {
  const box = $('toasts');
  if (!box) return;
  const el = document.createElement('div');
  const k = kind === 'ok' || kind === 'warn' || kind === 'err' ? kind : 'info';
  el.className = 'toast toast-' + k;
  el.setAttribute('role', k === 'err' ? 'alert' : 'status');
  el.innerHTML = ICON[k] + '<span class="toast-text">' + esc(message) + '</span>';
  box.appendChild(el);
  while (box.children.length > 3) box.removeChild(box.firstElementChild);
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 220);
  }, 3600);
}

/* ---------------------------------------------------------------------------------------
 * 5. Page state
 * ------------------------------------------------------------------------------------- */

const S = {
  state: null,
  config: null,
  downloads: [],
  downloadDir: '',
  filter: 'all',
  sort: 'updated',
  timeRange: 0,
  query: '',
  onlyUnread: false,
  refreshing: false,
  progress: { phase: 'idle', done: 0, total: 0, current: '' },
  settingsOpen: false,
  drawerOpen: false,
  detailOpen: false,
  detailRepo: '',
  detailSeq: 0,
  detailRels: [],
  detailTab: 'releases',
  detailError: '',
  releasesLoaded: false,
  releasesLoading: false,
  releasesMode: 'release',
  readmeCommit: null,
  readmeCache: {},
  readmeLoading: '',
  readmeTrans: {},
  readmeShow: {},
  readmeTransPending: {},
  readmeTruncated: {},
  tr: {},
  trShow: {},
  trPending: {},
  mdExpanded: {},
  choice: null,
  autoRead: {},
  platforms: null,
  platformHidden: 0,
};

function findRepo(name) {
  if (!S.state || !Array.isArray(S.state.repos)) return null;
  return S.state.repos.find((r) => r.fullName === name) || null;
}

function currentLogin() {
  return (S.state && S.state.user) || (S.config && S.config.user) || '';
}

/* ---------------------------------------------------------------------------------------
 * 6. Loading, live events and heartbeat
 * ------------------------------------------------------------------------------------- */

async function loadState() {
  try {
    const st = await api('/api/state');
    S.state = st;
    S.refreshing = !!st.refreshing;
    if (st.progress) S.progress = st.progress;
    if (!S.refreshing) S.progress = Object.assign({}, S.progress, { phase: 'idle' });
    ensurePlatformSelection();
    renderAll();
  } catch (e) {
    setStatus('err', '无法读取状态：' + errText(e));
  }
}

async function loadConfig() {
  try {
    const res = await api('/api/config');
    applyConfig(res.config || {});
  } catch (e) {
    toast(errText(e), 'err');
  }
}

// Every configuration view that arrives redraws the form and decides on the onboarding.
function applyConfig(cfg) {
  S.config = cfg || {};
  renderSettings();
  renderHeader();
  showOnboarding(!S.config.hasToken);
}

// The server tests the saved token when the body is empty; it answers with the login.
async function lookupLogin() {
  if (!S.config || !S.config.hasToken || S.config.user) return;
  try {
    const res = await api('/api/test', {}, true);
    if (res.ok && res.user && S.config) {
      S.config.user = res.user;
      renderHeader();
    }
  } catch (e) { /* silent */ }
}

async function loadDownloads() {
  try {
    const res = await api('/api/downloads');
    S.downloads = Array.isArray(res.tasks) ? res.tasks : [];
    renderDrawer(res.dir);
  } catch (e) { /* silent */ }
}

let reloadTimer = 0;
function scheduleStateReload() {
  if (reloadTimer) return;
  reloadTimer = setTimeout(() => { reloadTimer = 0; loadState(); }, 260);
}

function connectEvents() {
  const es = new EventSource('/api/events?t=' + encodeURIComponent(TOKEN));
  es.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (msg && typeof msg.type === 'string') onEvent(msg.type, msg.data);
  };
  // The browser reconnects by itself. Once it is back, reload the state: events sent in
  // between are lost, and the redraw replaces the reconnecting line.
  let broken = false;
  es.onerror = () => {
    broken = true;
    setStatus('err', '与本地服务的连接中断，正在重连…');
  };
  es.onopen = () => {
    if (broken) { broken = false; scheduleStateReload(); }
  };
}

function onEvent(type, data) {
  switch (type) {
    case 'progress':
      S.progress = data || {};
      S.refreshing = !!data && data.phase !== 'idle';
      renderHeader();
      renderStatus();
      break;
    case 'state-changed':
      scheduleStateReload();
      renderHeader();
      break;
    case 'refresh-done': {
      S.refreshing = false;
      S.progress = { phase: 'idle', done: 0, total: 0, current: '' };
      const s = (data && data.summary) || {};
      if (s.aborted) {
        toast(s.message || '刷新已中止', 'warn');
      } else {
        const failed = Number(s.failed) || 0;
        let text = '刷新完成：' + (s.total || 0) + ' 个仓库，' + (s.updated || 0) + ' 个有新版本';
        if (failed) text += '，' + failed + ' 个失败';
        toast(text, failed ? 'warn' : 'ok');
      }
      renderHeader();
      renderStatus();
      loadState();
      loadDownloads();
      break;
    }
    case 'download':
      if (data && data.id) onDownloadEvent(data);
      break;
    case 'config-changed':
      applyConfig(data || {});
      break;
    case 'error':
      toast((data && data.message) || '发生错误', 'err');
      scheduleStateReload();
      break;
    default:
      break;
  }
}

function onDownloadEvent(task) {
  upsertDownload(task);
  if (task.status === 'done') {
    // A finished download means the user has taken this version: mark it read once.
    if (task.repo && !S.autoRead[task.repo]) {
      S.autoRead[task.repo] = true;
      api('/api/read', { repo: task.repo }).catch(() => {}).then(scheduleStateReload);
    }
    toast('下载完成：' + task.name, 'ok');
  } else if (task.status === 'failed') {
    toast('下载失败：' + (task.error || task.name), 'err');
  }
}

function heartbeat() {
  api('/api/heartbeat', {}).catch(() => {});
}

/* ---------------------------------------------------------------------------------------
 * 7. Top bar, status bar and progress line
 * ------------------------------------------------------------------------------------- */

function renderAll() {
  renderPlatformFilter();
  renderHeader();
  renderList();
  renderStatus();
  renderDrawer();
}

function renderHeader() {
  const st = S.state;
  const login = currentLogin();

  let sub = '正在初始化…';
  if (st) {
    const repos = Array.isArray(st.repos) ? st.repos.length : 0;
    const upd = (st.counts && st.counts.update) || 0;
    sub = repos + ' 个星标仓库' + (upd ? ' · ' + upd + ' 个有新版本' : '');
  }
  if (login) sub = '@' + login + ' · ' + sub;
  $('brandSub').textContent = sub;

  const chip = $('userChip');
  $('userChipText').textContent = login ? '@' + login : '未连接';
  chip.classList.toggle('connected', !!login);
  chip.title = login ? '已连接 GitHub 账号 @' + login + '，点击打开主页' : '未连接 GitHub 账号，点击打开设置';

  const rate = st && st.rate;
  const quota = $('quota');
  quota.classList.remove('q-warn', 'q-danger', 'q-ok');
  if (rate && Number(rate.limit)) {
    const remaining = Number(rate.remaining) || 0;
    const limit = Number(rate.limit);
    $('quotaText').textContent = remaining + '/' + limit;
    const ratio = remaining / limit;
    if (ratio < 0.1) quota.classList.add('q-danger');
    else if (ratio < 0.35) quota.classList.add('q-warn');
    else quota.classList.add('q-ok');
    let tip = '剩余 ' + remaining + ' / ' + limit;
    const reset = parseDate(rate.reset);
    if (reset) tip += '，' + reset.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' }) + ' 重置';
    quota.title = tip;
  } else {
    $('quotaText').textContent = '—';
    quota.title = 'GitHub API 剩余配额';
  }

  const btn = $('btnRefresh');
  btn.disabled = !!S.refreshing;
  btn.classList.toggle('spinning', !!S.refreshing);
  $('btnRefreshText').textContent = S.refreshing ? '刷新中' : '刷新';

  const active = S.downloads.filter((t) => t.status === 'queued' || t.status === 'downloading').length;
  const badge = $('dlBadge');
  badge.textContent = String(active);
  badge.hidden = active === 0;

  if (st) {
    const c = st.counts || {};
    $('cntAll').textContent = String(c.all || 0);
    $('cntUpdate').textContent = String(c.update || 0);
    $('cntReadme').textContent = String(c.readme || 0);
    $('cntError').textContent = String(c.error || 0);
    $('tokenHint').textContent = st.hasToken ? '已连接 GitHub' : '未配置 Token';
    $('lastRefreshText').textContent = st.lastRefresh ? '上次刷新 ' + relTime(st.lastRefresh) : '尚未刷新';
  }
}

function setStatus(kind, text) {
  $('statusText').textContent = text;
  const dot = $('statusDot');
  dot.className = 'status-dot' + (kind === 'busy' ? ' busy' : kind === 'err' ? ' err' : '');
}

function renderStatus() {
  const p = S.progress || {};
  const line = $('progressTop');
  if (S.refreshing) {
    if (p.phase === 'starred') {
      setStatus('busy', '正在拉取星标列表…（已获取 ' + (p.total || 0) + ' 个）');
      line.style.width = '4%';
    } else {
      setStatus('busy', '正在检查 ' + (p.done || 0) + '/' + (p.total || 0) + (p.current ? ' · ' + p.current : ''));
      line.style.width = Math.max(4, pct(p.done, p.total)) + '%';
    }
    line.classList.add('on');
  } else {
    line.classList.remove('on');
    line.style.width = '0';
    const st = S.state;
    if (st) {
      const c = st.counts || {};
      let text = '共 ' + (c.all || 0) + ' 个仓库，' + (c.update || 0) + ' 个有新版本';
      if (st.hiddenCount > 0) text += ' · 已隐藏 ' + st.hiddenCount + ' 个自己的仓库';
      if (S.platformHidden > 0) text += ' · 平台过滤隐藏 ' + S.platformHidden + ' 个仓库';
      setStatus('ok', text);
    } else {
      setStatus('ok', '准备就绪');
    }
  }
}

/* ---------------------------------------------------------------------------------------
 * 8. Platforms
 * ------------------------------------------------------------------------------------- */

const PLATFORMS = [
  { id: 'windows-x64', label: 'Windows x64', short: 'Win x64', group: 'Windows' },
  { id: 'windows-x86', label: 'Windows x86', short: 'Win x86', group: 'Windows' },
  { id: 'windows-arm64', label: 'Windows ARM64', short: 'Win ARM64', group: 'Windows' },
  { id: 'macos-x64', label: 'macOS Intel', short: 'macOS Intel', group: 'macOS' },
  { id: 'macos-arm64', label: 'macOS ARM64', short: 'macOS ARM', group: 'macOS' },
  { id: 'macos-generic', label: 'macOS 通用', short: 'macOS', group: 'macOS' },
  { id: 'linux-x64', label: 'Linux x64', short: 'Linux x64', group: 'Linux' },
  { id: 'linux-x86', label: 'Linux x86', short: 'Linux x86', group: 'Linux' },
  { id: 'linux-arm64', label: 'Linux ARM64', short: 'Linux ARM', group: 'Linux' },
  { id: 'linux-armv7', label: 'Linux ARMv7', short: 'Linux ARMv7', group: 'Linux' },
  { id: 'linux-generic', label: 'Linux 通用', short: 'Linux', group: 'Linux' },
  { id: 'android-arm64', label: 'Android ARM64', short: 'Android ARM', group: 'Android' },
  { id: 'android-armv7', label: 'Android ARMv7', short: 'Android ARMv7', group: 'Android' },
  { id: 'android-x86', label: 'Android x86', short: 'Android x86', group: 'Android' },
  { id: 'android-x64', label: 'Android x64', short: 'Android x64', group: 'Android' },
  { id: 'android-generic', label: 'Android 通用', short: 'Android', group: 'Android' },
  { id: 'generic', label: '通用/其他', short: '通用', group: '通用' },
];
const PLATFORM_GROUPS = ['Windows', 'macOS', 'Linux', 'Android', '通用'];
const PLATFORM_IDS = PLATFORMS.map((p) => p.id);

function platformInfo(id) { return PLATFORMS.find((p) => p.id === id) || null; }
function platformLabel(id) { const p = platformInfo(id); return p ? p.label : String(id || ''); }
function platformShort(id) { const p = platformInfo(id); return p ? p.short : String(id || ''); }

// Only ids of the table, each once, in table order.
function cleanPlatforms(list) {
  const set = new Set(Array.isArray(list) ? list : []);
  return PLATFORM_IDS.filter((id) => set.has(id));
}

function loadPlatformSelection() {
  S.platforms = null;
  const raw = storeGet('slm-platforms');
  if (!raw) return;
  try {
    const v = JSON.parse(raw);
    if (Array.isArray(v)) S.platforms = cleanPlatforms(v);
  } catch (e) { /* not JSON: no selection */ }
}

function localPlatform() {
  const hint = S.state && S.state.platformHint;
  return PLATFORM_IDS.includes(hint) ? hint : 'windows-x64';
}

function ensurePlatformSelection() {
  if (S.platforms === null) {
    S.platforms = [localPlatform()];
    storeSet('slm-platforms', JSON.stringify(S.platforms));
  }
}

function setPlatforms(list) {
  S.platforms = cleanPlatforms(list);
  storeSet('slm-platforms', JSON.stringify(S.platforms));
  renderPlatformFilter();
  renderList();
  renderStatus();
}

function renderPlatformFilter() {
  const sel = S.platforms || [];
  const groups = PLATFORM_GROUPS.map((g) => {
    const items = PLATFORMS.filter((p) => p.group === g).map((p) =>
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

function openPlatformMenu(on) {
  const menu = $('platformMenu');
  const open = on === undefined ? menu.hidden : !!on;
  menu.hidden = !open;
  $('btnPlatforms').classList.toggle('active', open);
}

/* ---------------------------------------------------------------------------------------
 * 9. Repository list, asset choice and refresh
 * ------------------------------------------------------------------------------------- */

function visibleRepos() {
  S.platformHidden = 0;
  let rows = (S.state && Array.isArray(S.state.repos)) ? S.state.repos.slice() : [];
  const sel = S.platforms || [];
  if (sel.length) {
    rows = rows.filter((r) => {
      const keep = (r.downloads || []).some((d) => sel.includes(d.platform));
      if (!keep) S.platformHidden++;
      return keep;
    });
  }
  if (S.filter === 'update') rows = rows.filter((r) => r.hasUpdate);
  else if (S.filter === 'readme') rows = rows.filter((r) => repoMode(r) === 'readme');
  else if (S.filter === 'error') rows = rows.filter((r) => !!r.lastError);
  if (S.onlyUnread) rows = rows.filter((r) => r.hasUpdate);
  if (S.timeRange > 0) {
    const since = Date.now() - S.timeRange * 24 * 3600 * 1000;
    rows = rows.filter((r) => {
      const d = parseDate(repoUpdateAt(r));
      return d !== null && d.getTime() >= since;
    });
  }
  const q = S.query.trim().toLowerCase();
  if (q) {
    rows = rows.filter((r) => [r.fullName, r.description, r.language, r.readmeMessage]
      .map((v) => v || '').join(' ').toLowerCase().includes(q));
  }
  if (S.sort === 'stars') rows.sort((a, b) => (Number(b.stars) || 0) - (Number(a.stars) || 0));
  else if (S.sort === 'name') rows.sort((a, b) => String(a.fullName || '').localeCompare(String(b.fullName || '')));
  return rows;
}

function repoPlatformDownloads(r) {
  const sel = S.platforms || [];
  const out = [];
  if (!sel.length) return out;
  for (const id of PLATFORM_IDS) {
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
  const mode = repoMode(r);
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
    '<div class="row-side"><span class="row-when">' + esc(relTime(repoUpdateAt(r))) + '</span>' + tag + '</div>' +
    '<div class="row-actions">' + acts.join('') + '</div>' +
  '</div>';
}

function emptyHTML(title, text, withButton) {
  return '<div class="empty">' + '<div class="empty-icon">' + ICON.stars + '</div>' +
    '<div class="empty-title">' + esc(title) + '</div><p class="empty-text">' + esc(text) + '</p>' +
    (withButton ? '<button type="button" class="btn btn-primary" data-act="first-refresh">开始第一次刷新</button>' : '') + '</div>';
}

function renderList() {
  const list = $('list');
  if (!S.state) { list.innerHTML = ''; return; }
  const rows = visibleRepos();
  if (rows.length) {
    list.innerHTML = rows.map(repoRow).join('');
    return;
  }
  const all = Array.isArray(S.state.repos) ? S.state.repos.length : 0;
  if (!all) {
    list.innerHTML = emptyHTML('还没有同步星标仓库', '点击右上角「刷新」拉取你的星标仓库：有 Release 的追踪最新版本，没有 Release 的自动改为追踪 README.md 的提交。首次同步只建立基线，不会把历史版本标记为新版本。', true);
  } else if (S.platformHidden > 0) {
    list.innerHTML = emptyHTML('所选平台没有匹配的仓库', '平台过滤隐藏了 ' + S.platformHidden + ' 个仓库。可以调整「平台」选择，或点「清空」关闭平台过滤。');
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

function downloadStarted(task) {
  toast('已开始下载 ' + ((task && task.name) || ''), 'ok');
  openDrawer(true);
  if (task && task.id) upsertDownload(task);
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
  S.choice = repo;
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

function closeChoice() {
  S.choice = null;
  $('modal').hidden = true;
}

async function doRefresh(force) {
  if (S.refreshing) { toast('正在刷新中', 'warn'); return; }
  S.refreshing = true;
  renderHeader();
  renderStatus();
  try {
    await api('/api/refresh', { force: !!force });
  } catch (e) {
    S.refreshing = false;
    renderAll();
    toast(errText(e), 'err');
  }
}

/* ---------------------------------------------------------------------------------------
 * 10. Detail view
 * A dialog with the recent releases (or the latest README commit) and the README. Every open
 * and close raises detailSeq; a reply requested under another number is dropped, so a slow
 * answer never lands in a dialog that has moved on. Markdown and translation come from the
 * last two sections.
 * ------------------------------------------------------------------------------------- */

function hasKey(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }

function relKey(r) { return S.detailRepo + '|' + ((r && r.tag) || '') + '|' + ((r && r.publishedAt) || ''); }

function openDetail(name, tab) {
  const r = findRepo(name);
  if (!r) return;
  S.detailOpen = true;
  S.detailRepo = r.fullName;
  S.detailSeq++;
  S.detailRels = [];
  S.detailError = '';
  S.readmeCommit = null;
  S.mdExpanded = {};
  S.releasesLoaded = false;
  S.releasesLoading = false;
  S.readmeLoading = '';
  S.detailTab = tab === 'readme' ? 'readme' : 'releases';
  const mode = repoMode(r);
  $('detailRepo').textContent = r.fullName;
  $('detailMode').textContent = mode === 'readme' ? 'README 追踪' : (mode === 'none' ? '无可追踪' : 'Release 追踪');
  $('detailMode').className = 'chip ' + (mode === 'readme' ? 'chip-readme' : (mode === 'none' ? 'chip-muted' : 'chip-ok'));
  $('detailSub').textContent = r.description || '（没有描述）';
  $('detail').hidden = false;
  markDetailTab();
  renderDetailActions();
  if (S.detailTab === 'readme') {
    renderDetailBody();
    ensureReadme(false);
  } else {
    $('detailBody').innerHTML = '<p class="detail-note">正在加载最近版本…</p>';
    ensureReleases();
  }
  $('detailBody').scrollTop = 0;
}

function closeDetail() {
  S.detailOpen = false;
  S.detailSeq++;
  $('detailActions').innerHTML = '';
  $('detail').hidden = true;
}

function markDetailTab() {
  $('detailTabs').querySelectorAll('[data-tab]').forEach((b) => b.classList.toggle('active', b.dataset.tab === S.detailTab));
}

function switchDetailTab(tab) {
  if (!S.detailOpen || tab === S.detailTab) return;
  S.detailTab = tab === 'readme' ? 'readme' : 'releases';
  markDetailTab();
  renderDetailActions();
  if (S.detailTab === 'releases') ensureReleases();
  else ensureReadme(false);
  renderDetailBody();
  $('detailBody').scrollTop = 0;
}

async function ensureReleases() {
  if (S.releasesLoaded || S.releasesLoading) return;
  S.releasesLoading = true;
  const seq = S.detailSeq;
  try {
    const res = await api('/api/releases?repo=' + encodeURIComponent(S.detailRepo));
    if (seq !== S.detailSeq) return;
    S.releasesLoading = false;
    S.releasesLoaded = true;
    S.detailRels = Array.isArray(res.releases) ? res.releases : [];
    S.readmeCommit = res.readme || null;
    S.releasesMode = res.mode || 'release';
    S.detailError = '';
  } catch (e) {
    if (seq !== S.detailSeq) return;
    S.releasesLoading = false;
    S.detailError = errText(e);
  }
  if (S.detailTab === 'releases') renderDetailBody();
}

async function ensureReadme(force) {
  const repo = S.detailRepo;
  if (!force && (hasKey(S.readmeCache, repo) || S.readmeLoading === repo)) return;
  S.readmeLoading = repo;
  if (S.detailTab === 'readme') renderDetailBody();
  const seq = S.detailSeq;
  let entry;
  try {
    const res = await api('/api/readme?repo=' + encodeURIComponent(repo), null, true);
    if (seq !== S.detailSeq) return;
    entry = res.ok
      ? { text: typeof res.text === 'string' ? res.text : '', truncated: !!res.truncated }
      : { error: res.error || '该仓库没有 README' };
  } catch (e) {
    if (seq !== S.detailSeq) return;
    entry = { error: errText(e) };
  }
  S.readmeLoading = '';
  S.readmeCache[repo] = entry;
  if (S.detailTab === 'readme') {
    renderDetailActions();
    renderDetailBody();
  }
}

function renderDetailBody() {
  if (!S.detailOpen) return;
  $('detailBody').innerHTML = S.detailTab === 'readme' ? readmeBodyHTML() : releasesBodyHTML();
  fillMarkdownBoxes($('detailBody'));
}

// Rendered Markdown never joins the surrounding markup as text: the views write an empty box
// and each box gets its own rendering as the whole content of that one element, so nothing
// in a README or release note (or its translation) can close or reach outside its box.
const mdPending = new Map();
let mdPendingSeq = 0;

function markdownBoxHTML(className, text, repo) {
  const id = String(++mdPendingSeq);
  mdPending.set(id, { text: text, repo: repo });
  return '<div class="' + className + '" data-md="' + id + '"></div>';
}

function fillMarkdownBoxes(root) {
  for (const box of root.querySelectorAll('[data-md]')) {
    const item = mdPending.get(box.dataset.md);
    box.removeAttribute('data-md');
    if (item) box.innerHTML = renderMarkdown(item.text, item.repo);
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
  if (S.detailError) return '<p class="detail-error">' + esc(S.detailError) + '</p>';
  if (!S.releasesLoaded) return '<p class="detail-note">正在加载最近版本…</p>';
  const parts = [];
  if (S.readmeCommit) parts.push(commitCard(S.readmeCommit));
  S.detailRels.forEach((r, i) => parts.push(relCard(r, i)));
  if (parts.length) return parts.join('');
  let html = '<div class="detail-empty"><p>该仓库没有 Release，也没有可追踪的 README.md 提交。</p>';
  if (S.releasesMode === 'none') html += '<p>可以切到 README 页签，或点右上角「打开仓库」。</p>';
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
    (a.platform ? '<span class="chip chip-muted">' + esc(platformShort(a.platform)) + '</span>' : '') +
    '<span class="asset-size mono">' + esc(a.sizeText || fmtSize(a.size)) + '</span>' +
  '</button>';
}

function relCard(r, i) {
  const key = relKey(r);
  const source = typeof r.body === 'string' ? r.body : '';
  const has = hasKey(S.tr, key);
  const showTr = has && S.trShow[key] !== false;
  const shown = showTr ? String(S.tr[key] || '') : source;
  const collapsible = shown.length > 180;
  const expanded = !!S.mdExpanded[key];

  const head = '<div class="rel-head"><span class="rel-tag mono">' + esc(r.tag || 'untagged') + '</span>' +
    (r.isLatest ? '<span class="chip chip-update">最新</span>' : '') +
    (r.prerelease ? '<span class="chip chip-warn">预发布</span>' : '') +
    (r.name && r.name !== r.tag ? '<span class="rel-name ellipsis">' + esc(r.name) + '</span>' : '') +
    '<span class="rel-when">' + esc(relTime(r.publishedAt)) + '</span></div>';

  let body;
  if (!source.trim()) body = '<p class="detail-note">该版本没有填写更新说明</p>';
  else if (!shown.trim()) body = '<p class="detail-note">译文为空</p>';
  else body = markdownBoxHTML('md rel-notes' + (collapsible ? (expanded ? ' is-expanded' : ' is-collapsed') : ''), shown, S.detailRepo);

  const tools = [];
  if (collapsible) tools.push('<button type="button" class="link-btn" data-act="expand">' + (expanded ? '收起' : '展开全文') + '</button>');
  if (source.trim() && (has || isMostlyNonChinese(source))) tools.push(trToggleHTML(S.trPending[key], has, showTr, 'data-act="tr"'));

  const btns = [];
  const sel = S.platforms || [];
  if (sel.length) {
    for (const p of PLATFORMS) {
      if (!sel.includes(p.id)) continue;
      const d = (r.downloads || []).find((x) => x.platform === p.id);
      if (d) {
        btns.push('<button type="button" class="btn btn-sm btn-primary" data-act="dl" data-url="' + esc(d.url) + '" data-name="' + esc(d.name) + '" title="' + esc(d.name) + '">' +
          ICON.download + esc('下载 ' + platformLabel(p.id)) + '</button>');
      }
    }
  } else if (r.autoAsset) {
    const a = (r.assets || []).find((x) => x.name === r.autoAsset);
    if (a) {
      btns.push('<button type="button" class="btn btn-sm btn-primary" data-act="dl" data-url="' + esc(a.url) + '" data-name="' + esc(a.name) + '" title="' + esc(a.name) + '">' +
        ICON.download + '下载 Windows 版</button>');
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
  if (!S.detailOpen || S.detailTab !== 'releases') return;
  for (const card of $('detailBody').querySelectorAll('.rel-card[data-key]')) {
    if (card.dataset.key !== key) continue;
    const i = Number(card.dataset.i);
    const r = S.detailRels[i];
    if (r && relKey(r) === key) card.outerHTML = relCard(r, i);
  }
  fillMarkdownBoxes($('detailBody'));
}

function readmeBodyHTML() {
  const repo = S.detailRepo;
  const c = S.readmeCache[repo];
  if (!c || S.readmeLoading === repo) return '<p class="detail-note">正在加载 README…</p>';
  if (typeof c.text !== 'string') return '<p class="detail-error">' + esc(c.error) + '</p>';
  if (!c.text.trim()) return '<p class="detail-note">该仓库的 README 是空的</p>';
  const show = hasKey(S.readmeTrans, repo) && S.readmeShow[repo] !== false;
  let html = '';
  if (show && S.readmeTruncated[repo]) html += '<p class="detail-warn">README 较长，仅翻译了前 ' + README_TRANSLATE_LIMIT + ' 字</p>';
  html += markdownBoxHTML('md readme-md', show ? String(S.readmeTrans[repo] || '') : c.text, repo);
  if (c.truncated) html += '<p class="detail-note">README 超过 200KB，仅显示前 200KB</p>';
  return html;
}

// The action area belongs to the README tab of an open dialog only.
function renderDetailActions() {
  const box = $('detailActions');
  if (!S.detailOpen || S.detailTab !== 'readme') {
    box.innerHTML = '';
    return;
  }
  const repo = S.detailRepo;
  const r = findRepo(repo);
  const c = S.readmeCache[repo];
  const parts = [];
  if (r && r.htmlUrl) parts.push('<button type="button" class="btn btn-sm" data-open="' + esc(r.htmlUrl) + '">' + ICON.external + '打开仓库主页</button>');
  if (c && typeof c.text === 'string' && c.text.trim()) {
    const has = hasKey(S.readmeTrans, repo);
    parts.push(trToggleHTML(S.readmeTransPending[repo], has, has && S.readmeShow[repo] !== false, 'data-act="readme-tr"'));
  }
  parts.push('<button type="button" class="btn btn-sm" data-act="readme-reload">重新加载</button>');
  box.innerHTML = parts.join('');
}

function redrawReadme(repo, withBody) {
  if (!S.detailOpen || S.detailTab !== 'readme' || S.detailRepo !== repo) return;
  renderDetailActions();
  if (withBody) renderDetailBody();
}

function reloadReadme() {
  const repo = S.detailRepo;
  delete S.readmeCache[repo];
  delete S.readmeTrans[repo];
  delete S.readmeShow[repo];
  delete S.readmeTruncated[repo];
  renderDetailActions();
  ensureReadme(true);
}

async function onTranslate(i) {
  const r = S.detailRels[i];
  if (!r) return;
  const key = relKey(r);
  if (hasKey(S.tr, key)) {
    S.trShow[key] = S.trShow[key] === false;
    redrawRelCard(key);
    return;
  }
  if (S.trPending[key] || !ensureTranslateReady()) return;
  S.trPending[key] = '翻译中';
  redrawRelCard(key);
  const res = await translateText(typeof r.body === 'string' ? r.body : '', {
    onProgress: makeProgressReporter(),
    onChunk: (done, total) => {
      S.trPending[key] = '翻译中 ' + done + '/' + total;
      redrawRelCard(key);
    },
  });
  delete S.trPending[key];
  if (!res.ok) {
    toast(res.error || '翻译失败', 'err');
    redrawRelCard(key);
    return;
  }
  S.tr[key] = res.text;
  S.trShow[key] = true;
  redrawRelCard(key);
  toast(res.cached ? '已从缓存读取译文' : '翻译完成（' + engineLabel(res.engine) + '）', 'ok');
}

// Every "<" up to the next ">" becomes a space. Not /<[^>]*>/g: with no ">" left, that
// expression reads to the end of the text once for every "<".
function tagsToSpaces(text) {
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

async function onTranslateReadme() {
  const repo = S.detailRepo;
  const c = S.readmeCache[repo];
  if (!c || typeof c.text !== 'string' || !c.text.trim()) return;
  if (hasKey(S.readmeTrans, repo)) {
    S.readmeShow[repo] = S.readmeShow[repo] === false;
    redrawReadme(repo, true);
    return;
  }
  if (S.readmeTransPending[repo] || !ensureTranslateReady()) return;
  let text = tagsToSpaces(c.text).replace(/[ \t]+/g, ' ');
  let truncated = false;
  if (currentEngine() === TR_AI && text.length > README_TRANSLATE_LIMIT) {
    text = text.slice(0, README_TRANSLATE_LIMIT);
    truncated = true;
  }
  S.readmeTransPending[repo] = '翻译中';
  redrawReadme(repo, false);
  const res = await translateText(text, {
    onProgress: makeProgressReporter(),
    onChunk: (done, total) => {
      S.readmeTransPending[repo] = '翻译中 ' + done + '/' + total;
      redrawReadme(repo, false);
    },
  });
  delete S.readmeTransPending[repo];
  if (!res.ok) {
    toast(res.error || '翻译失败', 'err');
    redrawReadme(repo, false);
    return;
  }
  S.readmeTrans[repo] = res.text;
  S.readmeShow[repo] = true;
  S.readmeTruncated[repo] = truncated;
  redrawReadme(repo, true);
  toast(res.cached ? '已从缓存读取译文' : '翻译完成（' + engineLabel(res.engine) + '）', 'ok');
}

async function detailDownload(url, name) {
  try {
    const res = await api('/api/download', { repo: S.detailRepo, url: url, name: name }, true);
    if (res.ok) downloadStarted(res.task);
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
    const r = S.detailRels[i];
    if (!r) return;
    const key = relKey(r);
    S.mdExpanded[key] = !S.mdExpanded[key];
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

function wireDetail() {
  $('detailBody').addEventListener('click', onDetailClick);
  $('detailActions').addEventListener('click', onDetailClick);
  $('detailTabs').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-tab]');
    if (b) switchDetailTab(b.dataset.tab);
  });
  $('btnDetailRepo').addEventListener('click', () => {
    const r = findRepo(S.detailRepo);
    if (r && r.htmlUrl) openExternal(r.htmlUrl);
  });
  $('detail').addEventListener('click', (ev) => { if (ev.target === $('detail')) closeDetail(); });
}

/* ---------------------------------------------------------------------------------------
 * 11. Settings panel and onboarding
 * ------------------------------------------------------------------------------------- */

let formProxyMode = 'system';
let formEngine = 'ai';

function openSettings(on) {
  const was = S.settingsOpen;
  const open = on === undefined ? !was : !!on;
  S.settingsOpen = open;
  $('settings').classList.toggle('open', open);
  $('scrim').hidden = !open;
  // Typed values survive a second "open" (Ctrl+, while the panel is shown).
  if (open && !was) {
    loadConfig();
    $('cfgToken').focus();
  }
}

function markBar(barId, attr, value) {
  document.querySelectorAll('#' + barId + ' [data-' + attr + ']').forEach((b) => {
    b.classList.toggle('active', b.getAttribute('data-' + attr) === value);
  });
}

function setProxyMode(mode, focus) {
  formProxyMode = mode;
  markBar('proxyModeBar', 'mode', mode);
  $('proxyUrlField').hidden = mode !== 'custom';
  if (focus && mode === 'custom') $('cfgProxyUrl').focus();
}

function setFormEngine(engine) {
  formEngine = engine === 'browser' ? 'browser' : 'ai';
  markBar('engineBar', 'engine', formEngine);
  $('aiScopeHint').hidden = formEngine !== 'browser';
  renderAIKeyHint();
}

function renderAIKeyHint() {
  const cfg = S.config || {};
  const el = $('aiKeyHint');
  if (cfg.hasAIKey) {
    el.textContent = '用于把版本说明与 README 翻译成中文，Key 只保存在本机。';
  } else if (formEngine === 'ai') {
    el.innerHTML = '<strong class="warn-strong">尚未配置 API Key，AI 引擎不可用。</strong>' + esc('填写你自己的 Key 并保存，或切换到「浏览器内置」引擎。');
  } else {
    el.textContent = 'AI 引擎未配置 Key（当前使用浏览器内置引擎，无需 Key）。';
  }
}

// The service address as the server compares it: trimmed, without trailing slashes or a
// pasted "/chat/completions" or "/models", the default (the input's placeholder) when empty.
function normalizeAIBase(text) {
  const fallback = $('cfgAIBaseUrl').placeholder;
  let out = String(text || '').trim().replace(/\/+$/, '');
  const lower = out.toLowerCase();
  for (const suffix of ['/chat/completions', '/models']) {
    if (lower.endsWith(suffix)) {
      out = out.slice(0, out.length - suffix.length).replace(/\/+$/, '');
      break;
    }
  }
  return out || fallback;
}

// The saved key stays with the saved address: another address needs the key typed again.
function renderAIKeyRetype() {
  const saved = normalizeAIBase((S.config || {}).aiBaseUrl);
  $('aiKeyRetype').hidden = normalizeAIBase($('cfgAIBaseUrl').value) === saved;
}

function setSlider(id, labelId, value, fallback) {
  const v = Number(value) || fallback;
  $(id).value = String(v);
  $(labelId).textContent = String(v);
}

// Saved secrets never enter an input: they appear only masked in the placeholders.
function renderSettings() {
  const cfg = S.config || {};
  const tok = $('cfgToken');
  tok.value = '';
  tok.placeholder = cfg.hasToken ? '已保存 ' + (cfg.tokenMasked || '') + '（留空则不修改）' : 'ghp_… 或 github_pat_…';
  $('cfgProxyUrl').value = cfg.proxyUrl || '';
  $('cfgDownloadDir').value = cfg.downloadDir || '';
  setSlider('cfgConcurrency', 'concValue', cfg.concurrency, 8);
  setSlider('cfgRecentCount', 'recentValue', cfg.recentCount, 3);
  $('cfgHideOwned').checked = !!cfg.hideOwned;

  formEngine = cfg.translateEngine === 'browser' ? 'browser' : 'ai';
  markBar('engineBar', 'engine', formEngine);
  $('aiScopeHint').hidden = formEngine !== 'browser';
  refreshEngineStatus();

  $('cfgAIBaseUrl').value = cfg.aiBaseUrl || '';
  const key = $('cfgAIKey');
  key.value = '';
  key.placeholder = cfg.hasAIKey ? '已保存 ' + (cfg.aiKeyMasked || '') + '（留空则不修改）' : '尚未配置，请填写你的 API Key';
  $('cfgAIModel').value = cfg.aiModel || DEFAULT_MODEL;
  renderAIKeyHint();
  renderAIKeyRetype();

  $('aboutVersion').textContent = cfg.version || '—';
  const dir = $('aboutDir');
  dir.textContent = cfg.configDir || '—';
  dir.title = cfg.configDir || '—';
  const home = cfg.homeUrl || '';
  $('aboutHomeRow').hidden = !home;
  $('aboutHomepage').textContent = home;
  $('aboutHomepage').href = home || '#';

  setProxyMode(cfg.proxyMode || 'system', false);
}

function resultLine(id, kind, text) {
  const el = $(id);
  el.textContent = text;
  el.className = 'result-line' + (kind ? ' ' + kind : '');
}

function typedSecret(id) {
  const v = $(id).value.trim();
  return v || KEEP;
}

async function testConnection() {
  resultLine('testResult', 'busy', '测试中…');
  try {
    const res = await api('/api/test', {
      token: typedSecret('cfgToken'), proxyMode: formProxyMode, proxyUrl: $('cfgProxyUrl').value.trim(),
    }, true);
    if (res.ok) {
      const rate = res.rate || {};
      resultLine('testResult', 'ok', '连接正常 · @' + res.user + ' · 剩余 ' + rate.remaining + '/' + rate.limit + ' · ' + res.latencyMs + 'ms');
    } else {
      resultLine('testResult', 'err', res.error || '连接失败');
    }
  } catch (e) {
    resultLine('testResult', 'err', errText(e));
  }
}

async function browseDir() {
  const btn = $('btnBrowseDir');
  btn.disabled = true;
  btn.textContent = '选择中…';
  try {
    const res = await api('/api/pick-dir', {}, true);
    if (!res.ok) toast(res.error || '打开文件夹选择框失败', 'err');
    else if (res.canceled) toast('已取消选择', 'warn');
    else {
      $('cfgDownloadDir').value = res.path || '';
      toast('已选择目录，记得点保存', 'ok');
    }
  } catch (e) {
    toast(errText(e), 'err');
  } finally {
    btn.disabled = false;
    btn.textContent = '浏览';
  }
}

async function fetchModels() {
  const btn = $('btnFetchModels');
  const hint = $('aiModelsHint');
  btn.disabled = true;
  btn.textContent = '读取中…';
  hint.textContent = '';
  try {
    const res = await api('/api/ai/models', { aiBaseUrl: $('cfgAIBaseUrl').value.trim(), aiKey: typedSecret('cfgAIKey') }, true);
    if (!res.ok) {
      hint.textContent = ' · ' + (res.error || '读取失败');
    } else {
      const models = Array.isArray(res.models) ? res.models : [];
      $('aiModelList').innerHTML = models.map((m) => '<option value="' + esc(m) + '"></option>').join('');
      hint.textContent = ' · 已读取 ' + models.length + ' 个模型（点输入框可选）';
      const input = $('cfgAIModel');
      if (!input.value.trim() && models.length) input.value = models[0];
    }
  } catch (e) {
    hint.textContent = ' · ' + errText(e);
  } finally {
    btn.disabled = false;
    btn.textContent = '获取模型';
  }
}

async function testTranslate() {
  resultLine('aiTestResult', 'busy', '测试中…');
  try {
    const res = await api('/api/translate/test', {
      aiBaseUrl: $('cfgAIBaseUrl').value.trim(), aiKey: typedSecret('cfgAIKey'), aiModel: $('cfgAIModel').value.trim(),
    }, true);
    if (!res.ok) {
      resultLine('aiTestResult', 'err', res.error || '测试失败');
      return;
    }
    let sample = String(res.sample || '').replace(/\s+/g, ' ');
    if (sample.length > 24) sample = sample.slice(0, 24) + '…';
    resultLine('aiTestResult', 'ok', '可用 · ' + res.model + ' · ' + res.latencyMs + 'ms · 返回「' + sample + '」');
  } catch (e) {
    resultLine('aiTestResult', 'err', errText(e));
  }
}

function resetForm() {
  setProxyMode('system', false);
  $('cfgProxyUrl').value = '';
  setSlider('cfgConcurrency', 'concValue', 8, 8);
  toast('已填回默认值，记得点保存', 'warn');
}

function wholeNumber(v, fallback) {
  const n = parseInt(v, 10);
  return isNaN(n) ? fallback : n;
}

async function saveConfig() {
  const body = {
    token: typedSecret('cfgToken'),
    proxyMode: formProxyMode,
    proxyUrl: $('cfgProxyUrl').value.trim(),
    downloadDir: $('cfgDownloadDir').value.trim(),
    concurrency: wholeNumber($('cfgConcurrency').value, 8),
    recentCount: wholeNumber($('cfgRecentCount').value, 3),
    translateEngine: formEngine,
    aiBaseUrl: $('cfgAIBaseUrl').value.trim(),
    aiKey: typedSecret('cfgAIKey'),
    aiModel: $('cfgAIModel').value.trim(),
    hideOwned: $('cfgHideOwned').checked,
  };
  try {
    const res = await api('/api/config', body, true);
    if (!res.ok) { toast(res.error || '保存失败', 'err'); return; }
    applyConfig(res.config || {});
    toast('设置已保存', 'ok');
    openSettings(false);
    loadState();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

function toggleSecret(inputId, btnId) {
  const input = $(inputId);
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  $(btnId).textContent = show ? '隐藏' : '显示';
}

function quitApp() {
  if (!window.confirm('确定退出 Starloom？')) return;
  api('/api/quit', {}).catch(() => {});
}

function showOnboarding(on) {
  $('onboarding').hidden = !on;
}

async function startOnboarding() {
  const token = $('obToken').value.trim();
  const proxy = $('obProxy').value.trim();
  const errEl = $('obError');
  if (!token) { errEl.textContent = '请填写 Token'; return; }
  errEl.textContent = '';
  try {
    const res = await api('/api/config', {
      token: token, proxyMode: proxy ? 'custom' : 'system', proxyUrl: proxy, concurrency: 8,
    }, true);
    if (!res.ok) { errEl.textContent = res.error || '保存失败'; return; }
    $('obToken').value = '';
    applyConfig(res.config || {});
    showOnboarding(false);
    toast('配置已保存，开始拉取星标仓库', 'ok');
    doRefresh(false);
  } catch (e) {
    errEl.textContent = errText(e);
  }
}

/* ---------------------------------------------------------------------------------------
 * 12. Downloads drawer
 * ------------------------------------------------------------------------------------- */

const TASK_STATUS = { queued: '排队中', downloading: '下载中', done: '已完成', failed: '失败', canceled: '已取消' };

function openDrawer(on) {
  const open = on === undefined ? !S.drawerOpen : !!on;
  S.drawerOpen = open;
  $('drawer').classList.toggle('open', open);
  $('btnDownloads').classList.toggle('active', open);
  if (open) loadDownloads();
}

function upsertDownload(task) {
  const i = S.downloads.findIndex((t) => t.id === task.id);
  if (i >= 0) S.downloads[i] = task;
  else S.downloads.unshift(task);
  renderDrawer();
}

function taskCard(t) {
  const total = Number(t.total) || 0;
  const done = Number(t.downloaded) || 0;
  const width = total > 0 ? pct(done, total) : 100;
  const st = t.status || '';
  let size = total > 0 ? fmtSize(done) + ' / ' + fmtSize(total) : fmtSize(done);
  if (st === 'downloading') {
    const sp = fmtSpeed(t.speed);
    if (sp) size += ' · ' + sp;
  }
  let action = '';
  if (st === 'done') action = '<button type="button" class="btn btn-sm" data-task-act="reveal" data-id="' + esc(t.id) + '">' + ICON.folder + '<span>打开所在文件夹</span></button>';
  else if (st === 'queued' || st === 'downloading') action = '<button type="button" class="btn btn-sm" data-task-act="cancel" data-id="' + esc(t.id) + '">取消</button>';
  else if (st === 'failed') action = '<button type="button" class="btn btn-sm" data-task-act="reveal" data-id="' + esc(t.id) + '">打开目录</button>';
  return '<div class="task task-' + esc(st) + '" data-id="' + esc(t.id) + '">' +
    '<div class="task-head"><span class="task-name mono ellipsis" title="' + esc(t.name) + '">' + esc(t.name) + '</span>' +
      '<span class="chip task-chip">' + esc(TASK_STATUS[st] || st) + '</span></div>' +
    '<div class="task-repo mono ellipsis">' + esc(t.repo) + '</div>' +
    '<div class="bar"><div class="bar-fill" data-w="' + width + '"></div></div>' +
    '<div class="task-foot"><span class="task-size mono">' + esc(size) + '</span>' + action + '</div>' +
    (t.error ? '<div class="task-err">' + esc(t.error) + '</div>' : '') +
  '</div>';
}

function renderDrawer(folder) {
  if (folder !== undefined && folder !== null) {
    S.downloadDir = String(folder);
    const d = $('drawerDir');
    d.textContent = S.downloadDir;
    d.title = S.downloadDir;
  }
  const box = $('downloadList');
  if (!S.downloads.length) {
    box.innerHTML = '<div class="drawer-empty">' + ICON.download + '<div class="empty-title">暂无下载任务</div>' +
      '<p class="empty-text">在仓库行点下载按钮即可开始，默认自动匹配 Windows 版本。</p></div>';
  } else {
    box.innerHTML = S.downloads.map(taskCard).join('');
    // Widths are set through the style object so no inline style attribute is needed.
    box.querySelectorAll('.bar-fill[data-w]').forEach((el) => { el.style.width = el.dataset.w + '%'; });
  }
  renderHeader();
}

async function onTaskClick(ev) {
  const btn = ev.target.closest('button[data-task-act]');
  if (!btn) return;
  const id = btn.dataset.id;
  try {
    if (btn.dataset.taskAct === 'cancel') {
      await api('/api/cancel', { id: id });
      toast('已取消', 'warn');
    } else {
      await api('/api/reveal', { id: id });
    }
  } catch (e) {
    toast(errText(e), 'err');
  }
}

/* ---------------------------------------------------------------------------------------
 * 13. Translation engines
 * Engine detection for the settings status line; the page-side translation itself builds
 * on these.
 * ------------------------------------------------------------------------------------- */

const TR_AI = 'ai';
const TR_BROWSER = 'browser';

function currentEngine() { return S.config && S.config.translateEngine === TR_BROWSER ? TR_BROWSER : TR_AI; }
function engineLabel(engine) { return (engine || currentEngine()) === TR_BROWSER ? '浏览器内置' : 'AI 接口'; }

function browserEngineKind() {
  if (window.Translator && typeof window.Translator.availability === 'function') return 'new';
  if (window.translation && typeof window.translation.canTranslate === 'function') return 'legacy';
  return '';
}

function browserEngineVersion() {
  const ua = navigator.userAgent || '';
  const m = ua.match(/Edg\/([\d.]+)/) || ua.match(/Chrome\/([\d.]+)/);
  return m ? m[1] : '';
}

async function checkBrowserEngine() {
  const kind = browserEngineKind();
  if (!kind) return { ok: false, state: 'unsupported', message: '当前浏览器不支持内置翻译（需要 Edge / Chrome 138 及以上）' };
  const opts = { sourceLanguage: 'en', targetLanguage: 'zh' };
  try {
    if (kind === 'new') {
      const state = await window.Translator.availability(opts);
      const msgs = {
        available: '模型已就绪，可直接使用',
        downloadable: '可用，首次使用需要下载中英语言包',
        downloading: '语言包下载中',
        unavailable: '暂不可用：未取得中英翻译模型（可点「检测」重试，或切回 AI 引擎）',
      };
      return { ok: state !== 'unavailable', state: state, message: msgs[state] || ('未知状态：' + state) };
    }
    const state = await window.translation.canTranslate(opts);
    const ok = state === 'available' || state === 'readable';
    let message = '浏览器未提供中英翻译模型';
    if (ok) message = '模型已就绪，可直接使用';
    else if (state === 'downloadable') message = '可用，首次使用需要下载中英语言包';
    return { ok: ok, state: state, message: message };
  } catch (e) {
    return { ok: false, state: 'error', message: '检测失败：' + errText(e) };
  }
}

async function refreshEngineStatus() {
  if (!browserEngineKind()) {
    resultLine('engineStatus', 'err', '不支持：当前浏览器未提供内置翻译 API（需要 Edge / Chrome 138 及以上）');
    return;
  }
  resultLine('engineStatus', 'busy', '检测中…');
  const res = await checkBrowserEngine();
  const ver = browserEngineVersion();
  resultLine('engineStatus', res.ok ? 'ok' : 'err', res.message + (ver ? ' · 内核 ' + ver : ''));
}

/* ---------------------------------------------------------------------------------------
 * 14. Keyboard, deep links, wiring and start-up
 * ------------------------------------------------------------------------------------- */

function onKey(ev) {
  const tag = (ev.target && ev.target.tagName) || '';
  const typing = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
  if (ev.key === '/' && !typing && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    ev.preventDefault();
    $('search').focus();
    return;
  }
  if (ev.key === 'Escape') {
    if (!$('platformMenu').hidden) openPlatformMenu(false);
    else if (S.detailOpen) closeDetail();
    else if (!$('modal').hidden) closeChoice();
    else if (S.drawerOpen) openDrawer(false);
    else if (S.settingsOpen) openSettings(false);
    return;
  }
  if ((ev.ctrlKey || ev.metaKey) && !ev.shiftKey && ev.key === ',') {
    ev.preventDefault();
    openSettings(true);
    return;
  }
  if (ev.ctrlKey && ev.shiftKey && (ev.key === 'L' || ev.key === 'l')) {
    ev.preventDefault();
    toggleTheme();
  }
}

function openFromHash() {
  const q = new URLSearchParams(location.search);
  let name = q.get('repo') || '';
  let tab = q.get('tab') || '';
  const m = /^#repo=([^&]*)(?:&tab=([a-z]+))?$/.exec(location.hash || '');
  if (m) {
    try { name = decodeURIComponent(m[1]); } catch (e) { name = m[1]; }
    tab = m[2] || '';
  }
  if (name && findRepo(name)) openDetail(name, tab === 'readme' ? 'readme' : 'releases');
}

function wire() {
  $('btnTheme').addEventListener('click', toggleTheme);
  $('btnSettings').addEventListener('click', () => openSettings());
  $('btnSettingsClose').addEventListener('click', () => openSettings(false));
  $('scrim').addEventListener('click', () => openSettings(false));
  $('btnDownloads').addEventListener('click', () => openDrawer());
  $('btnDrawerClose').addEventListener('click', () => openDrawer(false));
  $('btnOpenDir').addEventListener('click', () => api('/api/open-dir', {}).catch((e) => toast(errText(e), 'err')));
  $('downloadList').addEventListener('click', onTaskClick);
  $('btnRefresh').addEventListener('click', (ev) => doRefresh(ev.shiftKey));
  $('userChip').addEventListener('click', () => {
    const login = currentLogin();
    if (login) openExternal(GITHUB_WEB + '/' + encodeURIComponent(login));
    else openSettings(true);
  });

  // Toolbar
  $('search').addEventListener('input', (ev) => { S.query = ev.target.value; renderList(); });
  $('sortSel').addEventListener('change', (ev) => { S.sort = ev.target.value; renderList(); });
  $('rangeSel').addEventListener('change', (ev) => { S.timeRange = parseInt(ev.target.value, 10) || 0; renderList(); });
  $('onlyUnread').addEventListener('change', (ev) => { S.onlyUnread = ev.target.checked; renderList(); });
  $('filterBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-filter]');
    if (!b) return;
    S.filter = b.dataset.filter;
    document.querySelectorAll('#filterBar [data-filter]').forEach((x) => x.classList.toggle('active', x === b));
    renderList();
  });

  // Platform menu
  $('btnPlatforms').addEventListener('click', () => openPlatformMenu());
  $('platformGroups').addEventListener('change', (ev) => {
    const box = ev.target.closest('input[data-pf]');
    if (!box) return;
    const sel = (S.platforms || []).filter((id) => id !== box.dataset.pf);
    if (box.checked) sel.push(box.dataset.pf);
    setPlatforms(sel);
  });
  $('platformMenu').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-pquick]');
    if (!b) return;
    if (b.dataset.pquick === 'local') setPlatforms([localPlatform()]);
    else if (b.dataset.pquick === 'all') setPlatforms(PLATFORM_IDS);
    else setPlatforms([]);
  });
  document.addEventListener('click', (ev) => {
    if (!$('platformMenu').hidden && !$('platformWrap').contains(ev.target)) openPlatformMenu(false);
  });

  // List and asset choice
  $('list').addEventListener('click', onListClick);
  $('modalAssets').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-asset]');
    if (b && S.choice) downloadAsset(S.choice, b.dataset.asset);
  });
  $('btnModalClose').addEventListener('click', closeChoice);
  $('modal').addEventListener('click', (ev) => { if (ev.target === $('modal')) closeChoice(); });
  $('btnDetailClose').addEventListener('click', closeDetail);
  wireDetail();

  // Settings form
  $('proxyModeBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-mode]');
    if (b) setProxyMode(b.dataset.mode, true);
  });
  $('engineBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-engine]');
    if (!b) return;
    setFormEngine(b.dataset.engine);
    if (formEngine === 'browser') refreshEngineStatus();
  });
  $('themeBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-theme-set]');
    if (b) setThemeMode(b.dataset.themeSet);
  });
  $('btnCheckEngine').addEventListener('click', refreshEngineStatus);
  $('btnToggleToken').addEventListener('click', () => toggleSecret('cfgToken', 'btnToggleToken'));
  $('btnToggleAIKey').addEventListener('click', () => toggleSecret('cfgAIKey', 'btnToggleAIKey'));
  $('cfgAIBaseUrl').addEventListener('input', renderAIKeyRetype);
  $('cfgConcurrency').addEventListener('input', (ev) => { $('concValue').textContent = ev.target.value; });
  $('cfgRecentCount').addEventListener('input', (ev) => { $('recentValue').textContent = ev.target.value; });
  $('btnBrowseDir').addEventListener('click', browseDir);
  $('btnOpenDownloadDir').addEventListener('click', () => {
    $('cfgDownloadDir').value = $('cfgDownloadDir').value.trim();
    api('/api/open-dir', {}).catch(() => toast('保存后可打开下载目录', 'warn'));
  });
  $('btnOpenTokenPage').addEventListener('click', () => openExternal(TOKEN_PAGE));
  $('btnObTokenPage').addEventListener('click', () => openExternal(TOKEN_PAGE));
  $('btnTest').addEventListener('click', testConnection);
  $('btnFetchModels').addEventListener('click', fetchModels);
  $('btnTestAI').addEventListener('click', testTranslate);
  $('btnResetConfig').addEventListener('click', resetForm);
  $('btnSaveConfig').addEventListener('click', saveConfig);
  $('btnOpenLog').addEventListener('click', () => api('/api/reveal-log', {}).catch((e) => toast(errText(e), 'err')));
  $('btnQuit').addEventListener('click', quitApp);

  // Onboarding
  $('btnObStart').addEventListener('click', startOnboarding);
  $('obToken').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') startOnboarding(); });

  document.addEventListener('keydown', onKey);
  document.addEventListener('click', onLinkActivated, true);
  document.addEventListener('auxclick', onLinkActivated, true);
}

// The app window has no address bar and no way back, so no link ever navigates it or opens
// another window: a web address opens in the user's browser, anything else does nothing.
// Keyboard activation arrives here as a click too.
function onLinkActivated(ev) {
  const link = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!link) return;
  ev.preventDefault();
  if (ev.type === 'auxclick' && ev.button !== 1) return;
  const href = link.getAttribute('href').trim();
  if (/^https?:\/\//i.test(href)) openExternal(href);
}

function start() {
  // Browser form filling must leave nothing in the onboarding fields.
  $('obToken').value = '';
  $('obProxy').value = '';

  if (!TOKEN) {
    document.body.innerHTML = '<p class="missing-token">' + esc('缺少会话令牌，请从程序图标重新启动 Starloom。') + '</p>';
    return;
  }

  wire();
  renderThemeControls();
  loadPlatformSelection();
  renderPlatformFilter();

  loadConfig().then(lookupLogin);
  loadState().then(openFromHash);
  loadDownloads();
  connectEvents();

  heartbeat();
  setInterval(heartbeat, 3000);
  setInterval(() => {
    if (!S.refreshing && S.state) { renderList(); renderHeader(); }
  }, 60000);
}

/* ---------------------------------------------------------------------------------------
 * 15. Markdown rendering and sanitising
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
 * ------------------------------------------------------------------------------------- */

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
  const el = parseTagElement(raw);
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

function renderRawHTML(text, repo, nesting) {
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

function renderMarkdown(src, repo) {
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

// Images that fail to load are hidden here rather than by a handler on each image, so the
// page never needs inline script. Error events do not bubble: listen while capturing.
document.addEventListener('error', (ev) => {
  const el = ev.target;
  if (el && el.tagName === 'IMG' && el.closest('.md')) el.hidden = true;
}, true);

/* ---------------------------------------------------------------------------------------
 * 16. Page-side translation
 *
 * One entry point for the detail view: the AI engine asks the server (one request, the
 * server cuts the text itself); the browser engine uses the on-device translator, fed in
 * pieces of at most BROWSER_CHUNK UTF-16 units, one after another.
 * ------------------------------------------------------------------------------------- */

const BROWSER_CHUNK = 1200;
const README_TRANSLATE_LIMIT = 8000;

// One translator for the life of the page, and at most one creation under way.
const browserTr = { instance: null, creating: null };

// Worth offering a translation: enough Latin letters and little Chinese among them.
function isMostlyNonChinese(text) {
  const s = String(text || '');
  let cjk = 0;
  let latin = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x4e00 && c <= 0x9fff) cjk++;
    else if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122)) latin++;
  }
  if (latin < 24) return false;
  return cjk / (cjk + latin) < 0.18;
}

// Before a new translation: a missing key or a missing browser engine sends the user to
// the settings instead of failing later.
function ensureTranslateReady() {
  if (currentEngine() === TR_BROWSER) {
    if (browserEngineKind()) return true;
    toast('当前浏览器不支持内置翻译，请在设置中切回 AI 引擎', 'err');
  } else {
    if (S.config && S.config.hasAIKey) return true;
    toast('请先在「设置 → 内容翻译」中填写 API Key', 'warn');
  }
  if (S.detailOpen) closeDetail();
  openSettings(true);
  return false;
}

// Never fails: every failure comes back as { ok: false, error }.
async function translateText(text, hooks) {
  const h = hooks || {};
  if (currentEngine() === TR_BROWSER) {
    try {
      return await browserTranslate(text, h);
    } catch (e) {
      return { ok: false, engine: TR_BROWSER, error: browserErrText(e) };
    }
  }
  try {
    const r = await api('/api/translate', { text: text }, true);
    if (!r.ok) return { ok: false, engine: TR_AI, error: r.error || '翻译失败' };
    return { ok: true, engine: TR_AI, text: typeof r.text === 'string' ? r.text : '', cached: r.cached === true };
  } catch (e) {
    return { ok: false, engine: TR_AI, error: errText(e) };
  }
}

function getBrowserTranslator(onProgress) {
  if (browserTr.instance) return Promise.resolve(browserTr.instance);
  if (browserTr.creating) return browserTr.creating;
  const kind = browserEngineKind();
  if (!kind) return Promise.reject(new Error('当前浏览器不支持内置翻译'));
  const opts = {
    sourceLanguage: 'en',
    targetLanguage: 'zh',
    monitor(m) {
      m.addEventListener('downloadprogress', (e) => {
        if (onProgress && e.total) onProgress(Math.max(1, Math.round(e.loaded / e.total * 100)));
      });
    },
  };
  const created = Promise.resolve().then(() => (kind === 'new'
    ? window.Translator.create(opts)
    : window.translation.createTranslator(opts)));
  browserTr.creating = created.then((t) => {
    browserTr.instance = t;
    browserTr.creating = null;
    return t;
  }, (e) => {
    browserTr.creating = null;
    throw e;
  });
  return browserTr.creating;
}

// Paragraph-aligned pieces of at most BROWSER_CHUNK units; longer paragraphs are sliced.
function splitForBrowser(text) {
  const paras = String(text || '').replace(/\r\n/g, '\n').split(/\n{2,}/);
  const pieces = [];
  let cur = '';
  for (const p of paras) {
    if (p.length > BROWSER_CHUNK) {
      if (cur) pieces.push(cur);
      cur = '';
      for (let i = 0; i < p.length; i += BROWSER_CHUNK) pieces.push(p.slice(i, i + BROWSER_CHUNK));
      continue;
    }
    if (cur && cur.length + p.length + 2 > BROWSER_CHUNK) {
      pieces.push(cur);
      cur = '';
    }
    cur = cur ? cur + '\n\n' + p : p;
  }
  if (cur) pieces.push(cur);
  return pieces;
}

async function browserTranslate(text, hooks) {
  const h = hooks || {};
  const pieces = splitForBrowser(text);
  const tr = await getBrowserTranslator(h.onProgress);
  const out = [];
  for (let i = 0; i < pieces.length; i++) {
    const r = await tr.translate(pieces[i]);
    out.push(r === undefined || r === null ? '' : String(r));
    if (h.onChunk) h.onChunk(i + 1, pieces.length);
  }
  return { ok: true, engine: TR_BROWSER, text: out.join('\n\n'), truncated: false };
}

function browserErrText(e) {
  const msg = e && typeof e.message === 'string' ? e.message : (e ? String(e) : '');
  const m = msg.toLowerCase();
  const has = (...words) => words.some((w) => m.includes(w));
  if (has('user gesture')) return '首次使用需要在点击翻译时下载语言包，请再点一次「翻译成中文」';
  if (has('unable to create translator')) return '浏览器还没准备好中英翻译模型（多见于模型未下载或被策略禁用），可在设置里点「检测」查看状态，或切回 AI 引擎';
  if (has('notfound', 'not found', 'no such', 'unavailable', 'not supported')) return '浏览器未提供中英翻译模型，可在设置中切回 AI 引擎';
  if (has('network', 'fetch', 'download')) return '语言包下载失败，请检查网络后重试（也可在设置中切回 AI 引擎）';
  return '内置翻译失败：' + (msg || '未知错误') + '（可在设置中切回 AI 引擎）';
}

// One per translation request: language-pack progress as toasts, at most one per 2.5 s.
function makeProgressReporter() {
  let lastShown = 0;
  let finished = false;
  return (percent) => {
    if (percent >= 100) {
      if (!finished) toast('语言包下载完成', 'ok');
      finished = true;
      return;
    }
    const now = Date.now();
    if (lastShown && now - lastShown < 2500) return;
    lastShown = now;
    toast('正在下载翻译语言包 ' + percent + '%', 'warn');
  };
}

// Start-up runs last, once every section above has defined its constants.
start();
