/* Starloom page: the entry module. It wires the views together, connects the live events and
 * starts the page; each view owns its own state. The views (shell, list, detail, settings,
 * drawer) import only the shared modules, never each other: what one view needs of another is
 * handed to it here, as the object its wire function takes, and the page's redraws that span
 * views are here too. tests/e2e/unit/page-imports.test.mjs holds the modules to that.
 *
 *   format.js    escaping and formats (pure)      shell.js     top bar, status bar, refresh run
 *   markdown.js  Markdown renderer and sanitiser   list.js      repository list, platforms, asset choice
 *   ui.js        elements, icons, toasts, storage  detail.js    detail dialog and its translations
 *   api.js       local API and event stream        settings.js  settings panel and onboarding
 *   tables.js    constants sent by the program     drawer.js    downloads drawer
 *   state.js     the program's state reply         translate.js page-side translation engines
 *   theme.js     light, dark or system theme
 *   boot.js      (a plain script, run first) the session token and the first state request
 *
 * Every piece of HTML is built from values passed through esc(); listeners are attached in
 * the modules (delegated where the content is redrawn), never inline, so that a strict
 * Content-Security-Policy can forbid inline script.
 */
import { GITHUB_WEB, esc } from './format.js';
import { $, toast } from './ui.js';
import { connectEvents, errText, hasSessionToken, heartbeat, openExternal } from './api.js';
import { renderThemeControls, toggleTheme } from './theme.js';
import { findRepo, isNewer, loadState, onStateLoad, scheduleStateReload, state } from './state.js';
import {
  currentLogin, doRefresh, isRefreshing, onProgress, onRefreshDone, onSlowDown, renderHeader, renderStatus, runFailed,
  runIsAutomatic, setStatus, showWarning, takeAlerts, takeRun, wireAlerts, wireStatus,
} from './shell.js';
import {
  closeChoice, ensurePlatformSelection, loadPlatformSelection, openPlatformMenu, platformSelection, renderList,
  renderPlatformFilter, showAll, showFilter, wireList,
} from './list.js';
import { closeDetail, detailOpen, openDetail, wireDetail } from './detail.js';
import { applyConfig, config, loadConfig, lookupLogin, openSettings, openSettingsAt, settingsOpen, wireSettings } from './settings.js';
import { onNotificationClick, refreshDone, stateLoaded } from './notify.js';
import { downloadStarted, drawerOpen, loadDownloads, onDownloadEvent, openDrawer, renderDrawer, wireDrawer } from './drawer.js';

// Every view drawn anew, as a loaded state asks.
function renderAll() {
  renderPlatformFilter();
  renderHeader();
  renderList();
  renderStatus();
  renderDrawer();
}

// One live event from the program.
export function onEvent(type, data) {
  switch (type) {
    case 'progress':
      onProgress(data);
      break;
    case 'state-changed':
      // A change the state held already has (say, loaded by an earlier reload) costs nothing.
      if (isNewer(data && data.stateVersion)) scheduleStateReload();
      renderHeader();
      break;
    case 'refresh-done':
      onRefreshDone(data);
      refreshDone(data && data.summary, !!(config() && config().notify));
      loadState();
      loadDownloads();
      break;
    case 'slow-down':
      onSlowDown(data);
      break;
    case 'download':
      if (data && data.id) onDownloadEvent(data);
      break;
    case 'config-changed':
      applyConfig(data || {});
      break;
    case 'warning':
      showWarning(data && data.text);
      break;
    case 'error':
      // Kept in the status bar; a run the user started is told at once as well.
      runFailed(data);
      if (!runIsAutomatic()) toast((data && data.message) || '刷新失败', 'err');
      scheduleStateReload();
      break;
    default:
      break;
  }
}

function onKey(ev) {
  const tag = (ev.target && ev.target.tagName) || '';
  const typing = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
  if (ev.key === '/' && !typing && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    ev.preventDefault();
    $('search').focus();
    return;
  }
  if (ev.key === '?' && !typing && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    ev.preventDefault();
    showShortcuts($('shortcuts').hidden);
    return;
  }
  if (ev.key === 'Escape') {
    if (!$('shortcuts').hidden) showShortcuts(false);
    else if (!$('platformMenu').hidden) openPlatformMenu(false);
    else if (detailOpen()) closeDetail();
    else if (!$('modal').hidden) closeChoice();
    else if (drawerOpen()) openDrawer(false);
    else if (settingsOpen()) openSettings(false);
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

function showShortcuts(on) {
  $('shortcuts').hidden = !on;
  if (on) $('btnShortcutsClose').focus();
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
  else if (href[0] === '#' && ev.type === 'click') scrollToAnchor(link, href.slice(1));
}

// An in-document link ("#user-content-…", a heading or a footnote) scrolls its own Markdown
// box to the target; the window's address never changes.
function scrollToAnchor(link, id) {
  const box = link.closest('.md');
  if (!box) return;
  const found = [...box.querySelectorAll('[id]')];
  const target = found.find((el) => el.id === id) || found.find((el) => el.id.toLowerCase() === id.toLowerCase());
  if (target) target.scrollIntoView({ block: 'start', behavior: 'smooth' });
}

// Images that fail to load are hidden here rather than by a handler on each image, so the
// page never needs inline script. Error events do not bubble: listen while capturing.
document.addEventListener('error', (ev) => {
  const el = ev.target;
  if (el && el.tagName === 'IMG' && el.closest('.md')) el.hidden = true;
}, true);

function wire() {
  $('btnTheme').addEventListener('click', toggleTheme);
  $('btnRefresh').addEventListener('click', (ev) => doRefresh(ev.shiftKey));
  $('userChip').addEventListener('click', () => {
    const login = currentLogin();
    if (login) openExternal(GITHUB_WEB + '/' + encodeURIComponent(login));
    else openSettings(true);
  });
  wireList({ doRefresh, openDetail, downloadStarted });
  wireStatus({ config, renderAll, showAll, openSettingsAt });
  wireDetail({ config, platformSelection, downloadStarted, openSettingsAt });
  wireSettings({ renderHeader, doRefresh });
  wireDrawer();
  document.addEventListener('keydown', onKey);
  $('btnShortcutsClose').addEventListener('click', () => showShortcuts(false));
  $('shortcuts').addEventListener('click', (ev) => { if (ev.target === $('shortcuts')) showShortcuts(false); });
  document.addEventListener('click', onLinkActivated, true);
  document.addEventListener('auxclick', onLinkActivated, true);
}

async function start() {
  // Browser form filling must leave nothing in the onboarding fields.
  $('obToken').value = '';
  $('obProxy').value = '';

  if (!hasSessionToken()) {
    document.body.innerHTML = '<p class="missing-token">' + esc('缺少会话令牌，请从程序图标重新启动 Starloom。') + '</p>';
    return;
  }

  onStateLoad((st) => {
    takeRun(st);
    takeAlerts(st);
    ensurePlatformSelection();
    renderAll();
    stateLoaded(st);
  }, (e) => setStatus('err', '无法读取状态：' + errText(e)));
  wire();
  wireAlerts();
  onNotificationClick(() => {
    if (detailOpen()) closeDetail();
    if (settingsOpen()) openSettings(false);
    showFilter('update');
  });
  renderThemeControls();
  heartbeat();
  setInterval(heartbeat, 3000);

  // The platform table comes with the settings: everything that draws the list waits for it.
  // The state (tens of megabytes for a long list) is asked for at once all the same.
  const configured = loadConfig().then(() => {
    loadPlatformSelection();
    renderPlatformFilter();
    lookupLogin();
  });
  const firstState = loadState(configured);
  await configured;
  firstState.then(openFromHash);
  loadDownloads();
  connectEvents(onEvent, () => setStatus('err', '与本地服务的连接中断，正在重连…'), scheduleStateReload);

  setInterval(() => {
    if (!isRefreshing() && state()) { renderList(); renderHeader(); }
  }, 60000);
}

start();
